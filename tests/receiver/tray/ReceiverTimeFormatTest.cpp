#include "receiver/tray/ReceiverTimeFormat.h"

#include <gtest/gtest.h>

namespace {

// 2024-01-05 06:44:00 UTC, 15:44 in Seoul.
constexpr std::int64_t instant = 1704437040000;

TEST(ReceiverTimeFormat, FollowsThePinnedLocaleAndZone)
{
    EXPECT_EQ(ReceiverTimeFormat("ko_KR", "Asia/Seoul").dateTime(instant), "2024. 1. 5. 오후 3:44");
    // Seconds are left out.
    EXPECT_EQ(ReceiverTimeFormat("ko_KR", "Asia/Seoul").dateTime(instant + 59999), "2024. 1. 5. 오후 3:44");
    // The same instant is still the morning of the 5th in UTC, and in English there.
    const std::string english = ReceiverTimeFormat("en_US", "UTC").dateTime(instant);
    EXPECT_EQ(english.rfind("Jan 5, 2024", 0), 0u) << english;
    EXPECT_NE(english.find("6:44"), std::string::npos) << english;
}

TEST(ReceiverTimeFormat, UnknownTimeZoneStillFormats)
{
    EXPECT_FALSE(ReceiverTimeFormat("ko_KR", "Nowhere/Atlantis").dateTime(instant).empty());
    EXPECT_FALSE(ReceiverTimeFormat::current().dateTime(instant).empty());
}

} // namespace
