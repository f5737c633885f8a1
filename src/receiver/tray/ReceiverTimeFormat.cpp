#include "receiver/tray/ReceiverTimeFormat.h"

#include <unicode/calendar.h>
#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/reldatefmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <utility>

namespace {

// Relative times are Korean whatever the person's locale is.
const icu::Locale& relativeLocale()
{
    static const icu::Locale locale("ko", "KR");
    return locale;
}

std::string utf8(const icu::UnicodeString& text)
{
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::unique_ptr<icu::DateFormat> dateFormat(icu::DateFormat::EStyle timeStyle, const icu::Locale& locale,
                                            const icu::TimeZone& zone)
{
    // The medium date style is the abbreviated one: "2024. 1. 5.", "Jan 5, 2024".
    std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, timeStyle, locale));
    if (format) format->setTimeZone(zone);
    return format;
}

} // namespace

ReceiverTimeFormat ReceiverTimeFormat::current()
{
    return ReceiverTimeFormat(std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault()),
                              icu::Locale::getDefault().getName());
}

ReceiverTimeFormat::ReceiverTimeFormat(const std::string& locale, const std::string& timeZone)
    : ReceiverTimeFormat(std::unique_ptr<icu::TimeZone>(
                             icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone))),
                         locale.c_str())
{
}

ReceiverTimeFormat::ReceiverTimeFormat(std::unique_ptr<icu::TimeZone> zone, const char* locale)
    : zone_(std::move(zone))
{
    if (!zone_) zone_.reset(icu::TimeZone::getGMT()->clone());
    const icu::Locale personLocale(locale);
    shortened_ = dateFormat(icu::DateFormat::kShort, personLocale, *zone_);
    standard_ = dateFormat(icu::DateFormat::kMedium, personLocale, *zone_);
    UErrorCode status = U_ZERO_ERROR;
    auto relative = std::make_unique<icu::RelativeDateTimeFormatter>(
        relativeLocale(), nullptr, UDAT_STYLE_LONG, UDISPCTX_CAPITALIZATION_NONE, status);
    if (U_SUCCESS(status)) relative_ = std::move(relative);
}

ReceiverTimeFormat::ReceiverTimeFormat(ReceiverTimeFormat&&) noexcept = default;
ReceiverTimeFormat& ReceiverTimeFormat::operator=(ReceiverTimeFormat&&) noexcept = default;
ReceiverTimeFormat::~ReceiverTimeFormat() = default;

std::string ReceiverTimeFormat::dateTime(std::int64_t ms, TimeStyle style) const
{
    const auto& format = style == TimeStyle::shortened ? shortened_ : standard_;
    if (!format) return {};
    icu::UnicodeString out;
    format->format(static_cast<UDate>(ms), out);
    return utf8(out);
}

std::string ReceiverTimeFormat::relative(std::int64_t ms, std::int64_t nowMs) const
{
    if (!relative_) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(
        icu::Calendar::createInstance(zone_->clone(), relativeLocale(), status));
    if (U_FAILURE(status) || !calendar) return {};
    calendar->setTime(static_cast<UDate>(nowMs), status);

    // Like the platform's relative formatter: the largest calendar unit whose
    // difference is not zero, counted from now towards the date.
    struct Unit {
        UCalendarDateFields field;
        URelativeDateTimeUnit unit;
    };
    static constexpr std::array<Unit, 7> units{{
        {UCAL_YEAR, UDAT_REL_UNIT_YEAR},
        {UCAL_MONTH, UDAT_REL_UNIT_MONTH},
        {UCAL_WEEK_OF_YEAR, UDAT_REL_UNIT_WEEK},
        {UCAL_DATE, UDAT_REL_UNIT_DAY},
        {UCAL_HOUR_OF_DAY, UDAT_REL_UNIT_HOUR},
        {UCAL_MINUTE, UDAT_REL_UNIT_MINUTE},
        {UCAL_SECOND, UDAT_REL_UNIT_SECOND},
    }};
    const auto target = static_cast<UDate>(ms);
    std::int32_t offset = 0;
    URelativeDateTimeUnit unit = UDAT_REL_UNIT_SECOND;
    for (const Unit& candidate : units) {
        // Each call moves the calendar on by the whole units it counted.
        std::int32_t difference = calendar->fieldDifference(target, candidate.field, status);
        if (U_FAILURE(status)) return {};
        if (difference != 0) {
            offset = difference;
            unit = candidate.unit;
            break;
        }
    }
    icu::UnicodeString out;
    relative_->formatNumeric(static_cast<double>(offset), unit, out, status);
    if (U_FAILURE(status)) return {};
    return utf8(out);
}
