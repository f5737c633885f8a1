#pragma once

// The settings window's notification line, from the receiver's
// "notification-status.json".

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ReceiverNotificationRow {

enum class Action : std::uint8_t { requestBanner, openSettings };

// The status file is a handful of keys; anything larger is not it.
inline constexpr std::size_t maxBytes = 16 * 1024;

struct Row {
    std::string_view line;
    std::optional<std::string_view> button;
    std::optional<Action> action;
    bool operator==(const Row&) const = default;
};

// Absent, unreadable, foreign or oversize data reads as not decided yet.
Row describe(const std::optional<std::string>& data);

} // namespace ReceiverNotificationRow
