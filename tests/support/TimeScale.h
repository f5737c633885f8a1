#pragma once

// The factor by which a test's bound on a failing wait is stretched where the
// run is sanitized or the machine is loaded: MOVRA_TEST_TIME_SCALE, which
// CTest sets for every test it starts (tests/support/time-scale.sh chooses
// it); 1 for a program run by hand without it. A passing test waits no
// longer for it.

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace TestSupport {

inline int timeScale()
{
    static const int scale = [] {
        const char* text = std::getenv("MOVRA_TEST_TIME_SCALE");
        if (text == nullptr) return 1;
        const std::string_view value(text);
        int parsed = 0;
        const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
        return error == std::errc() && end == value.data() + value.size() && parsed >= 1 && parsed <= 100 ? parsed : 1;
    }();
    return scale;
}

// `bound` stretched by the run's factor.
template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(bound) * timeScale();
}

// Whole seconds, for messages and for bounds other programs take in seconds.
template <typename Rep, typename Period>
long long scaledSeconds(std::chrono::duration<Rep, Period> bound)
{
    return std::chrono::duration_cast<std::chrono::seconds>(scaled(bound)).count();
}

} // namespace TestSupport
