#include "receiver/vocabulary/ReceiverDateText.h"

#include <unicode/calendar.h>
#include <unicode/dtptngen.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <string_view>

namespace ReceiverDateText {

namespace {

icu::Locale localeOf(const Format& format)
{
    return icu::Locale(format.locale.empty() ? shownLocale().c_str() : format.locale.c_str());
}

std::unique_ptr<icu::TimeZone> zoneOf(const Format& format)
{
    if (format.timeZone.empty()) return std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault());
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
    const icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(skeleton), status);
    if (U_FAILURE(status)) return {};
    icu::SimpleDateFormat formatter(pattern, locale, status);
    if (U_FAILURE(status)) return {};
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
    const icu::Locale& process = icu::Locale::getDefault();
    // ICU reads C and POSIX as en_US_POSIX, and an unset locale the same.
    const std::string_view variant = process.getVariant();
    if (process.isBogus() || variant == "POSIX" || std::string_view(process.getLanguage()).empty()) return "ko_KR";
    return process.getName();
}

std::string abbreviatedDateTime(std::int64_t ms, const Format& format)
{
    return formatted(ms, format, "yMMMdjmmss");
}

std::string standardTime(std::int64_t ms, const Format& format)
{
    return formatted(ms, format, "jmmss");
}

bool sameDay(std::int64_t aMs, std::int64_t bMs, const Format& format)
{
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zoneOf(format).release(),
                                                                          localeOf(format), status));
    if (U_FAILURE(status)) return false;
    auto day = [&](std::int64_t ms) {
        calendar->setTime(static_cast<UDate>(ms), status);
        return std::array<std::int32_t, 3>{calendar->get(UCAL_ERA, status), calendar->get(UCAL_EXTENDED_YEAR, status),
                                           calendar->get(UCAL_DAY_OF_YEAR, status)};
    };
    const auto a = day(aMs);
    const auto b = day(bMs);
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
    const std::int64_t seconds = (ms - nowMs) / 1000;
    std::int64_t amount = seconds;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit& candidate : units) {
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
    formatter.formatNumeric(static_cast<double>(amount), unit, text, status);
    if (U_FAILURE(status)) return {};
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace ReceiverDateText
