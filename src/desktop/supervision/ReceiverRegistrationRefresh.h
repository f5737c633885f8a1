#pragma once

// The receiver service's request that the desktop app refresh its
// registration: "refresh-request.json" in the shared folder, announced under a
// per-user notify name (on Linux, watched on the shared folder).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverRegistrationRefresh {

inline constexpr std::string_view requestFile = "refresh-request.json";
inline constexpr std::string_view operation = "refresh-registration";
inline constexpr std::int64_t maximumAheadMs = 10000;
inline constexpr std::chrono::seconds minimumInterval{2};
inline constexpr std::size_t maximumBytes = 1024;

// "user.uid.<uid>.<bundle identifier>.refresh-registration", or absent for a
// bundle identifier outside [A-Za-z0-9][A-Za-z0-9.-]{0,119}.
std::optional<std::string> notificationName(std::string_view bundleIdentifier, std::uint32_t uid);

// True only for a valid, current request of the receiver that `isReceiver` accepts.
bool accept(const std::optional<std::string>& data, std::string_view instance, std::string_view nonce,
            const std::function<bool(std::int32_t)>& isReceiver, double nowMs);

} // namespace ReceiverRegistrationRefresh
