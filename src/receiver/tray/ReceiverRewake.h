#pragma once

// The tray's wake-again action on a host's chat: its result line.

#include <cstdint>
#include <string>

namespace ReceiverRewake {

struct Result {
    std::string line;
    std::string help;
    // Milliseconds since 1970.
    std::int64_t at = 0;

    bool operator==(const Result&) const = default;
};

// Seconds a wake-again request may wait for its answer.
inline constexpr double answerWithin = 20;

} // namespace ReceiverRewake
