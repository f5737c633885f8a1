#pragma once

// Dates and times as the connection lists show them, formatted with ICU.
// An empty locale or time zone means the process's current one.

#include <cstdint>
#include <string>

namespace ReceiverDateText {

struct Format {
    std::string locale{};
    std::string timeZone{};
};

// Abbreviated date and standard time (hours, minutes, seconds), e.g. "Jan 5, 2026, 3:04:05 PM".
std::string abbreviatedDateTime(std::int64_t ms, const Format& format = {});
// Standard time only.
std::string standardTime(std::int64_t ms, const Format& format = {});
// True when both instants fall on the same calendar day.
bool sameDay(std::int64_t aMs, std::int64_t bMs, const Format& format = {});
// "5분 전", "3일 후": Korean, full unit names, numeric, in the largest unit that fits.
std::string relativeKorean(std::int64_t ms, std::int64_t nowMs);

} // namespace ReceiverDateText
