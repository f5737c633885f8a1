/*
 * Tests how ClaudeRelayWorkers reuses, adds and ends threads, and how it shuts down. Jobs report
 * through promises or block at a Gate, so the tests wait for states instead of sleeping for
 * guessed times. Waits on the test's side are bounded by 30 s, and shutdown is always close
 * followed by finish.
 */
#include "relay/ClaudeRelayWorkers.h"

#include <gtest/gtest.h>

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

    // Counts the arrival before blocking, so reached can see a job that is still held. Both sides
    // share one condition variable, hence notify_all. Once open, the gate stays open and later
    // jobs pass straight through.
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
        return changed.wait_for(guard, 30s, [&] { return arrived >= count; });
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

// Returns the id of the thread that ran the job, or a default id if the job was refused or did not
// run within 30 s. Callers compare against std::thread::id() to detect that.
std::thread::id ranOn(ClaudeRelayWorkers& workers)
{
    std::promise<std::thread::id> ran;
    auto future = ran.get_future();
    if (!workers.run([&ran] { ran.set_value(std::this_thread::get_id()); })) return {};
    return future.wait_for(30s) == std::future_status::ready ? future.get() : std::thread::id();
}

TEST(ClaudeRelayWorkersTest, AWaitingWorkerRunsTheNextJob)
{
    ClaudeRelayWorkers workers(30s);
    const auto first = ranOn(workers);
    ASSERT_NE(first, std::thread::id());
    // The promise is set while the job is still running, so the worker may not be waiting yet.
    // Without this step the second job could go to a new thread.
    ASSERT_TRUE(eventually([&] { return workers.waiting() == 1; }));
    EXPECT_EQ(ranOn(workers), first);
    EXPECT_EQ(workers.threads(), 1u);
    workers.close();
    workers.finish(true);
}

TEST(ClaudeRelayWorkersTest, BusyWorkersLeaveTheNextJobToANewThread)
{
    ClaudeRelayWorkers workers(30s);
    Gate gate;
    ASSERT_TRUE(workers.run([&gate] { gate.pass(); }));
    // The first job must hold its worker before the second is handed over.
    ASSERT_TRUE(gate.reached(1));
    ASSERT_TRUE(workers.run([&gate] { gate.pass(); }));
    // Both jobs at the gate at once: neither waits for the other.
    EXPECT_TRUE(gate.reached(2));
    EXPECT_EQ(workers.threads(), 2u);
    // The gate opens before finish(true), which waits for the jobs; held ones would never end.
    gate.release();
    workers.close();
    workers.finish(true);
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
    std::promise<void> handed;
    ASSERT_TRUE(workers.run([&handed] { handed.set_value(); }));
    workers.close();
    bool refusedRan = false;
    EXPECT_FALSE(workers.run([&refusedRan] { refusedRan = true; }));
    workers.finish(true);
    // A zero wait suffices because finish(true) returns only after the handed-over job has run.
    EXPECT_EQ(handed.get_future().wait_for(0s), std::future_status::ready);
    EXPECT_FALSE(refusedRan);
    EXPECT_EQ(workers.threads(), 0u);
}

TEST(ClaudeRelayWorkersTest, AStuckWorkerIsLeftToEndAfterTheWorkersAreGone)
{
    // Shared ownership, copied into the job, keeps the gate and promise alive for a job that
    // outlasts the workers.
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
        // With false, finish returns although the job is still held at the gate, and the thread is
        // no longer counted.
        workers.finish(false);
        EXPECT_EQ(workers.threads(), 0u);
    }
    gate->release();
    EXPECT_EQ(finished->get_future().wait_for(30s), std::future_status::ready);
}

} // namespace
