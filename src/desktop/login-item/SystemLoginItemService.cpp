/*
 * Answers the login-item calls through the XDG autostart entry, turning what inspect finds into a
 * status and reducing a failed install or remove to one error value.
 */
#include "desktop/login-item/SystemLoginItemService.h"

SystemLoginItemService::SystemLoginItemService(XdgAutostart::Autostart autostart,
                                               std::function<void(const std::string&)> openFolder)
    : autostart_(std::move(autostart)), openFolder_(std::move(openFolder))
{
}

LoginItemStatus SystemLoginItemService::map(const std::expected<XdgAutostart::Presence, XdgAutostart::Error>& presence)
{
    using XdgAutostart::Presence;
    if (!presence) return LoginItemStatus::unavailable;
    switch (*presence) {
    case Presence::ours: return LoginItemStatus::enabled;
    case Presence::absent: return LoginItemStatus::notRegistered;
    case Presence::oursDisabled: return LoginItemStatus::requiresApproval;
    // An entry of ours for another executable and a file the person wrote share one status, so
    // callers cannot tell them apart.
    case Presence::oursElsewhere:
    case Presence::foreign: return LoginItemStatus::notFound;
    }
    return LoginItemStatus::unavailable;
}

// Inspects anew on each call; nothing is cached here.
LoginItemStatus SystemLoginItemService::status() { return map(autostart_.inspect()); }

std::expected<void, LoginItemServiceError> SystemLoginItemService::registerItem()
{
    if (!autostart_.install()) return std::unexpected(LoginItemServiceError::failed);
    return {};
}

std::expected<void, LoginItemServiceError> SystemLoginItemService::unregisterItem()
{
    if (!autostart_.remove()) return std::unexpected(LoginItemServiceError::failed);
    return {};
}

void SystemLoginItemService::openSettings()
{
    // Calling an empty std::function would throw, so without an opener this does nothing.
    if (openFolder_) openFolder_(autostart_.folder());
}
