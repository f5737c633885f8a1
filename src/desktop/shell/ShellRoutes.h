#pragma once

// The pages of the desktop app's own URL scheme, tried in a fixed order over
// all URLs of one open request; the first URL that fits a route wins.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ShellRoutes {

enum class Route : std::uint8_t { startupSettings, onboarding, integrations, settings, update, receiver };

// `scheme` is the build's callback scheme; absent without a receiver
// coordinator, when no URL takes part.
std::optional<Route> route(const std::vector<std::string>& urls, const std::optional<std::string>& scheme,
                           bool hasShell);

// Why `url` on its own fits no route, for the log; none when it fits one.
std::optional<std::string> refusal(const std::string& url, const std::optional<std::string>& scheme, bool hasShell);

} // namespace ShellRoutes
