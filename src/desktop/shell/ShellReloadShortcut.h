#pragma once

// When Ctrl-R reloads the web app: matched by the key, not by the text a
// keyboard layout types, so a Korean layout's R key reloads too.

#include <string_view>

namespace ShellReloadShortcut {

inline constexpr std::string_view menuTitle = "새로고침";

struct Modifiers {
    bool control = false, shift = false, alt = false, meta = false;
};

// `text` is what the key typed (UTF-8), `rKey` whether the key is the R key
// of the layout-independent key map. Ctrl alone (keypad and Caps Lock do not
// count) with "r"/"R" typed, or with the R key typing a non-ASCII letter.
bool matches(std::string_view text, bool rKey, Modifiers modifiers);
bool shouldReload(bool matches, bool keyWindowIsShell, bool modal);

} // namespace ShellReloadShortcut
