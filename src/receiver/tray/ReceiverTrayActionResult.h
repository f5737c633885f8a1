#pragma once

// The notes the tray's keyed chat-attention actions leave for the tray to show.

#include <cstdint>
#include <string>

namespace ReceiverTrayActionResult {

struct Note {
    std::string line;
    // The action still runs.
    bool working = false;
    // Milliseconds since 1970.
    std::int64_t at = 0;

    bool operator==(const Note&) const = default;
};

} // namespace ReceiverTrayActionResult
