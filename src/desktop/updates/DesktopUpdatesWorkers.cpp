#include "desktop/updates/DesktopUpdatesWorkers.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

void DesktopUpdatesWorkers::run(std::function<void()> work, std::function<void()> done)
{
    {
        const std::lock_guard lock(state_->mutex);
        ++state_->running;
    }
    std::thread([state = state_, work = std::move(work), done = std::move(done)]() mutable {
        if (work) work();
        if (done) done();
        // What the read held goes before it counts as ended.
        work = nullptr;
        done = nullptr;
        const std::lock_guard lock(state->mutex);
        --state->running;
        state->idle.notify_all();
    }).detach();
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
