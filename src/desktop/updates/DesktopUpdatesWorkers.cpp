#include "desktop/updates/DesktopUpdatesWorkers.h"

#include <cstdio>
#include <cstdlib>

DesktopUpdatesWorkers::DesktopUpdatesWorkers(std::chrono::milliseconds idle)
{
    state_->idleLife = idle;
}

DesktopUpdatesWorkers::~DesktopUpdatesWorkers()
{
    if (!thread_.joinable()) return;
    bool waiting = false;
    {
        const std::lock_guard lock(state_->mutex);
        state_->ending = true;
        waiting = state_->running == 0;
    }
    state_->wake.notify_all();
    // A waiting thread ends at once; a read may last minutes, and nothing
    // waits for it here (the process's end bounds that wait).
    if (waiting) {
        thread_.join();
    } else {
        thread_.detach();
    }
}

void DesktopUpdatesWorkers::serve(const std::shared_ptr<State>& state)
{
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (!state->wake.wait_for(lock, state->idleLife, [&state] { return state->ending || !state->queue.empty(); })) {
            state->ended = true;
            return;
        }
        if (state->queue.empty()) return;
        auto [work, done] = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        if (work) work();
        if (done) done();
        // What the read held goes before it counts as ended.
        work = nullptr;
        done = nullptr;
        lock.lock();
        --state->running;
        state->idle.notify_all();
    }
}

void DesktopUpdatesWorkers::run(std::function<void()> work, std::function<void()> done)
{
    bool start = !thread_.joinable();
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->running;
        state_->queue.emplace_back(std::move(work), std::move(done));
        if (state_->ended) {
            state_->ended = false;
            start = true;
        }
    }
    if (start) {
        // One that ended idle has left its loop: its join is prompt.
        if (thread_.joinable()) thread_.join();
        thread_ = std::thread([state = state_] { serve(state); });
    } else {
        state_->wake.notify_one();
    }
}

bool DesktopUpdatesWorkers::settle(Clock::time_point deadline) const
{
    std::unique_lock lock(state_->mutex);
    return state_->idle.wait_until(lock, deadline, [this] { return state_->running == 0; });
}

void DesktopUpdatesWorkers::exitProcess(int status, std::chrono::milliseconds grace, bool othersEnded) const
{
    if (othersEnded && settle(Clock::now() + grace)) std::exit(status);
    std::fflush(nullptr);
    std::_Exit(status);
}
