/*
 * Hands each job to an idle worker thread, or starts a thread when none is free. Jobs pass through
 * one queue in Shared, guarded by its lock, while workers_ has no lock, so run, reap, finish and
 * threads must not overlap. Call close before finish(true): a lingering worker would otherwise
 * hold up the join until its linger ran out.
 */
#include "relay/session/ClaudeRelayWorkers.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

struct ClaudeRelayWorkers::Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> queued;
    std::size_t waiting = 0; // workers between jobs, some of them perhaps already given one in `queued`
    bool closed = false;
};

ClaudeRelayWorkers::ClaudeRelayWorkers(std::chrono::steady_clock::duration linger)
    : linger_(linger), shared_(std::make_shared<Shared>())
{
}

ClaudeRelayWorkers::~ClaudeRelayWorkers()
{
    close();
    finish(false);
}

bool ClaudeRelayWorkers::run(Job job)
{
    {
        std::lock_guard guard(shared_->lock);
        if (shared_->closed) return false;
        // Each queued job already has a waiting worker claimed for it. With 2 waiting and 1
        // queued, one is still free and this job is queued for it; with 1 and 1 none is, so a new
        // thread starts.
        if (shared_->waiting > shared_->queued.size()) {
            shared_->queued.push_back(std::move(job));
            shared_->wake.notify_one();
            return true;
        }
    }
    // The worker's place first: a thread that has started is never dropped unjoined.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({ended, std::thread()});
    try {
        workers_.back().thread = std::thread(loop, shared_, std::move(job), ended, linger_);
    } catch (const std::system_error&) {
        workers_.pop_back();
        return false;
    }
    return true;
}

void ClaudeRelayWorkers::loop(std::shared_ptr<Shared> shared, Job job, std::shared_ptr<std::atomic<bool>> ended,
                              std::chrono::steady_clock::duration linger)
{
    for (;;) {
        job();
        // What the job holds (the relay itself, its socket) is not kept while waiting.
        job = nullptr;
        std::unique_lock guard(shared->lock);
        ++shared->waiting;
        shared->wake.wait_for(guard, linger, [&shared] { return !shared->queued.empty() || shared->closed; });
        --shared->waiting;
        // Tests the queue, not why the wait ended: a job queued just as the linger ran out, or
        // before closing, still runs.
        if (shared->queued.empty()) break;
        job = std::move(shared->queued.front());
        shared->queued.pop_front();
    }
    ended->store(true);
}

void ClaudeRelayWorkers::reap()
{
    std::erase_if(workers_, [](Worker& worker) {
        if (!worker.ended->load()) return false;
        worker.thread.join();
        return true;
    });
}

std::size_t ClaudeRelayWorkers::waiting() const
{
    std::lock_guard guard(shared_->lock);
    return shared_->waiting;
}

void ClaudeRelayWorkers::close()
{
    {
        std::lock_guard guard(shared_->lock);
        shared_->closed = true;
    }
    shared_->wake.notify_all();
}

void ClaudeRelayWorkers::finish(bool wait)
{
    for (Worker& worker : workers_) {
        if (wait || worker.ended->load()) {
            worker.thread.join();
        } else {
            // Needed because destroying a joinable std::thread terminates the process; loop has
            // its own copies of its arguments.
            worker.thread.detach();
        }
    }
    workers_.clear();
}
