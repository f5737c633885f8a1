#pragma once

// The back-off of the receiver service child: doubling from 1 second to 300,
// reset by a run that stayed ready for a minute.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

struct ReceiverServiceRestartPolicy {
    struct Restart {
        double delaySeconds = 0;
        bool operator==(const Restart&) const = default;
    };
    struct Leave {
        bool operator==(const Leave&) const = default;
    };
    struct Stay {
        bool operator==(const Stay&) const = default;
    };
    using Outcome = std::variant<Restart, Leave, Stay>;

    static constexpr double initialDelay = 1;
    static constexpr double maximumDelay = 300;
    static constexpr std::int64_t steadyReadyMs = 60000;
    static constexpr std::string_view restartingNote = "자동으로 다시 시작하는 중입니다.";

    std::int64_t attempts = 0;
    std::optional<std::int64_t> readyAtMs;

    // Keeps the first readiness of a run.
    void ready(std::int64_t nowMs);
    Outcome ended(bool lockLossExit, bool stopping, std::int64_t nowMs);
};
