// The update reads' threads and the end of the process while one still runs.

#include "desktop/updates/DesktopUpdatesWorkers.h"
#include "support/TimeScale.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using Clock = DesktopUpdatesWorkers::Clock;

namespace {

TEST(DesktopUpdatesWorkers, TheEndWaitsForARunningReadOnlyUntilItsDeadline)
{
    DesktopUpdatesWorkers workers;
    // With no read under way the answer is true even for a deadline that has already come.
    EXPECT_TRUE(workers.settle(Clock::now())) << "nothing runs";

    std::promise<void> release;
    auto released = release.get_future().share();
    auto held = std::make_shared<int>(1);
    // The one strong reference moves into the work below, so this expires exactly when the work
    // itself is destroyed.
    std::weak_ptr<int> watch = held;
    std::atomic<bool> done = false;
    workers.run([released, held = std::move(held)] { released.wait(); }, [&done] { done = true; });

    const auto before = Clock::now();
    // The read blocks on the promise, so the wait runs its full 50 ms and then reports that
    // something still runs.
    EXPECT_FALSE(workers.settle(before + 50ms));
    const auto waited = Clock::now() - before;
    EXPECT_GE(waited, 50ms);
    // A safety net: unbounded, the wait would last until the release below.
    EXPECT_LT(waited, TestSupport::scaled(60s)) << "bounded by the deadline";

    release.set_value();
    // The same read can be waited for again after a deadline was missed.
    ASSERT_TRUE(workers.settle(Clock::now() + TestSupport::scaled(60s)));
    EXPECT_TRUE(done) << "its completion ran before it counted as ended";
    EXPECT_TRUE(watch.expired()) << "what the read held is let go before it counts as ended";
}

TEST(DesktopUpdatesWorkers, TheWorkerOutlivesItsOwnerSafely)
{
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<bool> done = false;
    {
        DesktopUpdatesWorkers workers;
        // The owner ends while the read is still blocked, and the release comes after the block.
        // An end that joined this thread would therefore hang. The work has its own copy of the
        // shared future, so it needs nothing from the owner's scope.
        workers.run([released] { released.wait(); }, [&done] { done = true; });
    }
    release.set_value();
    EXPECT_TRUE(TestSupport::waitUntil([&done] { return done.load(); }));
}

std::size_t threadsOfProcess()
{
    std::size_t count = 0;
    // Linux lists each thread of the process as one entry of this folder.
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// How many reads the thread that runs this one has run, this one included;
// a thread's id may come again after it ends, its own count does not.
int readOn(DesktopUpdatesWorkers& workers)
{
    std::promise<int> count;
    auto counted = count.get_future();
    workers.run(
        [&count] {
            // Starts at zero in each new thread: a second read on the same thread gives 2, one on
            // a fresh thread gives 1.
            thread_local int reads = 0;
            count.set_value(++reads);
        },
        {});
    const bool ran = counted.wait_for(TestSupport::scaled(10s)) == std::future_status::ready;
    EXPECT_TRUE(ran) << "the read did not run";
    // Waits for the read to count as ended, so the next one finds the thread free and the work no
    // longer refers to the promise on this stack.
    EXPECT_TRUE(workers.settle(Clock::now() + TestSupport::scaled(10s)));
    // Without a value get would block for good, so a read that did not run gives 0, which matches
    // no expected count.
    return ran ? counted.get() : 0;
}

TEST(DesktopUpdatesWorkers, ReadsShareOneThreadThatTheOwnersEndJoins)
{
    const auto before = threadsOfProcess();
    {
        DesktopUpdatesWorkers workers;
        EXPECT_EQ(threadsOfProcess(), before) << "no thread before the first read";
        // The counts 1, 2, 3 can come only from one thread that ran all three reads.
        for (int read = 1; read <= 3; ++read) EXPECT_EQ(readOn(workers), read) << "the read ran on a thread of its own";
        EXPECT_EQ(threadsOfProcess(), before + 1) << "the thread waits for the next read";
    }
    EXPECT_EQ(threadsOfProcess(), before) << "the owner's end joined the waiting thread";
}

TEST(DesktopUpdatesWorkers, AnIdleThreadEndsAndTheNextReadStartsAnother)
{
    const auto before = threadsOfProcess();
    // An idle limit of 1 ms lets the thread end by itself while the owner still lives.
    DesktopUpdatesWorkers workers(1ms);
    EXPECT_EQ(readOn(workers), 1);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return threadsOfProcess() == before; })) << "the idle thread stayed";
    EXPECT_EQ(readOn(workers), 1) << "the read after the idle end ran on a new thread";
}

// An atexit handler takes no argument, so the child leaves the pipe's write end here.
int cleanupPipe = -1;
void cleanupRan()
{
    [[maybe_unused]] const auto written = ::write(cleanupPipe, "c", 1);
}

TEST(DesktopUpdatesWorkers, TheProcessSkipsTheStaticCleanUpOnlyWhileAWorkerStillRuns)
{
    struct Case {
        const char* label;
        bool readRuns;
        // Handed to exitProcess: false stands for some other worker that has not ended, and it
        // skips the clean-up even when no read runs.
        bool othersEnded;
        bool cleanup;
    };
    const std::vector<Case> cases{
        {"every read ended", false, true, true},
        {"a read still runs", true, true, false},
        {"every read ended, another worker still runs", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        int pipe[2];
        ASSERT_EQ(::pipe(pipe), 0);
        // The read outlasts any wait for the end, however loaded the machine.
        const int scale = TestSupport::timeScale();
        const auto started = Clock::now();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(pipe[0]);
            cleanupPipe = pipe[1];
            // Writes its byte when the exit runs the registered handlers; an end that skips them
            // leaves the pipe empty.
            std::atexit(cleanupRan);
            DesktopUpdatesWorkers workers;
            // The read sleeps 30 s times the scale, longer than the 25 s times the scale allowed
            // below, so an end that waited for it would be noticed.
            if (c.readRuns) workers.run([scale] { std::this_thread::sleep_for(30s * scale); }, {});
            workers.exitProcess(7, 100ms, c.othersEnded);
        }
        ::close(pipe[1]);
        int status = 0;
        pid_t reaped = 0;
        // WNOHANG gives 0 while the child runs, and any other answer stops the wait, an error
        // included; the comparison below then tells the two apart.
        TestSupport::waitUntil([&] { return (reaped = ::waitpid(child, &status, WNOHANG)) != 0; }, 25s);
        if (reaped != child) {
            ::kill(child, SIGKILL);
            ::waitpid(child, nullptr, 0);
        }
        ASSERT_EQ(reaped, child) << "the end did not come";
        EXPECT_LT(Clock::now() - started, 25s * scale) << "waited for the read";
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 7);
        char byte = 0;
        // The parent closed its write end and the child is gone, so read gives either the byte or
        // 0 at the end of the pipe and cannot block.
        EXPECT_EQ(::read(pipe[0], &byte, 1) == 1, c.cleanup);
        ::close(pipe[0]);
    }
}

} // namespace
