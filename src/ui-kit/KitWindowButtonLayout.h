#pragma once

// Where a window of the kit puts its own window buttons: the way the running
// desktop lays out the buttons of its title bars. GTK desktops say it in a
// decoration layout ("appmenu:minimize,close": the names before the colon go
// at the left, the rest at the right), GNOME in its button-layout setting of
// the same form, KDE in kwinrc's [org.kde.kdecoration2] ButtonsOnLeft and
// ButtonsOnRight, one letter a button. The kit's windows have one size, so only
// the close and minimise buttons count; every other name is skipped.
//
// The settings come from files and services any of the person's programs may
// write: every reader here bounds what it takes before it looks at it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace KitWindowButtonLayout {

enum class Button : std::uint8_t { close, minimize };

struct Layout {
    std::vector<Button> left;  // from the window's left edge inwards
    std::vector<Button> right; // from the inside out: the last one at the window's right edge
    bool operator==(const Layout&) const = default;
};

// Longest layout text read; a desktop's own is a few dozen bytes.
inline constexpr std::size_t maxLayoutBytes = 256;
// Largest settings file read (kwinrc, gtk-3.0/settings.ini).
inline constexpr std::size_t maxSettingsBytes = 64 * 1024;

// Where the session says nothing: at the top right, minimise then close.
Layout fallback();

// A GTK decoration layout or GNOME button layout. None when it is empty, over
// the bound, or holds control characters: it then says nothing.
std::optional<Layout> gtk(std::string_view text);

// KDE's two strings of button letters (X close, I minimise); a side kwinrc
// does not name keeps KDE's default ("MS" at the left, "HIAX" at the right).
// None when either is over the bound or holds control characters.
std::optional<Layout> kde(std::optional<std::string_view> left, std::optional<std::string_view> right);

// The value of `key` in the group `[group]` of a settings file in the key-file
// form of kwinrc and GTK's settings.ini: the last one given, trimmed, without
// KDE's "[$...]" flags after the key and without one pair of double quotes
// around it. None when there is no such key, or the text is over the bound.
std::optional<std::string> settingsValue(std::string_view text, std::string_view group, std::string_view key);

// What a session tells, each part as read (none where it said nothing).
struct Session {
    std::optional<std::string> currentDesktop; // XDG_CURRENT_DESKTOP, names joined by ':'
    std::optional<std::string> kwinrc;         // the text of the person's kwinrc
    std::optional<std::string> gnomeLayout;    // GNOME's button-layout setting
    std::optional<std::string> gtkSettings;    // the text of the person's gtk-3.0/settings.ini
};
// Whether the session's desktop is KDE's, or one that keeps GNOME's window settings.
bool kdeDesktop(const std::optional<std::string>& currentDesktop);
bool gnomeDesktop(const std::optional<std::string>& currentDesktop);
// The layout of the session: KDE's in a KDE session; else GNOME's setting,
// else GTK's, else the fallback. The close button is always there: where the
// layout leaves it out it goes at the right edge, since these windows have no
// title bar of the desktop's that would close them.
Layout forSession(const Session& session);

} // namespace KitWindowButtonLayout
