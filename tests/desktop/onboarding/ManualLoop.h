#pragma once

// The owning thread's loop for tests: a clock that moves only when the test
// (or `runUntil`) moves it, timers ordered by that clock, and posts that may
// come from other threads (the keychain worker, the owner check's worker).

#include "desktop/onboarding/ReceiverOnboardingPorts.h"
#include "support/TimeScale.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class ManualLoop {
public:
    std::int64_t nowMs = 1'800'000'000'000;

    ~ManualLoop()
    {
        for (auto& worker : workers_) worker.join();
    }

    ReceiverOnboardingLoop ports()
    {
        return {[this] { return now(); },
                [this](std::chrono::milliseconds delay, std::function<void()> fn) { schedule(delay.count(), std::move(fn)); },
                [this](std::function<void()> fn) { work(std::move(fn)); }};
    }

    // A worker posts its result once: the clock waits for it.
    void work(std::function<void()> fn)
    {
        expectPost();
        std::lock_guard lock(mutex_);
        workers_.emplace_back(std::move(fn));
    }
    std::size_t workersStarted()
    {
        std::lock_guard lock(mutex_);
        return workers_.size();
    }

    std::int64_t now()
    {
        std::lock_guard lock(mutex_);
        return nowMs;
    }

    void schedule(std::int64_t delayMs, std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex_);
            queue_.emplace(std::make_pair(nowMs + delayMs, ++sequence_), std::move(fn));
            if (std::this_thread::get_id() != owner_ && expected_ > 0) --expected_;
        }
        wake_.notify_all();
    }

    // A worker thread will post once: the clock waits for it before moving.
    void expectPost()
    {
        std::lock_guard lock(mutex_);
        ++expected_;
    }

    // Runs what is due now; when nothing is, waits a moment for a post from
    // another thread, then moves the clock to the next timer (never past
    // `limitMs`). False once nothing is left before the limit.
    bool step(std::int64_t limitMs)
    {
        std::unique_lock lock(mutex_);
        auto due = [&] { return !queue_.empty() && queue_.begin()->first.first <= nowMs; };
        if (!due() && expected_ > 0) wake_.wait_for(lock, TestSupport::scaled(std::chrono::seconds(10)), [&] { return due() || expected_ == 0; });
        if (!due()) {
            if (queue_.empty() || queue_.begin()->first.first > limitMs) return false;
            nowMs = queue_.begin()->first.first;
        }
        auto fn = std::move(queue_.begin()->second);
        queue_.erase(queue_.begin());
        lock.unlock();
        fn();
        return true;
    }

    // Steps until `done` holds or the clock would pass `forMs` from now.
    template <typename Predicate>
    bool runUntil(Predicate done, std::int64_t forMs = 120000)
    {
        const std::int64_t limit = now() + forMs;
        for (int guard = 0; guard < 2000000; ++guard) {
            if (done()) return true;
            if (!step(limit)) return done();
        }
        return done();
    }

    // Moves the clock by `ms`, running every timer on the way.
    void advance(std::int64_t ms)
    {
        const std::int64_t target = now() + ms;
        while (step(target)) {
        }
        std::lock_guard lock(mutex_);
        nowMs = target;
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::multimap<std::pair<std::int64_t, std::uint64_t>, std::function<void()>> queue_;
    std::uint64_t sequence_ = 0;
    int expected_ = 0;
    std::thread::id owner_ = std::this_thread::get_id();
    std::vector<std::thread> workers_;
};
