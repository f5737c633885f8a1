#pragma once

// Dates and times as the windows show them, formatted with ICU. An empty
// locale means the locale of the windows (`shownLocale`), an empty time zone
// the process's current one.

#include <cstdint>
#include <string>
#include <string_view>

namespace ReceiverDateText {

struct Format {
    std::string locale{};
    std::string timeZone{};
};

// The locale dates are shown in: the person's, from the process's LC_ALL,
// LC_TIME or LANG, or where that names none (C, POSIX, unset, not a locale's
// name) Korean, the language of every shown text, so that a date never reads
// in another language than the window around it. Read from the environment,
// not ICU's default locale: the web engine resets that once a page loads.
std::string shownLocale();
// The same for given values of LC_ALL, LC_TIME and LANG (empty: unset).
std::string shownLocale(std::string_view lcAll, std::string_view lcTime, std::string_view lang);

// Abbreviated date and standard time (hours, minutes, seconds), e.g. "Jan 5, 2026, 3:04:05 PM".
std::string abbreviatedDateTime(std::int64_t ms, const Format& format = {});
// Standard time only.
std::string standardTime(std::int64_t ms, const Format& format = {});
// True when both instants fall on the same calendar day.
bool sameDay(std::int64_t aMs, std::int64_t bMs, const Format& format = {});
// "5분 전", "3일 후": Korean, full unit names, numeric, in the largest unit that fits.
std::string relativeKorean(std::int64_t ms, std::int64_t nowMs);

} // namespace ReceiverDateText
