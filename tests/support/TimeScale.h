#pragma once

// The factor by which a test's bound on a failing wait is stretched where the
// run is sanitized or the machine is loaded (tests/support/time-scale.sh says
// how it is chosen). MOVRA_TEST_TIME_SCALE, which CTest sets for every test it
// starts, is the run's scale as it began and the least a bound gets; the load
// is read again whenever a bound is computed, because a long run's load moves
// (one that began at 50 peaked at 83), so a bound set later follows it. A
// passing test waits no longer for it.

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace TestSupport {

// 2 where this program is sanitized: the sanitized debug build runs its code
// two to three times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int buildTimeScale = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr int buildTimeScale = 2;
#else
inline constexpr int buildTimeScale = 1;
#endif
#else
inline constexpr int buildTimeScale = 1;
#endif

// MOVRA_TEST_TIME_SCALE, or 0 where it is unset or no whole number from 1 to 100.
inline int startTimeScale()
{
    static const int scale = [] {
        const char* text = std::getenv("MOVRA_TEST_TIME_SCALE");
        if (text == nullptr) return 0;
        const std::string_view value(text);
        int parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        return error == std::errc() && end == value.data() + value.size() && parsed >= 1 && parsed <= 100 ? parsed : 0;
    }();
    return scale;
}

// The cores this process may run on: its affinity, as `nproc` counts, not
// every core of the machine.
inline int usableCores()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? std::max(CPU_COUNT(&allowed), 1) : 1;
}

// Runnable threads for each core, from a one-minute load average, rounded
// up, from 1 to 4.
inline int timeScaleForLoad(double load, int cores)
{
    cores = std::max(cores, 1);
    const auto hundredths = static_cast<long long>(load * 100);
    const long long loaded = (hundredths + cores * 100LL - 1) / (cores * 100LL);
    return static_cast<int>(std::clamp(loaded, 1LL, 4LL));
}

// The load's factor now.
inline int loadTimeScale()
{
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return timeScaleForLoad(load, usableCores());
}

// The scale for a bound computed now: the run's scale at its start, or more
// where the load has grown since; outside CTest (no MOVRA_TEST_TIME_SCALE) 1,
// so that a program run by hand keeps its plain bounds.
inline int timeScale()
{
    const int start = startTimeScale();
    if (start == 0) return 1;
    return std::max(start, buildTimeScale * loadTimeScale());
}

// `bound` stretched by the scale of now.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * timeScale();
}

// The end of a wait of `bound` from now, stretched by the scale. When it
// comes, the load is read again and the end moves out where it has grown, so
// that a wait that began at a lighter load is not cut short by a heavier one.
class ScaledDeadline {
public:
    explicit ScaledDeadline(std::chrono::milliseconds bound)
        : started_(std::chrono::steady_clock::now()), bound_(bound), until_(started_ + scaled(bound))
    {
    }
    bool passed()
    {
        const auto now = std::chrono::steady_clock::now();
        if (now < until_) return false;
        until_ = std::max(until_, started_ + scaled(bound_));
        return now >= until_;
    }

private:
    std::chrono::steady_clock::time_point started_;
    std::chrono::milliseconds bound_;
    std::chrono::steady_clock::time_point until_;
};

// In milliseconds as an int, for poll() and Qt's waits.
template <typename Rep, typename Period>
int scaledMs(std::chrono::duration<Rep, Period> bound)
{
    return static_cast<int>(scaled(bound).count());
}

// Whole seconds, for messages and for bounds other programs take in seconds.
template <typename Rep, typename Period>
long long scaledSeconds(std::chrono::duration<Rep, Period> bound)
{
    return std::chrono::duration_cast<std::chrono::seconds>(scaled(bound)).count();
}

} // namespace TestSupport
