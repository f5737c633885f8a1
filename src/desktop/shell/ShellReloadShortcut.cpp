#include "desktop/shell/ShellReloadShortcut.h"

namespace ShellReloadShortcut {

bool matches(std::string_view text, bool rKey, Modifiers modifiers)
{
    if (!modifiers.control || modifiers.shift || modifiers.alt || modifiers.meta) return false;
    if (text.empty()) return false;
    if (text == "r" || text == "R") return true;
    // Ctrl often turns the typed text into a control character; the key still says R.
    const auto first = static_cast<unsigned char>(text.front());
    return rKey && (first >= 0x80 || first < 0x20);
}

bool shouldReload(bool matched, bool keyWindowIsShell, bool modal) { return matched && keyWindowIsShell && !modal; }

} // namespace ShellReloadShortcut
