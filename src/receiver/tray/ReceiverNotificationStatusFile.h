#pragma once

// "notification-status.json" in the state root's "integrated-auth" folder: the
// notification permission the receiver last saw, for the desktop app to show.
// One JSON object {"observedAtMs","status","version"} with sorted keys, no
// spaces and no final line feed, replaced atomically, mode 0600.

#include "receiver/tray/ReceiverNotificationState.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ReceiverNotificationStatusFile {

inline constexpr std::string_view name = "notification-status.json";
inline constexpr std::string_view folder = "integrated-auth";
inline constexpr std::string_view temporaryPrefix = ".notification-";

enum class Error {
    noPermission, // a folder is missing, foreign, a link or of another mode; or the create failed
    unknown,      // the write or the rename failed
};

// The file's bytes.
std::string content(ReceiverNotificationState state, std::int64_t nowMs);

// Writes the file under `root` (the state root); creates no folder. The root
// and "integrated-auth" must be the user's own directories of mode 0700, not links.
std::expected<void, Error> write(ReceiverNotificationState state, const std::string& root, std::int64_t nowMs);

} // namespace ReceiverNotificationStatusFile
