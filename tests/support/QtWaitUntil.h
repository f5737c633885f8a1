#pragma once

// The waits of tests whose code under test runs on this thread's Qt event
// loop: the loop is pumped while waiting, deferred deletions included, so
// queued calls, timers, socket notifiers and deleteLater all make progress.

#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>

namespace TestSupport {

inline void pumpEvents()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    // processEvents outside a running loop leaves deleteLater's events queued.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// True once `condition` holds; false when it still does not at `within`.
// Between looks the thread sleeps in the event loop until an event comes (a
// posted call, a socket, a timer) or a short wake-up passes, for conditions
// that another thread or process changes without an event here.
template <typename Condition>
bool waitUntilPumping(Condition&& condition, std::chrono::milliseconds within = std::chrono::seconds(30))
{
    using namespace std::chrono_literals;
    const auto until = std::chrono::steady_clock::now() + within;
    QTimer wake;
    wake.setSingleShot(true);
    wake.setTimerType(Qt::PreciseTimer);
    auto pause = 1ms;
    while (true) {
        pumpEvents();
        if (condition()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) return false;
        wake.start(std::min<std::chrono::milliseconds>(
            pause, std::chrono::ceil<std::chrono::milliseconds>(until - now)));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // Short at first for what is nearly done, then gentle on a loaded machine.
        pause = std::min<std::chrono::milliseconds>(pause * 2, 20ms);
    }
}

} // namespace TestSupport
