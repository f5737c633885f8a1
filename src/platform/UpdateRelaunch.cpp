/*
 * Decides whether to relaunch after a quit, recognises such a start by its argument, and hands out
 * the notice once.
 */
#include "platform/UpdateRelaunch.h"

#include <algorithm>

namespace DesktopUpdateRelaunch {

bool requested(std::span<const std::string> arguments)
{
    return std::ranges::find(arguments, argument) != arguments.end();
}

bool shouldRelaunch(bool proceed, bool systemQuit, bool receiverWasRunning, std::optional<bool> paused)
{
    // An empty `paused` does not equal false, so an unread policy prevents the relaunch.
    return proceed && receiverWasRunning && paused == false && !systemQuit;
}

} // namespace DesktopUpdateRelaunch

std::optional<std::pair<std::string, std::string>> DesktopUpdateRelaunchNotice::presented()
{
    if (!pending) return std::nullopt;
    pending = false;
    return std::pair{std::string(title), std::string(detail)};
}
