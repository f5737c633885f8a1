#include "relay/session/ClaudePendingRPC.h"

void ClaudePendingRPC::complete(nlohmann::json result)
{
    {
        std::lock_guard guard(lock_);
        if (answer_) return;
        answer_ = Answer{.result = std::move(result), .line = {}, .written = 0};
    }
    condition_.notify_all();
}

void ClaudePendingRPC::complete(nlohmann::json result, std::string line, const Writer& write)
{
    {
        // The write never waits, so it may run under the lock; holding it
        // keeps the waiter from giving up (and answering otherwise) meanwhile.
        std::lock_guard guard(lock_);
        if (answer_) return;
        const std::size_t written = abandoned_ || !write ? 0 : write(line);
        answer_ = Answer{.result = std::move(result), .line = std::move(line), .written = written};
    }
    condition_.notify_all();
}

std::optional<ClaudePendingRPC::Answer> ClaudePendingRPC::wait(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock guard(lock_);
    if (!condition_.wait_until(guard, deadline, [this] { return answer_.has_value(); })) abandoned_ = true;
    return answer_;
}
