/*
 * Checks the rules of an update offer on values in memory, without touching a file: the version
 * format, decoding and encoding of the JSON, the texts shown, and the step taken after a feed
 * read. An offer passes from bytes through decode, which drops it unless its build is newer than
 * the current one, and then title and announceStep apply the newer-build and plain-version checks
 * again to the offer they are given. The larger tests are tables in which a row differs from an
 * accepted one in a single detail.
 */
#include "handshakes/DesktopUpdateOffer.h"

#include <gtest/gtest.h>

#include <string>

using namespace DesktopUpdateOffer;

TEST(DesktopUpdateOffer, PlainVersionsAreThreeRunsOfOneToSixDigits)
{
    // Leading zeros are allowed, as in "1.02.3", and six digits are still within the limit; the
    // seven in "1.2.1234567" are not.
    for (const char* version : {"2.4.0", "1.02.3", "123456.0.999999"}) {
        SCOPED_TRACE(version);
        EXPECT_TRUE(plainVersion(version));
    }
    for (const char* version : {"1.2", "1.2.3.4", "1..3", "1.2.3 ", "1.2.1234567", "", "1.2.a", ".1.2", "1.2.3."}) {
        SCOPED_TRACE(version);
        EXPECT_FALSE(plainVersion(version));
    }
}

TEST(DesktopUpdateOffer, FileIsReadByItsExactRules)
{
    struct Case {
        std::string bytes;
        // The build to compare with; without one, decode skips the comparison and accepts any
        // valid build.
        std::optional<std::uint64_t> current;
        std::optional<Offer> offer;
    };
    const Offer optional{.version = "2.4.0", .build = 412, .required = false};
    const Offer required{.version = "2.4.0", .build = 412, .required = true};
    const std::string valid = R"({"version":"2.4.0","build":"412"})";
    // The build must be strictly newer: 412 passes against 411 but not against 412. It is a string
    // of one to nine digits whose value is not zero, so "007" becomes 7 and passes against 6. The
    // bad builds come without a current build, so the comparison cannot be what refuses them. An
    // unknown key, or a "required" that is anything but the string "1", drops the whole offer.
    const Case cases[] = {
        {valid, 411, optional},
        {valid, 412, std::nullopt},
        {valid, std::nullopt, optional},
        {R"({"version":"2.4.0","build":"412","required":"1"})", 411, required},
        {R"({"version":"2.4.0","build":"412","required":"true"})", 411, std::nullopt},
        {R"({"version":"2.4.0","build":"412","required":"0"})", 411, std::nullopt},
        {R"({"version":"2.4.0","build":"412","required":1})", 411, std::nullopt},
        {R"({"version":"2.4.0","build":"412","note":"x"})", 411, std::nullopt},
        {R"({"version":"2.4.0"})", 411, std::nullopt},
        {R"({"version":"2.4.0","build":412})", 411, std::nullopt},
        {R"({"version":"2.4.0","build":"0"})", std::nullopt, std::nullopt},
        {R"({"version":"2.4.0","build":"1234567890"})", std::nullopt, std::nullopt},
        {R"({"version":"2.4.0","build":"41a"})", std::nullopt, std::nullopt},
        {R"({"version":"2.4.0","build":""})", std::nullopt, std::nullopt},
        {R"({"version":"2.4.0","build":"007"})", 6, Offer{.version = "2.4.0", .build = 7}},
        {R"({"version":"2.4.0","build":"999999999"})", 0, Offer{.version = "2.4.0", .build = 999999999}},
        {R"({"version":"2.4","build":"412"})", 411, std::nullopt},
        {R"(["2.4.0","412"])", 411, std::nullopt},
        {valid + std::string(DesktopUpdateOffer::maxFileBytes - valid.size(), ' '), 411, optional},
        {valid + std::string(DesktopUpdateOffer::maxFileBytes + 1 - valid.size(), ' '), 411, std::nullopt},
    };
    for (const auto& c : cases) {
        // Cut to 80 characters, because the padded rows would otherwise fill the failure message
        // with spaces.
        SCOPED_TRACE(c.bytes.substr(0, 80));
        EXPECT_EQ(decode(c.bytes, c.current), c.offer);
    }
    EXPECT_EQ(decode(std::nullopt, 1), std::nullopt);
}

TEST(DesktopUpdateOffer, WrittenFileReadsBack)
{
    const Offer required{.version = "2.4.0", .build = 412, .required = true};
    // The keys come out in alphabetical order and the build as a string, the form decode insists
    // on. An optional offer leaves "required" out altogether, since decode refuses "0".
    EXPECT_EQ(encode(required), R"({"build":"412","required":"1","version":"2.4.0"})");
    EXPECT_EQ(encode(Offer{.version = "2.4.0", .build = 412}), R"({"build":"412","version":"2.4.0"})");
    EXPECT_EQ(decode(encode(required), 411), required);
}

TEST(DesktopUpdateOffer, TitleNamesANewerPlainOffer)
{
    const Offer offer{.version = "2.4.0", .build = 412};
    EXPECT_EQ(title(offer, 411), "2.4.0 새 판 있음 — 지금 재시작해 설치");
    EXPECT_EQ(title(Offer{.version = "2.4.0", .build = 412, .required = true}, 0), "2.4.0 업데이트 필요 — 지금 재시작해 설치");
    EXPECT_EQ(title(offer, 412), std::nullopt);
    // Build 412 is newer than 0, so only the two-part version can withhold the title.
    EXPECT_EQ(title(Offer{.version = "2.4", .build = 412}, 0), std::nullopt);
    EXPECT_EQ(title(std::nullopt, 0), std::nullopt);
}

TEST(DesktopUpdateOffer, AnnounceStepAfterEachFeedRead)
{
    const Offer offer{.version = "2.4.0", .build = 412};
    const Offer required{.version = "2.4.0", .build = 412, .required = true};
    struct Case {
        const char* name;
        std::optional<Offer> offer;
        std::optional<std::uint64_t> announced;
        std::uint64_t current;
        FeedRead read;
        AnnounceStep step;
    };
    // An offer that is missing, not newer or not plain leads to nothing. On an hourly read a
    // required offer is announced even if build 412 was announced before, while an optional one
    // gets its sheet only when newer than the announced build: 412 after 411, but not after 412. A
    // person's check or an install only records the offer.
    const Case cases[] = {
        {"no offer", std::nullopt, std::nullopt, 411, FeedRead::hourly, AnnounceStep::nothing},
        {"not newer", offer, std::nullopt, 412, FeedRead::hourly, AnnounceStep::nothing},
        {"version not plain", Offer{.version = "2.4", .build = 412}, std::nullopt, 411, FeedRead::hourly,
         AnnounceStep::nothing},
        {"required hourly, announced before", required, 412, 411, FeedRead::hourly, AnnounceStep::required},
        {"required on a person's check", required, std::nullopt, 411, FeedRead::personCheck, AnnounceStep::record},
        {"optional already announced", offer, 412, 411, FeedRead::hourly, AnnounceStep::nothing},
        {"optional newer than announced", offer, 411, 411, FeedRead::hourly, AnnounceStep::sheet},
        {"optional new on a person's check", offer, std::nullopt, 411, FeedRead::personCheck, AnnounceStep::record},
        {"optional new before installing", offer, std::nullopt, 411, FeedRead::install, AnnounceStep::record},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(announceStep(c.offer, c.announced, c.current, c.read), c.step);
    }
}

TEST(DesktopUpdateOffer, AnnouncementsAndTheRecordingRefusal)
{
    const Offer offer{.version = "2.4.0", .build = 412};
    EXPECT_EQ(announcement(offer).title, "모브라 2.4.0 새 판이 있습니다");
    EXPECT_EQ(announcement(offer).later, "나중에");
    EXPECT_EQ(requiredAnnouncement(offer).title, "모브라 2.4.0 업데이트가 필요합니다");
    EXPECT_EQ(requiredAnnouncement(offer).install, "지금 업데이트");
    // An empty label stands for no way to postpone a required update.
    EXPECT_TRUE(requiredAnnouncement(offer).later.empty());
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(start(true), (Start{.update = false, .title = "녹음 중에는 업데이트할 수 없습니다",
                                  .detail = "녹음이 끝난 뒤에 다시 눌러 주세요."}));
    EXPECT_TRUE(start(false).update);
}
