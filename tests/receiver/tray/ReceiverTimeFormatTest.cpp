#include "receiver/tray/ReceiverTimeFormat.h"

#include <gtest/gtest.h>

namespace {

// 2024-01-05 06:44:00 UTC, 15:44 in Seoul.
constexpr std::int64_t instant = 1704437040000;
constexpr std::int64_t second = 1000, minute = 60 * second, hour = 60 * minute, day = 24 * hour;

TEST(ReceiverTimeFormat, AbsoluteTimesFollowThePinnedLocaleAndZone)
{
    const ReceiverTimeFormat seoul("ko_KR", "Asia/Seoul");
    EXPECT_EQ(seoul.dateTime(instant), "2024. 1. 5. 오후 3:44");
    EXPECT_EQ(seoul.dateTime(instant + 7 * second, ReceiverTimeFormat::TimeStyle::standard), "2024. 1. 5. 오후 3:44:07");
    // The same instant is still the morning of the 5th in UTC, and in English there.
    const ReceiverTimeFormat utc("en_US", "UTC");
    const std::string english = utc.dateTime(instant);
    EXPECT_EQ(english.rfind("Jan 5, 2024", 0), 0u) << english;
    EXPECT_NE(english.find("6:44"), std::string::npos) << english;
}

TEST(ReceiverTimeFormat, RelativeTimesUseTheLargestUnitInKorean)
{
    // The person's locale does not change relative times.
    const ReceiverTimeFormat format("en_US", "Asia/Seoul");
    struct Case {
        std::int64_t offset;
        const char* expected;
    };
    const Case cases[] = {
        {-59 * second, "59초 전"},   {-minute, "1분 전"},     {-(hour - second), "59분 전"},
        {-hour, "1시간 전"},         {-day, "1일 전"},        {-6 * day, "6일 전"},
        {-7 * day, "1주 전"},        {-40 * day, "1개월 전"}, {-400 * day, "1년 전"},
        {90 * second, "1분 후"},     {2 * day, "2일 후"},     {0, "0초 후"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        EXPECT_EQ(format.relative(instant + c.offset, instant), c.expected);
    }
}

TEST(ReceiverTimeFormat, UnknownTimeZoneStillFormats)
{
    const ReceiverTimeFormat format("ko_KR", "Nowhere/Atlantis");
    EXPECT_FALSE(format.dateTime(instant).empty());
}

} // namespace
