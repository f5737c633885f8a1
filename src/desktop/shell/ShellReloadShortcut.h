#pragma once

// When Ctrl-R reloads the web app: matched by the key the layout names R
// (with Ctrl a layout of another script names its keys by their Latin
// letters), never by the key's place on the keyboard, so on Dvorak the key
// that types "r" reloads and the one in R's place does not.

#include <string_view>

namespace ShellReloadShortcut {

inline constexpr std::string_view menuTitle = "새로고침";

struct Modifiers {
    bool control = false, shift = false, alt = false, meta = false;
};

// `text` is what the key typed (UTF-8), `rKey` whether the layout names the
// key R. Ctrl alone (keypad and Caps Lock do not count) with "r"/"R" typed,
// or on the R key with Ctrl-R's control character or a non-ASCII letter typed.
bool matches(std::string_view text, bool rKey, Modifiers modifiers);
bool shouldReload(bool matches, bool keyWindowIsShell, bool modal);

} // namespace ShellReloadShortcut
