#pragma once

// The waits of tests whose code under test runs on this thread's Qt event
// loop: the loop is pumped while waiting, deferred deletions included, so
// queued calls, timers, socket notifiers and deleteLater all make progress.
// The bound a test names is stretched by the run's time scale (TimeScale.h).

#include "support/TimeScale.h"

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>

#include <chrono>
#include <thread>

namespace TestSupport {

inline void pumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents outside a running loop leaves deleteLater's events queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// True once `condition` holds; false when it still does not at `within`
// (times the run's scale, which follows the load while it waits).
template <typename Condition>
bool waitUntilPumping(Condition&& condition, std::chrono::milliseconds within = std::chrono::seconds(30))
{
    ScaledDeadline deadline(within);
    while (true) {
        pumpEvents();
        if (condition()) return true;
        if (deadline.passed()) return false;
        // Nothing here blocks until a pipe or another thread has news: look again soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Runs the event loop for `period`, unscaled: for what a test lets happen
// before it looks, not for a wait on a condition.
inline void pumpFor(std::chrono::milliseconds period)
{
    const auto until = std::chrono::steady_clock::now() + period;
    do {
        pumpEvents();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < until);
}

} // namespace TestSupport
