#pragma once

// Dates and relative times as the person reads them. The locale and time zone
// are fixed at construction, so a test can pin both; `current()` takes the
// person's own from the environment.

#include <unicode/uversion.h>

#include <cstdint>
#include <memory>
#include <string>

U_NAMESPACE_BEGIN
class DateFormat;
class RelativeDateTimeFormatter;
class TimeZone;
U_NAMESPACE_END

class ReceiverTimeFormat final {
public:
    enum class TimeStyle { shortened, standard };

    // The person's locale and time zone as the process environment gives them.
    static ReceiverTimeFormat current();
    // A pinned locale ("ko_KR") and time zone ("Asia/Seoul", "UTC").
    ReceiverTimeFormat(const std::string& locale, const std::string& timeZone);

    ReceiverTimeFormat(ReceiverTimeFormat&&) noexcept;
    ReceiverTimeFormat& operator=(ReceiverTimeFormat&&) noexcept;
    ~ReceiverTimeFormat();

    // The abbreviated date with the shortened (hours, minutes) or standard
    // (with seconds) time of a millisecond value since 1970.
    std::string dateTime(std::int64_t ms, TimeStyle style = TimeStyle::shortened) const;
    // "5분 전", "3일 후": the largest calendar unit between `nowMs` and `ms`,
    // always in Korean with full unit names and numbers.
    std::string relative(std::int64_t ms, std::int64_t nowMs) const;

private:
    ReceiverTimeFormat(std::unique_ptr<icu::TimeZone> zone, const char* locale);

    std::unique_ptr<icu::TimeZone> zone_;
    std::unique_ptr<icu::DateFormat> shortened_;
    std::unique_ptr<icu::DateFormat> standard_;
    std::unique_ptr<icu::RelativeDateTimeFormatter> relative_;
};
