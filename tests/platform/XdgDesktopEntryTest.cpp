/*
 * Checks that command lines written with execValue come back unchanged through parse, and that
 * parse refuses malformed or oversized entries. The text passes through two layers, Exec quoting
 * and the key file's own escapes, so both must be undone in the right order.
 */
#include "platform/XdgDesktopEntry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(XdgDesktopEntryExec, ArgumentsSurviveQuotingAndTheKeyFilesEscapes)
{
    // The values carry characters that one layer or the other treats specially. A literal "100%"
    // or "%f" must return as text, not as a field code, and an empty argument must not vanish.
    const std::vector<std::vector<std::string>> cases{
        {"/usr/bin/app", "--flag"},
        {"/opt/Movra Desktop.app/Contents/MacOS/MovraDesktop", "--movra-login-launch"},
        {"/tmp/a \"quoted\" $HOME `x` back\\slash", "100%"},
        {"/tmp/new\nline\ttab", ""},
        {"/tmp/with space/50%", "%f"},
        {" leading and trailing ", "\\"},
    };
    for (const auto& arguments : cases) {
        SCOPED_TRACE(arguments.front());
        const std::string text = "[Desktop Entry]\nExec=" + XdgDesktopEntry::execValue(arguments) + "\n";
        const auto entry = XdgDesktopEntry::parse(text);
        ASSERT_TRUE(entry) << text;
        EXPECT_EQ(entry->exec, arguments);
    }
}

TEST(XdgDesktopEntryParse, ReadsOnlyWellFormedEntries)
{
    struct Case {
        const char* text;
        bool ok;
        std::vector<std::string> exec;
    };
    // Field codes such as %U are dropped from the arguments, and Exec in other groups is ignored.
    // Duplicate keys, unknown codes and unquoted reserved characters fail the whole entry.
    const std::vector<Case> cases{
        {"# c\n[Desktop Entry]\nExec=app %U --x\n[Other]\nExec=other\n", true, {"app", "--x"}},
        {"[Desktop Entry]\r\nExec = app\r\n", true, {"app"}},
        {"[Desktop Entry]\nName[ko]=모브라\nExec=app\n", true, {"app"}},
        {"Exec=app\n[Desktop Entry]\n", false, {}},
        {"[Desktop Entry]\nExec=app\nExec=app\n", false, {}},
        {"[Desktop Entry]\nExec=a\"b\"\n", false, {}},
        {"[Desktop Entry]\nExec=app %z\n", false, {}},
        {"[Desktop Entry]\nExec=a;b\n", false, {}},
        {"[Desktop Entry]\nHidden=yes\n", false, {}},
        {"[Desktop Entry]\njust text\n", false, {}},
        {"[Other]\nExec=app\n", false, {}},
        {"[Desktop Entry]\nExec=\"app\\q\"\n", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto entry = XdgDesktopEntry::parse(c.text);
        ASSERT_EQ(entry.has_value(), c.ok);
        if (entry) {
            EXPECT_EQ(entry->exec, c.exec);
        }
    }
    std::string many = "[Desktop Entry]\nExec=";
    // The inclusive bound produces one argument more than the limit.
    for (std::size_t i = 0; i <= XdgDesktopEntry::maxArguments; ++i) many += "a ";
    EXPECT_FALSE(XdgDesktopEntry::parse(many));
    EXPECT_EQ(XdgDesktopEntry::parse(std::string(XdgDesktopEntry::maxFileBytes + 1, '#')).error(),
              XdgDesktopEntry::ParseError::tooLarge);
}

} // namespace
