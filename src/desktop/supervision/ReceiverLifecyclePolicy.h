#pragma once

// When the desktop app may open the receiver on its own, and how long it
// waits before opening it again after it ended.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>

struct ReceiverLifecyclePolicy {
    std::optional<std::int32_t> pid;
    bool stopped = false;     // the person stopped that receiver
    bool endReported = false; // its end was already handled

    bool canOpen(bool userInitiated) const { return userInitiated || !stopped; }
    void observed(std::int32_t newPid);
    bool ended(std::int32_t endedPid);
    void terminated(std::int32_t endedPid);
    bool resumeAfterUpdate(std::int32_t receiverPid);
    // After an abandoned update whose receiver was told to exit: whether to
    // open it again. A receiver other than the followed one is opened too,
    // unless the person stopped the followed one; nothing else would ever
    // open it again.
    bool reopenAfterUpdate(std::int32_t receiverPid);
    bool operator==(const ReceiverLifecyclePolicy&) const = default;
};

struct ReceiverReopenRetry {
    static constexpr std::array<std::chrono::seconds, 6> delays{std::chrono::seconds(3),   std::chrono::seconds(10),
                                                                 std::chrono::seconds(30),  std::chrono::seconds(60),
                                                                 std::chrono::seconds(120), std::chrono::seconds(300)};
    // A run at least this long starts the delays again.
    std::chrono::seconds steady{60};
    std::size_t step = 0;

    std::chrono::seconds next(std::optional<std::chrono::duration<double>> ranFor);
};
