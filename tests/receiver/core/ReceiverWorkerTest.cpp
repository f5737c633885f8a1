#include "receiver/core/ReceiverWorker.h"

#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

// The kernel's state letter of one of this process's threads ('S' while it
// waits), or 0 once it is gone.
char threadState(pid_t tid)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

// Set when the thread that touched it ends: a thread_local's destructor runs
// as the last of that thread's own code.
struct ThreadEnd {
    std::shared_ptr<std::atomic<bool>> ended;
    ~ThreadEnd()
    {
        if (ended) ended->store(true);
    }
};

thread_local ThreadEnd threadEnd;

void noteThreadEnd(const std::shared_ptr<std::atomic<bool>>& ended) { threadEnd.ended = ended; }

} // namespace

TEST(ReceiverWorker, RunsJobsInOrderOnOneThreadOfItsOwn)
{
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    std::promise<void> done;
    {
        ReceiverWorker worker;
        for (int i = 0; i < 3; ++i) worker.post([&, i] {
            order.push_back(i);
            threads.push_back(std::this_thread::get_id());
            if (i == 2) done.set_value();
        });
        done.get_future().wait();
    }
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(threads.size(), 3U);
    EXPECT_NE(threads[0], std::this_thread::get_id());
    EXPECT_EQ(threads[1], threads[0]);
    EXPECT_EQ(threads[2], threads[0]);
}

TEST(ReceiverWorker, AnIdleThreadHasEndedWhenItsOwnerGoes)
{
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    std::promise<pid_t> done;
    {
        ReceiverWorker worker;
        worker.post([&] {
            noteThreadEnd(ended);
            done.set_value(gettid());
        });
        const pid_t tid = done.get_future().get();
        // Idle is the thread asleep on its queue again, past the job's end.
        ASSERT_TRUE(TestSupport::waitUntil([&] { return threadState(tid) == 'S'; }));
    }
    // No thread is left ending on its own while the process goes on to exit.
    EXPECT_TRUE(ended->load());
}

TEST(ReceiverWorker, AJobUnderWayIsLetGoAndTheJobsBehindItAreDropped)
{
    const auto ended = std::make_shared<std::atomic<bool>>(false);
    std::promise<void> started;
    std::promise<void> release;
    auto released = release.get_future();
    std::atomic<bool> droppedRan = false;
    {
        ReceiverWorker worker;
        worker.post([&started, &released, ended] {
            noteThreadEnd(ended);
            started.set_value();
            released.wait();
        });
        worker.post([&droppedRan] { droppedRan = true; });
        started.get_future().wait();
        // Going returns while the job still runs: it would wait on it otherwise.
    }
    EXPECT_FALSE(ended->load());
    release.set_value();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ended->load(); }));
    EXPECT_FALSE(droppedRan.load());
}
