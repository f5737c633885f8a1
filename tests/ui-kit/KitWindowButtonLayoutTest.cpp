/*
 * Checks how the desktop's settings become the order of close and minimise on the two sides of a
 * window. gtk() and kde() each turn one desktop's notation into a Layout, and settingsValue()
 * finds a key in the text of a settings file. forSession() joins them: the desktop's name decides
 * which setting is read, and close is added if the result lacks it. The tests pass in all texts
 * themselves and read no file or environment.
 */
#include "ui-kit/KitWindowButtonLayout.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace KitWindowButtonLayout;
constexpr Button close = Button::close;
constexpr Button minimize = Button::minimize;

TEST(KitWindowButtonLayout, GtkLayoutsPlaceCloseAndMinimiseOnTheirSidesAndSkipTheRest)
{
    struct Case {
        const char* text;
        // nullopt means that the setting cannot be used, so another source may be asked; a Layout
        // with two empty sides was read well and names neither button.
        std::optional<Layout> layout;
    };
    // Names before the colon go left and those after it right; without a colon all go left. Names
    // must match in case, and a repeated button keeps its first place:
    // "close:close,minimize,minimize" gives close at the left and a single minimise at the right.
    const std::vector<Case> cases = {
        {"appmenu:close", Layout{{}, {close}}},
        {"close,minimize,maximize:", Layout{{close, minimize}, {}}},
        {"menu:minimize,maximize,close", Layout{{}, {minimize, close}}},
        {"icon,close:minimize", Layout{{close}, {minimize}}},
        {" minimize , close : menu ", Layout{{minimize, close}, {}}},
        {"close,minimize", Layout{{close, minimize}, {}}},
        {":close:minimize", Layout{{}, {}}},
        {"close:close,minimize,minimize", Layout{{close}, {minimize}}},
        {"Close:Minimize", Layout{{}, {}}},
        {"spacer,:,,", Layout{{}, {}}},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"appmenu:\nclose", std::nullopt},
        {"appmenu:\tclose", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(gtk(c.text), c.layout);
    }
    // One colon, maxLayoutBytes - 6 commas and the five letters of "close" add up to exactly the
    // limit.
    const std::string longest = ":" + std::string(maxLayoutBytes - 6, ',') + "close";
    ASSERT_EQ(longest.size(), maxLayoutBytes);
    // The extra parentheses keep the macro from splitting the braced list at its comma.
    EXPECT_EQ(gtk(longest), (Layout{{}, {close}}));
    // Blanks are trimmed elsewhere, but the length counts before that: one trailing space is
    // enough to refuse the text.
    EXPECT_EQ(gtk(longest + " "), std::nullopt);
}

TEST(KitWindowButtonLayout, KdeLettersPlaceCloseAndMinimiseAndAMissingSideKeepsKdesDefault)
{
    // Has to outlive the cases, which hold just a view of it.
    const std::string tooLong(maxLayoutBytes + 1, 'X');
    struct Case {
        const char* what;
        std::optional<std::string_view> left, right;
        std::optional<Layout> layout;
    };
    const std::vector<Case> cases = {
        {"kwinrc names neither", std::nullopt, std::nullopt, Layout{{}, {minimize, close}}},
        {"Breeze's own", "MS", "HIAX", Layout{{}, {minimize, close}}},
        {"close at the left", "XIA", "", Layout{{close, minimize}, {}}},
        {"only the left named", "X", std::nullopt, Layout{{close}, {minimize}}},
        {"named twice", "IX", "XI", Layout{{minimize, close}, {}}},
        {"lower-case letters are other buttons", "xi", "", Layout{{}, {}}},
        {"a control character", "X\n", "", std::nullopt},
        {"over the bound", tooLong, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kde(c.left, c.right), c.layout);
    }
}

TEST(KitWindowButtonLayout, SettingsFilesGiveTheLastValueOfTheKeyInItsGroup)
{
    // Mixes line endings and puts the same key in two groups. The suffix [$i] marks a locked key
    // and still counts; the [ko] line comes later and would win if a localised key were taken for
    // the plain one.
    const std::string kwinrc = "[Compositing]\nButtonsOnLeft=wrong\n\n"
                               "# a comment\n[org.kde.kdecoration2]\r\nBorderSize=Normal\r\n"
                               "ButtonsOnLeft[$i]=XI\r\nButtonsOnLeft[ko]=localised\nButtonsOnRight = HA \n";
    struct Case {
        const char* what;
        std::string text, group, key;
        std::optional<std::string> value;
    };
    // A group may come up again, and the last value in it wins: k is 3, not 1. The NUL case passes
    // its length, 11 + 4 + 1 = 16, since the text would otherwise end before the NUL.
    const std::vector<Case> cases = {
        {"a locked key, CRLF lines", kwinrc, "org.kde.kdecoration2", "ButtonsOnLeft", "XI"},
        {"spaces around the value", kwinrc, "org.kde.kdecoration2", "ButtonsOnRight", "HA"},
        {"another group's key", kwinrc, "Compositing", "ButtonsOnLeft", "wrong"},
        {"no such key", kwinrc, "org.kde.kdecoration2", "ButtonsOnTop", std::nullopt},
        {"no such group", kwinrc, "Windows", "ButtonsOnLeft", std::nullopt},
        {"GTK's, quoted", "[Settings]\ngtk-theme-name=Adwaita\ngtk-decoration-layout=\"menu:close\"\n", "Settings",
         "gtk-decoration-layout", "menu:close"},
        {"the last one given", "[Settings]\nk=1\n[Other]\nk=2\n[Settings]\nk=3\n", "Settings", "k", "3"},
        {"an empty value", "[Settings]\nk=\n", "Settings", "k", ""},
        {"a key before any group", "k=1\n[Settings]\n", "Settings", "k", std::nullopt},
        {"a line without '='", "[Settings]\nk\n", "Settings", "k", std::nullopt},
        {"an unclosed group", "[Settings\nk=1\n", "Settings", "k", std::nullopt},
        {"a NUL byte", std::string("[Settings]\nk=1\n\0", 16), "Settings", "k", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(settingsValue(c.text, c.group, c.key), c.value);
    }
    std::string large = "[Settings]\nk=1\n";
    // Fills up to the limit with one long comment line, so the size alone changes and not the
    // settings.
    large.resize(maxSettingsBytes, '#');
    EXPECT_EQ(settingsValue(large, "Settings", "k"), "1");
    large.push_back('\n');
    // A text over the limit is refused as a whole, even though the key stands at its start.
    EXPECT_EQ(settingsValue(large, "Settings", "k"), std::nullopt);
}

TEST(KitWindowButtonLayout, TheSessionsDesktopChoosesWhichSettingCountsAndCloseIsAlwaysThere)
{
    const std::string kwinrc = "[org.kde.kdecoration2]\nButtonsOnLeft=XI\nButtonsOnRight=\n";
    const std::string gtkSettings = "[Settings]\ngtk-decoration-layout=close:minimize\n";
    struct Case {
        const char* what;
        Session session;
        Layout layout;
    };
    // KDE looks at kwinrc alone and falls back to its own default, not to GTK's file. GNOME's
    // setting comes before GTK's, and an empty one passes the choice on. Elsewhere GTK's file
    // counts, then fallback().
    const std::vector<Case> cases = {
        {"nothing known", {}, fallback()},
        {"KDE, its kwinrc", {"KDE", kwinrc, "minimize:close", gtkSettings}, {{close, minimize}, {}}},
        {"KDE without a kwinrc", {"KDE", std::nullopt, std::nullopt, gtkSettings}, {{}, {minimize, close}}},
        {"GNOME's setting before GTK's", {"ubuntu:GNOME", kwinrc, "close,minimize:", gtkSettings}, {{close, minimize}, {}}},
        {"GNOME's default leaves minimise out", {"GNOME", std::nullopt, "appmenu:close", std::nullopt}, {{}, {close}}},
        {"GTK's where GNOME said nothing", {"GNOME", std::nullopt, "", gtkSettings}, {{close}, {minimize}}},
        {"another desktop, GTK's", {"XFCE", kwinrc, std::nullopt, gtkSettings}, {{close}, {minimize}}},
        {"GTK's settings without the key", {"XFCE", std::nullopt, std::nullopt, "[Settings]\n"}, fallback()},
        {"a layout without close gets it at the right", {"GNOME", std::nullopt, "minimize:", std::nullopt},
         {{minimize}, {close}}},
        {"KDE named inside another desktop's name", {"KDEish", kwinrc, std::nullopt, std::nullopt}, fallback()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(forSession(c.session), c.layout);
    }
    EXPECT_TRUE(kdeDesktop("KDE"));
    // The desktop's name is a list split at colons, and one whole entry has to match; that is why
    // "KDEish" above is not KDE.
    EXPECT_TRUE(gnomeDesktop("Budgie:GNOME"));
    EXPECT_FALSE(gnomeDesktop(std::nullopt));
}

} // namespace
