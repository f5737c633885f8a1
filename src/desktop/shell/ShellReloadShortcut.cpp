#include "desktop/shell/ShellReloadShortcut.h"

namespace ShellReloadShortcut {

bool matches(std::string_view text, bool rKey, Modifiers modifiers)
{
    if (!modifiers.control || modifiers.shift || modifiers.alt || modifiers.meta) return false;
    if (text.empty()) return false;
    if (text == "r" || text == "R") return true;
    // Ctrl turns the typed "r" into its control character; a layout of
    // another script types its own letter on the key it names R.
    const auto first = static_cast<unsigned char>(text.front());
    return rKey && (text == "\x12" || first >= 0x80);
}

bool shouldReload(bool matched, bool keyWindowIsShell, bool modal) { return matched && keyWindowIsShell && !modal; }

} // namespace ShellReloadShortcut
