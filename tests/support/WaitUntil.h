#pragma once

// Waits for a condition that another thread or process brings about. The
// deadline only bounds a wait that failed: a passing test returns as soon as
// the condition holds, however loaded the machine. The bound a test names is
// stretched by the run's time scale (TimeScale.h).

#include "support/TimeScale.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace TestSupport {

// True once `condition` holds; false when it still does not at `within`
// (times the run's scale, which follows the load while it waits).
// The condition is asked once more after the deadline, so a slow last step
// that did finish is not counted as a failure.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds within = std::chrono::seconds(30))
{
    using namespace std::chrono_literals;
    ScaledDeadline deadline(within);
    auto pause = std::chrono::microseconds(200);
    while (!condition()) {
        if (deadline.passed()) return static_cast<bool>(condition());
        // Short at first for what is nearly done, then gentle on a loaded machine.
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, 20ms);
    }
    return true;
}

} // namespace TestSupport
