/*
 * Runs queued callbacks one at a time on the thread that calls runUntil(). schedule() files them
 * by due time, and ports() hands the same queue to the onboarding code, together with a wall clock
 * and a way to start worker threads.
 */
#pragma once

// The owning thread's loop on the real clocks, for runs against stand-in
// processes: timers on the steady clock, posts from any thread, and the time
// spent running callbacks (the owning thread's own work) added up.

#include "desktop/onboarding/ReceiverOnboardingPorts.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

class RealLoop {
public:
    using Clock = std::chrono::steady_clock;

    ~RealLoop()
    {
        // Destroying a thread that is still joinable ends the program. The join comes before the
        // members go, so a worker can still post while it finishes.
        for (auto& worker : workers_) worker.join();
    }

    ReceiverOnboardingLoop ports()
    {
        return {[] {
                    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                         std::chrono::system_clock::now().time_since_epoch())
                                                         .count());
                },
                [this](std::chrono::milliseconds delay, std::function<void()> fn) { schedule(delay, std::move(fn)); },
                [this](std::function<void()> fn) {
                    std::lock_guard lock(mutex_);
                    workers_.emplace_back(std::move(fn));
                }};
    }

    void schedule(std::chrono::milliseconds delay, std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex_);
            // The sequence number orders callbacks with the same due time by when they were
            // scheduled.
            queue_.emplace(std::make_pair(Clock::now() + delay, ++sequence_), std::move(fn));
        }
        wake_.notify_all();
    }

    template <typename Predicate>
    bool runUntil(Predicate done, std::chrono::milliseconds timeout)
    {
        const auto end = Clock::now() + timeout;
        while (!done()) {
            std::unique_lock lock(mutex_);
            const auto next = queue_.empty() ? end : std::min(end, queue_.begin()->first.first);
            wake_.wait_until(lock, next, [&] { return !queue_.empty() && queue_.begin()->first.first <= Clock::now(); });
            if (queue_.empty() || queue_.begin()->first.first > Clock::now()) {
                if (Clock::now() >= end) return done();
                continue;
            }
            auto fn = std::move(queue_.begin()->second);
            queue_.erase(queue_.begin());
            // The lock is given up before the call because the callback may call schedule(), which
            // takes the same non-recursive mutex.
            lock.unlock();
            const auto started = Clock::now();
            fn();
            // Time spent waiting or in the predicate is not counted.
            busy += Clock::now() - started;
        }
        return true;
    }

    Clock::duration busy{};

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::pair<Clock::time_point, std::uint64_t>, std::function<void()>> queue_;
    std::uint64_t sequence_ = 0;
    std::vector<std::thread> workers_;
};
