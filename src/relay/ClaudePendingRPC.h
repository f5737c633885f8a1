#pragma once

// One RPC forwarded to the primary and not yet answered. The first result
// wins: a late "rpc-result" after the relay stopped, or the stop's own answer
// after a result, changes nothing.

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

class ClaudePendingRPC final {
public:
    void complete(nlohmann::json result);
    // The stored result, or none once `deadline` has passed without one.
    std::optional<nlohmann::json> wait(std::chrono::steady_clock::time_point deadline);

private:
    std::mutex lock_;
    std::condition_variable condition_;
    std::optional<nlohmann::json> result_;
};
