#pragma once

// The notification permission as the receiver app's own record: Linux has no
// per-app notification permission, so the answer the person gave is kept in
// "notification-permission.json" ({"status": ..., "version": 1}, 0600) in the
// app's configuration folder. Pure: reading and writing the text.

#include "receiver/tray/ReceiverNotificationState.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverNotificationRecord {

inline constexpr std::string_view name = "notification-permission.json";
inline constexpr std::size_t maxBytes = 1024;

// Absent for anything but an object of "version" 1 and a known "status"
// ("notDetermined", "denied", "authorized", "provisional").
std::optional<ReceiverNotificationAuthorization> parse(std::string_view text);
std::string serialize(ReceiverNotificationAuthorization authorization);

} // namespace ReceiverNotificationRecord
