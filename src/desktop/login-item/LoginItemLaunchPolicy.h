#pragma once

// The pure launch rules of the login item: which launch is a login launch,
// whether such a launch keeps running, and which builds offer the feature.

#include "desktop/login-item/LoginItemStatus.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace LoginItemLaunchPolicy {

// The argument the autostart entry passes; Linux has no launch event that
// marks a login launch.
inline constexpr std::string_view loginArgument = "--movra-login-launch";

// The launch arguments without argument zero.
bool atLogin(std::span<const std::string> arguments);

bool shouldStart(bool atLogin, bool requested, LoginItemStatus status);

bool supported(std::optional<std::string_view> identifier, std::optional<std::string_view> environment,
               std::optional<std::string_view> endpoint, bool receiver, std::optional<std::int64_t> version);

} // namespace LoginItemLaunchPolicy

// Whether the app was started hidden (at login, or relaunched after an update).
struct LoginItemPresentation {
    bool background = false;

    bool allowsUserInterface() const { return !background; }
    void observeLaunch(bool atLogin) { background = background || atLogin; }
    void reveal() { background = false; }
};
