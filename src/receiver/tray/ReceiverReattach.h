#pragma once

// The tray's reconnect action on a host's disconnected chats: its result lines.

#include <cstdint>
#include <string>
#include <vector>

namespace ReceiverReattach {

struct Result {
    std::vector<std::string> lines;
    // Milliseconds since 1970.
    std::int64_t at = 0;
    // Chats that still need a pasted connection request.
    std::int64_t copy = 0;

    bool operator==(const Result&) const = default;
};

} // namespace ReceiverReattach
