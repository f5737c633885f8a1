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
    bool closed = false;
};

namespace {

constexpr std::chrono::seconds idleBound{60};

} // namespace

ReceiverWorker::ReceiverWorker() : queue_(std::make_shared<Queue>()) {}

ReceiverWorker::~ReceiverWorker()
{
    {
        const std::lock_guard held(queue_->lock);
        queue_->closed = true;
        // Jobs not yet begun are dropped: their answers would find nobody.
        queue_->jobs.clear();
    }
    queue_->ready.notify_all();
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
        std::thread([queue = queue_] {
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
                }
                next();
            }
        }).detach();
    } else {
        queue_->ready.notify_one();
    }
}
