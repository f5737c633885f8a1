/*
 * Tests an accessor that runs a possibly slow read on a worker and delivers the result to its
 * owner's thread through a post function. Loop plays that thread: posted functions queue up until
 * runUntil runs them on the test's thread. GatedRead holds a read open until the test sets its
 * promise, so busy, timed-out and cancelled states can be examined while the worker is still
 * occupied. Outcome stores what the caller was told.
 */
#include "desktop/onboarding/ReceiverIdentityAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <future>

using namespace std::chrono_literals;

namespace {

// The read's own error type, kept distinct from AccessFailure; Access::Error can be built from
// either.
enum class ReadError { setupRequired };
using Access = ReceiverIdentityAccess<std::string, ReadError>;
using AccessFailure = Access::Failure;

// The owning thread's event loop: posted functions run when the test drains
// it. Its queue outlives the loop, so a late post from a worker is harmless.
class Loop {
public:
    Access::Post post()
    {
        return [state = state_](std::function<void()> fn) {
            std::lock_guard lock(state->mutex);
            state->queue.push_back(std::move(fn));
            state->wake.notify_all();
        };
    }
    // Runs posted functions until `until` holds or the limit, a safety net, passes.
    bool runUntil(const std::function<bool()>& until, std::chrono::milliseconds limit = 60s)
    {
        // A fixed deadline, so that a stream of unrelated posts cannot keep extending the wait.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!until()) {
            std::unique_lock lock(state_->mutex);
            if (!state_->wake.wait_until(lock, deadline, [&] { return !state_->queue.empty(); })) return false;
            auto fn = std::move(state_->queue.front());
            state_->queue.pop_front();
            // The lock is released before the function runs because it may post again, and
            // std::mutex must not be locked twice by one thread.
            lock.unlock();
            fn();
            ++ran_;
        }
        return true;
    }
    int ran() const { return ran_; }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<std::function<void()>> queue;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    int ran_ = 0;
};

// A read that returns when the test releases it.
struct GatedRead {
    std::shared_ptr<std::promise<std::expected<std::string, ReadError>>> gate =
        std::make_shared<std::promise<std::expected<std::string, ReadError>>>();
    // Shared, because std::function needs a copyable callable and the read may be called more than
    // once. The initializer uses gate, so gate has to stay declared before it.
    std::shared_future<std::expected<std::string, ReadError>> result = gate->get_future().share();
    Access::Read read()
    {
        // Captures a copy of the future, not this, so a worker blocked in get does not depend on
        // the GatedRead object.
        return [result = result](const std::optional<std::string>&, bool) { return result.get(); };
    }
};

struct Outcome {
    std::optional<Access::Result> result;
    Access::Done done()
    {
        // Captures this, so the Outcome must neither move nor be destroyed before the callback has
        // run.
        return [this](Access::Result r) { result = std::move(r); };
    }
};

TEST(IdentityAccess, DeliversTheReadAndFreesTheWorker)
{
    Loop loop;
    int changes = 0;
    Access access([](const std::optional<std::string>& expected, bool interactive) -> std::expected<std::string, ReadError> {
        return expected.value_or("none") + (interactive ? " interactive" : "");
    }, loop.post());
    access.changed = [&] { ++changes; };
    Outcome outcome;
    access.value("device", true, 120s, outcome.done());
    // The end of the read is reported through the loop, which has not run yet, so this holds
    // however fast the worker is.
    EXPECT_TRUE(access.workerRunning());
    ASSERT_TRUE(loop.runUntil([&] { return outcome.result.has_value(); }));
    ASSERT_TRUE(*outcome.result);
    EXPECT_EQ(**outcome.result, "device interactive");
    EXPECT_FALSE(access.workerRunning());
    EXPECT_FALSE(access.requiresExplicitRetry());
    EXPECT_EQ(changes, 2); // worker set, worker cleared
}

TEST(IdentityAccess, SecondCallerWhileOneWaitsIsBusy)
{
    Loop loop;
    GatedRead gated;
    Access access(gated.read(), loop.post());
    Outcome first, second;
    access.value(std::nullopt, false, 120s, first.done());
    access.value(std::nullopt, false, 120s, second.done());
    // The busy answer arrives inside the call to value, without a turn of the loop, and the first
    // caller goes on waiting.
    ASSERT_TRUE(second.result);
    EXPECT_EQ(second.result->error(), Access::Error(AccessFailure::busy));
    EXPECT_FALSE(first.result);
    gated.gate->set_value(std::string("key"));
    ASSERT_TRUE(loop.runUntil([&] { return first.result.has_value(); }));
    EXPECT_EQ(**first.result, "key");
}

TEST(IdentityAccess, ReadOutlastingItsTimeoutKeepsTheSlotAndLatches)
{
    Loop loop;
    GatedRead gated;
    Access access(gated.read(), loop.post());
    Outcome waiting;
    access.value(std::nullopt, true, 50ms, waiting.done());
    ASSERT_TRUE(loop.runUntil([&] { return waiting.result.has_value(); }));
    EXPECT_EQ(waiting.result->error(), Access::Error(AccessFailure::timedOut));
    EXPECT_TRUE(access.workerRunning());
    // The timeout ended the wait, not the read: the worker still holds the slot, so a retry cannot
    // be allowed yet. For the same reason the next caller is told busy and not
    // explicitRetryRequired.
    EXPECT_FALSE(access.allowExplicitRetry());
    Outcome busy;
    access.value(std::nullopt, true, 120s, busy.done());
    EXPECT_EQ(busy.result->error(), Access::Error(AccessFailure::busy));

    gated.gate->set_value(std::string("late"));
    ASSERT_TRUE(loop.runUntil([&] { return !access.workerRunning(); }));
    Outcome latched;
    access.value(std::nullopt, true, 120s, latched.done());
    // With the slot free again the latch shows: further reads are refused until allowExplicitRetry
    // clears it. The late result itself is not handed to this caller.
    EXPECT_EQ(latched.result->error(), Access::Error(AccessFailure::explicitRetryRequired));
    EXPECT_TRUE(access.allowExplicitRetry());
    EXPECT_FALSE(access.requiresExplicitRetry());
}

TEST(IdentityAccess, ReadFailurePassesThroughAndLatches)
{
    Loop loop;
    Access access([](const std::optional<std::string>&, bool) -> std::expected<std::string, ReadError> {
        return std::unexpected(ReadError::setupRequired);
    }, loop.post());
    Outcome outcome;
    access.value(std::nullopt, false, 120s, outcome.done());
    ASSERT_TRUE(loop.runUntil([&] { return outcome.result.has_value(); }));
    // The caller receives the read's own error unchanged, and a failed read latches just as a
    // timeout does.
    EXPECT_EQ(outcome.result->error(), Access::Error(ReadError::setupRequired));
    EXPECT_TRUE(access.requiresExplicitRetry());
}

TEST(IdentityAccess, CancelledCallerLatchesAndTheObjectMayGoFirst)
{
    Loop loop;
    GatedRead gated;
    // Declared outside the block, as the loop and the gate are, so that the test can release the
    // read after the Access object is destroyed.
    Outcome outcome;
    {
        Access access(gated.read(), loop.post());
        access.value(std::nullopt, false, 120s, outcome.done());
        access.cancel();
        // cancel answers the waiting caller before it returns, while the blocked read keeps its
        // worker.
        ASSERT_TRUE(outcome.result);
        EXPECT_EQ(outcome.result->error(), Access::Error(AccessFailure::cancelled));
        EXPECT_TRUE(access.requiresExplicitRetry());
        EXPECT_TRUE(access.workerRunning());
    }
    // The read ends after its owner is gone; its late report runs and touches nothing.
    const int before = loop.ran();
    gated.gate->set_value(std::string("late"));
    // The count must rise above the earlier value, which shows that the late report really ran
    // after its owner was destroyed.
    EXPECT_TRUE(loop.runUntil([&] { return loop.ran() > before; })) << "the late read never reported";
}

TEST(IdentityAccess, WaitIsClampedBetweenOneMillisecondAndTwoMinutes)
{
    // Zero is raised to a millisecond, 600 seconds are cut to 120, and 10 seconds pass unchanged.
    // The result is in seconds as a double, hence 0.001.
    EXPECT_EQ(Access::waitFor(0s), std::chrono::duration<double>(0.001));
    EXPECT_EQ(Access::waitFor(600s), std::chrono::duration<double>(120.0));
    EXPECT_EQ(Access::waitFor(10s), std::chrono::duration<double>(10.0));
}

} // namespace
