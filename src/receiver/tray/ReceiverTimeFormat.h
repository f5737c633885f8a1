#pragma once

// Times of the tray's inbox checks as the person reads them: the abbreviated
// date with hours and minutes. The locale and time zone are fixed at
// construction, so a test can pin both; `current()` takes the person's own
// (ReceiverDateText::shownLocale).

#include <unicode/uversion.h>

#include <cstdint>
#include <memory>
#include <string>

U_NAMESPACE_BEGIN
class DateFormat;
U_NAMESPACE_END

class ReceiverTimeFormat final {
public:
    // The locale of the windows and the person's time zone.
    static ReceiverTimeFormat current();
    // A pinned locale ("ko_KR") and time zone ("Asia/Seoul", "UTC").
    ReceiverTimeFormat(const std::string& locale, const std::string& timeZone);

    ReceiverTimeFormat(ReceiverTimeFormat&&) noexcept;
    ReceiverTimeFormat& operator=(ReceiverTimeFormat&&) noexcept;
    ~ReceiverTimeFormat();

    // "2024. 1. 5. 오후 3:44" for a millisecond value since 1970.
    std::string dateTime(std::int64_t ms) const;

private:
    ReceiverTimeFormat(const char* locale, bool pinnedZone, const std::string& timeZone);

    std::unique_ptr<icu::DateFormat> format_;
};
