#include "ShellRolesApp.h"
#include "desktop/shell/views/ShellDownloads.h"

#include "ShellConfigurationFor.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace {

// Where one window's downloads go: the window's navigation says what it could
// load inside it, and the person's choice is the test's.
class ShellDownloadsRole : public ::testing::Test {
protected:
    ShellDownloadsRole() { rolesApp(); }

    std::optional<QString> target(const char* url, const QString& suggested)
    {
        return downloads.target(QUrl(QString::fromLatin1(url)), suggested);
    }

    ShellConfiguration config = shellConfigurationFor("https://dev.movra.app/");
    NavigationPolicy policy{config.home()};
    bool signingIn = false;
    bool allowsUserInterface = true;
    std::vector<QString> asked;
    std::optional<QString> chosen = QStringLiteral("/home/person/Downloads/chosen.pdf");
    std::function<std::optional<QString>(const QString&)> saveLocation = [this](const QString& name) {
        asked.push_back(name);
        return chosen;
    };
    ShellDownloads downloads{{
        .page = [] { return nullptr; },
        .embedded =
            [this](const std::string& address) {
                return policy.destination(address, signingIn) == NavigationPolicy::Destination::embedded;
            },
        .allowsUserInterface = allowsUserInterface,
        .saveLocation = saveLocation,
        .window = [] { return nullptr; },
        .runDialog = [](QDialog&) -> int { ADD_FAILURE() << "the save dialog ran"; return 0; },
    }};
};

TEST_F(ShellDownloadsRole, OnlyWhatTheWindowCouldLoadIsOfferedForSaving)
{
    struct Case {
        const char* url;
        bool signingIn;
        bool background;
        bool offered;
    };
    const Case cases[] = {
        {"https://dev.movra.app/files/report.pdf", false, false, true},
        {"https://dev.movra.app:443/files/report.pdf", false, false, true},
        {"https://other.test/report.pdf", false, false, false},
        // While signing in, the window loads other secure hosts too.
        {"https://other.test/report.pdf", true, false, true},
        {"http://dev.movra.app/files/report.pdf", true, false, false},
        {"https://user:pass@dev.movra.app/files/report.pdf", false, false, false},
        {"data:application/pdf;base64,JVBERi0=", false, false, false},
        {"file:///etc/passwd", true, false, false},
        {"ftp://dev.movra.app/report.pdf", false, false, false},
        {"", false, false, false},
        // A shell that may show nothing asks nobody.
        {"https://dev.movra.app/files/report.pdf", false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.url) + (c.signingIn ? " signing in" : "") + (c.background ? " background" : ""));
        signingIn = c.signingIn;
        allowsUserInterface = !c.background;
        asked.clear();
        const auto place = target(c.url, QStringLiteral("report.pdf"));
        EXPECT_EQ(place, c.offered ? chosen : std::nullopt);
        EXPECT_EQ(asked.size(), c.offered ? 1U : 0U);
    }
}

TEST_F(ShellDownloadsRole, ThePageSuggestsAFileNameNeverAFolder)
{
    struct Case {
        QString suggested;
        QString offered;
    };
    const QString longName = QString(300, QLatin1Char('a')) + QStringLiteral(".pdf");
    const Case cases[] = {
        {QStringLiteral("report.pdf"), QStringLiteral("report.pdf")},
        {QStringLiteral("보고서 1월.pdf"), QStringLiteral("보고서 1월.pdf")},
        {QStringLiteral(".hidden"), QStringLiteral(".hidden")},
        {QStringLiteral("archive.tar.gz"), QStringLiteral("archive.tar.gz")},
        {QStringLiteral("../../.bashrc"), QStringLiteral(".bashrc")},
        {QStringLiteral("/etc/passwd"), QStringLiteral("passwd")},
        {QStringLiteral("~/autostart/run.desktop"), QStringLiteral("run.desktop")},
        {QStringLiteral("folder/sub/file.txt"), QStringLiteral("file.txt")},
        {QStringLiteral("folder/"), QString()},
        {QString(), QString()},
        // Not a separator on this system: one name.
        {QStringLiteral("..\\..\\start.bat"), QStringLiteral("..\\..\\start.bat")},
        // The chooser, not the page, shortens what the file system refuses; the type stays.
        {longName, longName},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.suggested.toStdString());
        asked.clear();
        target("https://dev.movra.app/files/x", c.suggested);
        ASSERT_EQ(asked.size(), 1U);
        EXPECT_EQ(asked.front(), c.offered);
        EXPECT_FALSE(asked.front().contains(QLatin1Char('/')));
    }
}

} // namespace
