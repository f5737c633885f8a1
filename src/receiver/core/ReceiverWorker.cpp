#include "receiver/core/ReceiverWorker.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

struct ReceiverWorker::Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<std::function<void()>> jobs;
    bool started = false;
    bool busy = false;
    bool closed = false;
};

namespace {

constexpr std::chrono::seconds idleBound{60};

} // namespace

ReceiverWorker::ReceiverWorker() : queue_(std::make_shared<Queue>()) {}

ReceiverWorker::~ReceiverWorker()
{
    bool busy = false;
    {
        const std::lock_guard held(queue_->lock);
        queue_->closed = true;
        // Jobs not yet begun are dropped: their answers would find nobody.
        queue_->jobs.clear();
        busy = queue_->busy;
    }
    queue_->ready.notify_all();
    if (!thread_.joinable()) return;
    // An idle thread ends at once and is joined, so none is left ending while
    // the process exits (the leak check at exit stops every thread); one in
    // the middle of a job is let go, as its job ends within its own deadlines.
    if (busy) thread_.detach();
    else thread_.join();
}

void ReceiverWorker::post(std::function<void()> job)
{
    bool start = false;
    {
        const std::lock_guard held(queue_->lock);
        queue_->jobs.push_back(std::move(job));
        start = !std::exchange(queue_->started, true);
    }
    if (start) {
        // The thread before has given up its turn (started is false) and only returns now.
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([queue = queue_] {
            for (;;) {
                std::function<void()> next;
                {
                    std::unique_lock held(queue->lock);
                    const bool woken = queue->ready.wait_for(held, idleBound, [&] {
                        return queue->closed || !queue->jobs.empty();
                    });
                    // Idle for long (the tray hidden): the thread ends, the next job makes one again.
                    if (!woken) queue->started = false;
                    if (!woken || queue->closed) return;
                    next = std::move(queue->jobs.front());
                    queue->jobs.pop_front();
                    queue->busy = true;
                }
                next();
                const std::lock_guard held(queue->lock);
                queue->busy = false;
            }
        });
    } else {
        queue_->ready.notify_one();
    }
}
