#pragma once

// One RPC forwarded to the primary and not yet answered. The first result
// wins: a late "rpc-result" after the relay stopped, or the stop's own answer
// after a result, changes nothing.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

class ClaudePendingRPC final {
public:
    // Writes what the client's socket takes at once, without waiting for
    // room; the number of bytes written.
    using Writer = std::function<std::size_t(std::string_view)>;
    struct Answer {
        nlohmann::json result;
        std::string line;         // the encoded answer when `complete` was given one
        std::size_t written = 0;  // the part of `line` already with the client
    };

    void complete(nlohmann::json result);
    // The same, and the answer's line goes to the client at once from the
    // completing thread, sparing a hand-over to the waiting one before the
    // client hears it. Nothing is written once the waiter has given up.
    void complete(nlohmann::json result, std::string line, const Writer& write);
    // The stored answer, or none once `deadline` has passed without one.
    std::optional<Answer> wait(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex lock_;
    std::condition_variable condition_;
    std::optional<Answer> answer_;
    bool abandoned_ = false;
};
