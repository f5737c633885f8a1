#include "relay/session/ClaudeRelayWorkers.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Jobs wait at the gate until the test opens it.
struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    int arrived = 0;

    void pass()
    {
        std::unique_lock guard(lock);
        ++arrived;
        changed.notify_all();
        changed.wait(guard, [this] { return open; });
    }
    bool reached(int count)
    {
        std::unique_lock guard(lock);
        return changed.wait_for(guard, TestSupport::scaled(30s), [&] { return arrived >= count; });
    }
    void release()
    {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
};

bool eventually(const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

// The job holds what it reports to: a job that runs late must not touch a
// test that has already given up on it.
std::thread::id ranOn(ClaudeRelayWorkers& workers)
{
    auto ran = std::make_shared<std::promise<std::thread::id>>();
    auto future = ran->get_future();
    if (!workers.run([ran] { ran->set_value(std::this_thread::get_id()); })) return {};
    return future.wait_for(TestSupport::scaled(30s)) == std::future_status::ready ? future.get() : std::thread::id();
}

// Opens the gate when the test ends, however it ends, so that no job is left at it.
struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->release(); }
};

TEST(ClaudeRelayWorkersTest, AWaitingWorkerRunsTheNextJob)
{
    ClaudeRelayWorkers workers(30s);
    const auto first = ranOn(workers);
    ASSERT_NE(first, std::thread::id());
    ASSERT_TRUE(eventually([&] { return workers.waiting() == 1; }));
    EXPECT_EQ(ranOn(workers), first);
    EXPECT_EQ(workers.threads(), 1u);
    workers.close();
    workers.finish(true);
}

// Runs `more` jobs that stop at the gate beside those already there, expects
// every one there at once on threads of their own, then lets them all go.
void expectBothAtTheGate(ClaudeRelayWorkers& workers, const std::shared_ptr<Gate>& gate, int more)
{
    for (int i = 0; i < more; ++i) ASSERT_TRUE(workers.run([gate] { gate->pass(); }));
    EXPECT_TRUE(gate->reached(2));
    EXPECT_EQ(workers.threads(), 2u);
    gate->release();
    workers.close();
    workers.finish(true);
}

TEST(ClaudeRelayWorkersTest, BusyWorkersLeaveTheNextJobToANewThread)
{
    auto gate = std::make_shared<Gate>();
    ClaudeRelayWorkers workers(30s);
    const Opener opener{gate};
    ASSERT_TRUE(workers.run([gate] { gate->pass(); }));
    ASSERT_TRUE(gate->reached(1));
    // Both jobs at the gate at once: neither waits for the other.
    expectBothAtTheGate(workers, gate, 1);
}

TEST(ClaudeRelayWorkersTest, OneWaitingWorkerTakesOnlyOneOfTwoJobs)
{
    auto gate = std::make_shared<Gate>();
    ClaudeRelayWorkers workers(30s);
    const Opener opener{gate};
    ASSERT_NE(ranOn(workers), std::thread::id());
    ASSERT_TRUE(eventually([&] { return workers.waiting() == 1; }));
    // Were both given to the one worker, the second would wait for the first
    // to end: for the bridge's connection, that is the whole session.
    expectBothAtTheGate(workers, gate, 2);
}

TEST(ClaudeRelayWorkersTest, AWorkerEndsWhenItsLingerPassesWithoutAJob)
{
    ClaudeRelayWorkers workers(1ms);
    ASSERT_NE(ranOn(workers), std::thread::id());
    EXPECT_TRUE(eventually([&] {
        workers.reap();
        return workers.threads() == 0;
    }));
    // And a later job still runs, on a new thread.
    EXPECT_NE(ranOn(workers), std::thread::id());
    workers.close();
    workers.finish(true);
}

TEST(ClaudeRelayWorkersTest, CloseRunsWhatWasHandedOverAndRefusesMore)
{
    ClaudeRelayWorkers workers(30s);
    ASSERT_NE(ranOn(workers), std::thread::id());
    ASSERT_TRUE(eventually([&] { return workers.waiting() == 1; }));
    auto handed = std::make_shared<std::promise<void>>();
    ASSERT_TRUE(workers.run([handed] { handed->set_value(); }));
    workers.close();
    auto refusedRan = std::make_shared<std::atomic<bool>>(false);
    EXPECT_FALSE(workers.run([refusedRan] { refusedRan->store(true); }));
    workers.finish(true);
    EXPECT_EQ(handed->get_future().wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(refusedRan->load());
    EXPECT_EQ(workers.threads(), 0u);
}

TEST(ClaudeRelayWorkersTest, AStuckWorkerIsLeftToEndAfterTheWorkersAreGone)
{
    auto gate = std::make_shared<Gate>();
    auto finished = std::make_shared<std::promise<void>>();
    {
        ClaudeRelayWorkers workers(30s);
        ASSERT_TRUE(workers.run([gate, finished] {
            gate->pass();
            finished->set_value();
        }));
        ASSERT_TRUE(gate->reached(1));
        workers.close();
        workers.finish(false);
        EXPECT_EQ(workers.threads(), 0u);
    }
    gate->release();
    EXPECT_EQ(finished->get_future().wait_for(TestSupport::scaled(30s)), std::future_status::ready);
}

} // namespace
