/*
 * Formats millisecond timestamps through one ICU date formatter held for the object's lifetime.
 * Both ways of constructing it end in the private constructor, which sets a time zone only when
 * one is pinned.
 */
#include "receiver/tray/ReceiverTimeFormat.h"

#include "receiver/vocabulary/ReceiverDateText.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

ReceiverTimeFormat ReceiverTimeFormat::current()
{
    const std::string locale = ReceiverDateText::shownLocale();
    // The empty zone is ignored because pinning is off, so ICU's default time zone applies.
    return ReceiverTimeFormat(locale.c_str(), false, {});
}

ReceiverTimeFormat::ReceiverTimeFormat(const std::string& locale, const std::string& timeZone)
    : ReceiverTimeFormat(locale.c_str(), true, timeZone)
{
}

ReceiverTimeFormat::ReceiverTimeFormat(const char* locale, bool pinnedZone, const std::string& timeZone)
{
    // The medium date style is the abbreviated one ("2024. 1. 5.", "Jan 5, 2024"),
    // the short time style has hours and minutes.
    format_.reset(icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kShort,
                                                          icu::Locale(locale)));
    // The formatter takes ownership of the zone. ICU treats an unknown zone name as GMT.
    if (format_ && pinnedZone)
        format_->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
}

// Defaulted here, where icu::DateFormat is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
ReceiverTimeFormat::ReceiverTimeFormat(ReceiverTimeFormat&&) noexcept = default;
ReceiverTimeFormat& ReceiverTimeFormat::operator=(ReceiverTimeFormat&&) noexcept = default;
ReceiverTimeFormat::~ReceiverTimeFormat() = default;

std::string ReceiverTimeFormat::dateTime(std::int64_t ms) const
{
    // No formatter, after a failed creation or a move, gives an empty string.
    if (!format_) return {};
    icu::UnicodeString text;
    format_->format(static_cast<UDate>(ms), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}
