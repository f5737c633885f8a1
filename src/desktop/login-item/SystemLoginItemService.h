#pragma once

// The login-item service on a Linux desktop: our XDG autostart entry.
//   our entry, as written        → enabled
//   no entry                     → notRegistered
//   ours, switched off by the desktop (Hidden, X-GNOME-Autostart-enabled)
//                                → requiresApproval
//   ours, naming another executable, or a file under our name that the
//   person wrote (left as it is) → notFound
//   folder unusable              → unavailable

#include "desktop/login-item/LoginItemStatus.h"
#include "platform/XdgAutostart.h"

#include <functional>
#include <string>

class SystemLoginItemService final : public LoginItemService {
public:
    // `openFolder` shows the autostart folder to the person (the desktop has
    // no one login-items page); it is given the folder's path.
    SystemLoginItemService(XdgAutostart::Autostart autostart, std::function<void(const std::string&)> openFolder);

    LoginItemStatus status() override;
    std::expected<void, LoginItemServiceError> registerItem() override;
    std::expected<void, LoginItemServiceError> unregisterItem() override;
    void openSettings() override;

    static LoginItemStatus map(const std::expected<XdgAutostart::Presence, XdgAutostart::Error>& presence);

private:
    XdgAutostart::Autostart autostart_;
    std::function<void(const std::string&)> openFolder_;
};
