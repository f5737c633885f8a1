/*
 * Passes one result between threads through a slot guarded by lock_.
 */
#include "relay/ClaudePendingRPC.h"

void ClaudePendingRPC::complete(nlohmann::json result)
{
    {
        std::lock_guard guard(lock_);
        if (result_) return;
        result_ = std::move(result);
    }
    condition_.notify_all();
}

std::optional<nlohmann::json> ClaudePendingRPC::wait(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(lock_);
    // The predicate is tested first, so a result already stored returns at once.
    condition_.wait_until(guard, deadline, [this] { return result_.has_value(); });
    return result_;
}
