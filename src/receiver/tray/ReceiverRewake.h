#pragma once

// The tray's wake-again action on a host's chat: its result line.

#include "receiver/tray/ReceiverTrayActionResult.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace ReceiverRewake {

struct Result {
    std::string line;
    std::string help;
    // Milliseconds since 1970.
    std::int64_t at = 0;

    bool operator==(const Result&) const = default;
};

// Seconds a wake-again request may wait for its answer.
inline constexpr double answerWithin = 20;

inline constexpr std::string_view title = "다시 깨우기";
inline constexpr std::string_view busyTitle = "깨우는 중…";
// Milliseconds a result stays on show.
inline constexpr std::int64_t shownFor = 8'000;

Result result(const ReceiverTrayActionResult::Reply& reply, std::int64_t at);
// `seconds` is the answer window that passed.
Result noAnswer(std::int64_t at, double seconds = answerWithin);
Result busyResult(std::int64_t at);
std::string note(ReceiverConnectionWizard::Host host);

// Less than 8 seconds after `at`, and every result dated ahead of `now`.
bool shown(const Result& result, std::int64_t now);
std::map<ReceiverConnectionWizard::Host, Result> shown(const std::map<ReceiverConnectionWizard::Host, Result>& results,
                                                       std::int64_t now);

} // namespace ReceiverRewake
