/*
 * Turns millisecond timestamps into text through ICU and tells whether two of them fall on one
 * calendar day. The absolute forms and the day test take locale and zone from a Format, whose
 * empty fields fall back to the environment's locale and ICU's default zone; the relative form is
 * fixed to Korean. Each call builds its own ICU objects, and a failure ICU reports comes back as
 * empty text or as false.
 */
#include "receiver/vocabulary/ReceiverDateText.h"

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace ReceiverDateText {

namespace {

icu::Locale localeOf(const Format& format)
{
    // The string returned by shownLocale lives until the end of this full expression, long enough
    // for the Locale to copy the name.
    return icu::Locale(format.locale.empty() ? shownLocale().c_str() : format.locale.c_str());
}

std::unique_ptr<icu::TimeZone> zoneOf(const Format& format)
{
    if (format.timeZone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
    // ICU answers an unknown id with a zone that behaves like GMT rather than with null.
    return std::unique_ptr<icu::TimeZone>(
        icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(format.timeZone)));
}

std::string formatted(std::int64_t ms, const Format& format, const char* skeleton)
{
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale = localeOf(format);
    std::unique_ptr<icu::DateTimePatternGenerator> generator(
        icu::DateTimePatternGenerator::createInstance(locale, status));
    if (U_FAILURE(status)) return {};
    // The skeleton only names the wanted fields; the generator picks their order and punctuation
    // for the locale.
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_FAILURE(status)) return {};
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status)) return {};
    // The formatter takes ownership of the zone, hence the release.
    formatter.adoptTimeZone(zoneOf(format).release());
    icu::UnicodeString text;
    formatter.format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace

std::string shownLocale()
{
    const auto variable = [](const char* name) {
        // Makes an unset variable look like an empty one, since both are passed over in the same
        // way.
        const char* value = std::getenv(name);
        return std::string_view(value != nullptr ? value : "");
    };
    return shownLocale(variable("LC_ALL"), variable("LC_TIME"), variable("LANG"));
}

std::string shownLocale(std::string_view lcAll, std::string_view lcTime, std::string_view lang)
{
    // The C library's order: the first one set and not empty decides.
    std::string_view name = !lcAll.empty() ? lcAll : !lcTime.empty() ? lcTime : lang;
    // "ko_KR.UTF-8", "sr_RS@latin": the language and the region are what dates need.
    name = name.substr(0, name.find_first_of(".@"));
    // A language of two or three letters, and a region of two letters or three
    // digits; anything else (C, POSIX, nothing) the C library reads as C.
    const auto letters = [](std::string_view part) {
        // An empty part passes this test, so the length checks below are what refuse it.
        return std::ranges::all_of(part, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
    };
    const auto digits = [](std::string_view part) {
        return std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; });
    };
    // "ko_KR.UTF-8" arrives here as "ko_KR" and splits into "ko" and "KR"; "es_419" passes by the
    // three-digit rule, and "en" alone passes without a region. "en_" fails because its region is
    // empty.
    const auto split = name.find('_');
    const std::string_view language = name.substr(0, split);
    const std::string_view region = split == std::string_view::npos ? std::string_view() : name.substr(split + 1);
    const bool named = language.size() >= 2 && language.size() <= 3 && letters(language)
                       && (split == std::string_view::npos || (region.size() == 2 && letters(region))
                           || (region.size() == 3 && digits(region)));
    // The fallback does not go back to the other variables: with LC_ALL set to "C" and LANG to
    // "en_US", the answer is still ko_KR.
    return named ? std::string(name) : std::string("ko_KR");
}

std::string abbreviatedDateTime(std::int64_t ms, const Format& format)
{
    // The j stands for the hour in the cycle the locale prefers, so the same skeleton gives a
    // 12-hour or a 24-hour clock.
    return formatted(ms, format, "yMMMdjmmss");
}

std::string standardTime(std::int64_t ms, const Format& format)
{
    return formatted(ms, format, "jmmss");
}

bool sameDay(std::int64_t aMs, std::int64_t bMs, const Format& format)
{
    UErrorCode status = U_ZERO_ERROR;
    // The calendar adopts the zone. It is what decides where a day ends, so two times a minute
    // apart can fall on different days.
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zoneOf(format).release(),
                                                                          localeOf(format), status));
    if (U_FAILURE(status)) return false;
    auto day = [&](std::int64_t ms) {
        calendar->setTime(static_cast<UDate>(ms), status);
        // The day number alone repeats every year, so the era and the year are compared with it.
        return std::array<std::int32_t, 3>{calendar->get(UCAL_ERA, status), calendar->get(UCAL_EXTENDED_YEAR, status),
                                           calendar->get(UCAL_DAY_OF_YEAR, status)};
    };
    const auto a = day(aMs);
    const auto b = day(bMs);
    // ICU calls do nothing once status holds a failure, so one check at the end covers both days.
    return U_SUCCESS(status) && a == b;
}

std::string relativeKorean(std::int64_t ms, std::int64_t nowMs)
{
    struct Unit {
        std::int64_t seconds;
        URelativeDateTimeUnit unit;
    };
    // Largest unit first; months and years by their average length.
    constexpr Unit units[] = {
        {365 * 86400, UDAT_REL_UNIT_YEAR}, {30 * 86400, UDAT_REL_UNIT_MONTH}, {7 * 86400, UDAT_REL_UNIT_WEEK},
        {86400, UDAT_REL_UNIT_DAY},        {3600, UDAT_REL_UNIT_HOUR},        {60, UDAT_REL_UNIT_MINUTE},
    };
    // Negative for the past. Division drops the fraction toward zero, so 1999 ms in either
    // direction counts as one second.
    const std::int64_t seconds = (ms - nowMs) / 1000;
    std::int64_t amount = seconds;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit& candidate : units) {
        // The first unit that fits wins, which is why the table must run from largest to smallest.
        // For -7200 seconds that is the hour, and -7200 / 3600 gives -2; 25 days is short of a
        // month and becomes 3 weeks. Below 60 nothing fits and the amount stays in seconds.
        if (std::llabs(seconds) >= candidate.seconds) {
            amount = seconds / candidate.seconds;
            unit = candidate.unit;
            break;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    icu::RelativeDateTimeFormatter formatter(icu::Locale("ko_KR"), nullptr, UDAT_STYLE_LONG,
                                             UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_FAILURE(status)) return {};
    icu::UnicodeString text;
    // The numeric form keeps the number in the phrase, where ICU's other form may choose a word
    // such as "yesterday". The sign of the amount selects past or future.
    formatter.formatNumeric(static_cast<double>(amount), unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace ReceiverDateText
