#include "ShellRolesApp.h"
#include "desktop/shell/views/ShellDocument.h"
#include "desktop/shell/views/ShellMessageHandlers.h"
#include "desktop/shell/views/ShellNavigation.h"

#include "ShellConfigurationFor.h"

#include <QObject>

#include <gtest/gtest.h>

#include <memory>

namespace {

// One shell's message handlers over the roles they feed, on a page whose
// address and clock the test sets.
class ShellMessagesRole : public ::testing::Test {
protected:
    void make(bool root, bool consent)
    {
        rolesApp();
        document = std::make_unique<ShellDocument>(ShellDocument::Context{
            .owner = owner, .loadTimeoutMs = timeoutMs, .stopLoad = {}, .loadTimedOut = {}, .stopCapture = {}});
        navigation = std::make_unique<ShellNavigation>(ShellNavigation::Context{
            .owner = owner,
            .config = config,
            .policy = policy,
            .root = root,
            .address = [this] { return page; },
            .now = [this] { return now; },
            .allowsUserInterface = allowsUserInterface,
            .load = {},
            .confirm = {},
            .window = {},
            .pageChanged = {},
            .identityNeedsRefresh = refresh,
            .receiverOpen = receiverOpen,
            .externalOpen = externalOpen,
            .returnHome = {},
        });
        messages = std::make_unique<ShellMessageHandlers>(ShellMessageHandlers::Context{
            .config = config,
            .policy = policy,
            .root = root,
            .consent = consent,
            .address = [this] { return page; },
            .now = [this] { return now; },
            .identityNeedsRefresh = refresh,
            .connectionHelpOpen = help,
            .document = *document,
            .navigation = *navigation,
            .placeChrome =
                [this](const ShellPageMessages::ChromeGeometry&) {
                    if (!root_) return false;
                    ++placed;
                    return true;
                },
        });
        root_ = root;
    }
    void post(const char* name, const char* body, const char* origin = "https://dev.movra.app")
    {
        messages->handle(QString::fromLatin1(name), QString::fromLatin1(origin), QString::fromLatin1(body));
    }

    ShellConfiguration config = shellConfigurationFor("https://dev.movra.app/");
    NavigationPolicy policy{config.home()};
    QObject owner;
    int timeoutMs = 60000;
    bool allowsUserInterface = true;
    QUrl page{QStringLiteral("https://dev.movra.app/")};
    std::int64_t now = 1'000'000;
    int refreshes = 0;
    int helps = 0;
    int placed = 0;
    bool root_ = true;
    std::function<void()> refresh = [this] { ++refreshes; };
    std::function<void()> help = [this] { ++helps; };
    std::function<void()> receiverOpen;
    std::function<void(const QUrl&)> externalOpen;
    std::unique_ptr<ShellDocument> document;
    std::unique_ptr<ShellNavigation> navigation;
    std::unique_ptr<ShellMessageHandlers> messages;
};

TEST_F(ShellMessagesRole, AnIdentityRefreshCountsOnlyFromTheRootsHomeOriginAndNotTooOften)
{
    struct Case {
        const char* name;
        bool root;
        bool consent;
        const char* page;
        const char* origin;
        int refreshes;
    };
    const Case cases[] = {
        {"the root's home page", true, false, "https://dev.movra.app/records", "https://dev.movra.app", 1},
        {"a pop-up", false, false, "https://dev.movra.app/", "https://dev.movra.app", 0},
        {"the consent window", false, true, "https://dev.movra.app/", "https://dev.movra.app", 0},
        {"a page of another origin", true, false, "https://other.test/", "https://other.test", 0},
        {"a world that names another origin", true, false, "https://dev.movra.app/", "https://other.test", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        make(c.root, c.consent);
        refreshes = 0;
        page = QUrl(QString::fromLatin1(c.page));
        post("movraDesktopIdentity", "\"refresh\"", c.origin);
        EXPECT_EQ(refreshes, c.refreshes);
    }
    make(true, false);
    refreshes = 0;
    post("movraDesktopIdentity", "\"refresh\"");
    now += ShellMessageThrottle::windowMs;
    post("movraDesktopIdentity", "\"refresh\"");
    EXPECT_EQ(refreshes, 1) << "a second report inside the window";
    now += 1;
    post("movraDesktopIdentity", "\"refresh\"");
    EXPECT_EQ(refreshes, 2);
    post("movraDesktopIdentity", "\"other\"");
    post("movraDesktopIdentity", "not json");
    EXPECT_EQ(refreshes, 2);
}

TEST_F(ShellMessagesRole, ConnectionHelpOpensOnlyOnceInstalledAndFromAHomeDocument)
{
    make(true, false);
    post("movraDesktopConnection", R"({"action":"open-help"})");
    EXPECT_EQ(helps, 0) << "before the app installed its handler";
    messages->installConnectionHelp();
    post("movraDesktopConnection", R"({"action":"open-help"})");
    EXPECT_EQ(helps, 1);
    now += ShellMessageThrottle::windowMs + 1;
    page = QUrl(QStringLiteral("https://dev.movra.app/auth/start"));
    post("movraDesktopConnection", R"({"action":"open-help"})");
    EXPECT_EQ(helps, 1) << "from a sign-in page";
}

TEST_F(ShellMessagesRole, OnlyTheHomeOriginRaisesTheCaptureStateAndAnyoneLowersIt)
{
    make(true, false);
    document->captureGranted();
    post("movraDesktopCapture", R"({"audio":true})", "https://other.test");
    EXPECT_FALSE(document->capturing());
    post("movraDesktopCapture", R"({"audio":true})");
    EXPECT_TRUE(document->capturing());
    post("movraDesktopCapture", R"({"audio":false})", "https://other.test");
    EXPECT_FALSE(document->capturing());
}

TEST_F(ShellMessagesRole, ANewDocumentEndsTheLoadWaitAndTheOldDocumentsReports)
{
    make(true, false);
    document->loadRequested(page, QUrl());
    navigation->sourceReported("https://dev.movra.app/auth/start");
    navigation->sourceSettled("https://dev.movra.app/auth/start", true);
    post("movraDesktopDocument", "\"start\"");
    EXPECT_FALSE(document->loadPending());
    // The report went with its document: the sign-in it named is no longer vouched for.
    EXPECT_FALSE(navigation->decide(QUrl(QStringLiteral("https://dev.movra.app/auth/start")), 0, true));
    EXPECT_FALSE(navigation->authentication());
}

TEST_F(ShellMessagesRole, TheChromeKeepsOnlyGeometryItPlacedFromTheHomeOrigin)
{
    const char* geometry = R"({"width":800,"height":600,"headerHeight":56,"blocked":false,"rects":[]})";
    make(false, false);
    post("movraDesktopChrome", geometry);
    EXPECT_FALSE(messages->chromeGeometry()) << "a window without chrome";
    make(true, false);
    post("movraDesktopChrome", geometry, "https://other.test");
    EXPECT_EQ(placed, 0);
    post("movraDesktopChrome", geometry);
    EXPECT_EQ(placed, 1);
    ASSERT_TRUE(messages->chromeGeometry());
    EXPECT_EQ(messages->chromeGeometry()->width, 800);
}

} // namespace
