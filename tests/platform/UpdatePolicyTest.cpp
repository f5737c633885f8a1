/*
 * Checks how an update policy is built from a bundle's information dictionary and how it then
 * judges a found update. The tests start from the valid dictionary of UpdateTestSupport::info()
 * and alter one entry at a time, so a refusal can be traced to that entry. Parsing of build
 * numbers and URLs is also tested directly, because fromInfo() and validate() take both as text.
 */
#include "platform/UpdatePolicy.h"

#include "UpdateTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using UpdateTestSupport::text;

TEST(UpdatePolicyTest, TakesOnlyAnExactConfiguration)
{
    const auto keys = DesktopUpdatePolicy::productKeys();
    // info() takes the first product key with at(0), so without any key the rest of the test could
    // not run.
    ASSERT_FALSE(keys.empty());
    auto good = DesktopUpdatePolicy::fromInfo(UpdateTestSupport::info("desktop"), keys);
    ASSERT_TRUE(good.has_value());
    EXPECT_EQ(good->currentBuild, 1u);
    // info() assembles this address from MOVRA_TEST_UPDATE_HOST, so the expectation holds as long
    // as that macro names the same host.
    EXPECT_EQ(good->feed, "https://updates.dev.movra.app/desktop/appcast.xml");
    // The interval is optional: leaving the key out is valid and gives no value, while a present
    // but unsuitable value, as in the cases below, refuses the whole configuration.
    EXPECT_EQ(good->checkInterval, std::nullopt);
    auto quick = UpdateTestSupport::info("desktop");
    quick["MovraUpdateCheckInterval"] = PropertyList::Value{std::int64_t{30}};
    EXPECT_EQ(DesktopUpdatePolicy::fromInfo(quick, keys)->checkInterval, 30);

    // A key of the right length that is not among the product keys, so its refusal comes from the
    // comparison with `keys` and not from decoding.
    UpdateSignature::PublicKey stranger{};
    stranger.fill(7);
    struct Case {
        std::string name;
        // Edits a fresh copy of the valid dictionary; it may replace an entry or erase it.
        std::function<void(PropertyList::Dictionary&)> change;
        bool valid;
    };
    // Types count as well as values: a build must be text, the signed-feed flag a Boolean and the
    // interval an integer. The expiration is more lenient and takes 0 as an integer or a real, but
    // not as a Boolean. Interval limits are inclusive, so 10 and 3600 pass while 9 and 3601 fail.
    // The archive prefix may use another path on the same host, but must end in a slash.
    const std::vector<Case> cases{
        {"environment prod with a dev identifier", [](auto& d) { d["MovraUpdateEnvironment"] = text("prod"); }, false},
        {"environment other", [](auto& d) { d["MovraUpdateEnvironment"] = text("test"); }, false},
        {"build with a leading zero", [](auto& d) { d["CFBundleVersion"] = text("01"); }, false},
        {"build as an integer", [](auto& d) { d["CFBundleVersion"] = PropertyList::Value{std::int64_t{1}}; }, false},
        {"feed over http", [](auto& d) { d["MovraUpdateFeedURL"] = text("http://updates.dev.movra.app/desktop/appcast.xml"); }, false},
        {"feed with a port", [](auto& d) { d["MovraUpdateFeedURL"] = text("https://updates.dev.movra.app:443/desktop/appcast.xml"); }, false},
        {"feed on a production host", [](auto& d) { d["MovraUpdateFeedURL"] = text("https://updates.movra.app/desktop/appcast.xml"); }, false},
        {"feed of another name", [](auto& d) { d["MovraUpdateFeedURL"] = text("https://updates.dev.movra.app/desktop/feed.xml"); }, false},
        {"prefix without its trailing slash", [](auto& d) { d["MovraUpdateArchivePrefix"] = text("https://updates.dev.movra.app/desktop/archives"); }, false},
        {"prefix with its trailing slash elsewhere", [](auto& d) { d["MovraUpdateArchivePrefix"] = text("https://updates.dev.movra.app/other/archives/"); }, true},
        {"prefix on another host", [](auto& d) { d["MovraUpdateArchivePrefix"] = text("https://updates.movra.app/desktop/archives/"); }, false},
        {"key of 31 bytes", [](auto& d) { d["MovraUpdatePublicEDKey"] = text("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="); }, false},
        {"key this build does not trust", [&](auto& d) { d["MovraUpdatePublicEDKey"] = text(UpdateTestSupport::base64(stranger)); }, false},
        {"signed feed as the number 1", [](auto& d) { d["MovraUpdateRequireSignedFeed"] = PropertyList::Value{std::int64_t{1}}; }, false},
        {"signed feed false", [](auto& d) { d["MovraUpdateRequireSignedFeed"] = PropertyList::Value{false}; }, false},
        {"verification missing", [](auto& d) { d.erase("MovraUpdateVerifyBeforeExtraction"); }, false},
        {"expiration as a Boolean", [](auto& d) { d["MovraUpdateSignedFeedFailureExpiration"] = PropertyList::Value{false}; }, false},
        {"expiration 1", [](auto& d) { d["MovraUpdateSignedFeedFailureExpiration"] = PropertyList::Value{std::int64_t{1}}; }, false},
        {"expiration as the real 0", [](auto& d) { d["MovraUpdateSignedFeedFailureExpiration"] = PropertyList::Value{0.0}; }, true},
        {"expiration missing", [](auto& d) { d.erase("MovraUpdateSignedFeedFailureExpiration"); }, false},
        {"check interval 10 s", [](auto& d) { d["MovraUpdateCheckInterval"] = PropertyList::Value{std::int64_t{10}}; }, true},
        {"check interval 3600 s", [](auto& d) { d["MovraUpdateCheckInterval"] = PropertyList::Value{std::int64_t{3600}}; }, true},
        {"check interval 9 s", [](auto& d) { d["MovraUpdateCheckInterval"] = PropertyList::Value{std::int64_t{9}}; }, false},
        {"check interval over an hour", [](auto& d) { d["MovraUpdateCheckInterval"] = PropertyList::Value{std::int64_t{3601}}; }, false},
        {"check interval as text", [](auto& d) { d["MovraUpdateCheckInterval"] = text("60"); }, false},
        {"check interval as a real", [](auto& d) { d["MovraUpdateCheckInterval"] = PropertyList::Value{60.0}; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so that one case's change cannot make a later one fail for the
        // wrong reason.
        auto info = UpdateTestSupport::info("desktop");
        c.change(info);
        EXPECT_EQ(DesktopUpdatePolicy::fromInfo(info, keys).has_value(), c.valid);
    }
}

TEST(UpdatePolicyTest, BuildsAndURLsFollowTheirRules)
{
    EXPECT_EQ(DesktopUpdatePolicy::build("1"), 1u);
    // The largest accepted build has 19 digits, which still fits in 64 bits, whose maximum is
    // 18446744073709551615.
    EXPECT_EQ(DesktopUpdatePolicy::build("9999999999999999999"), 9999999999999999999ull);
    // 10000000000000000000 would fit in 64 bits but has 20 digits, so the length rule refuses it;
    // 18446744073709551616 is one past the maximum. A sign, a space or a leading zero is refused
    // too, which leaves each build a single spelling.
    for (const char* bad : {"", "0", "01", "1a", " 1", "+1", "18446744073709551616", "10000000000000000000"}) {
        SCOPED_TRACE(bad);
        // 19 digits at most; a 20-digit value is refused before it could overflow.
        EXPECT_FALSE(DesktopUpdatePolicy::build(bad).has_value());
    }
    // User information, ports, queries and fragments are refused outright. Dot segments and an
    // encoded slash are refused because a server may resolve them to another path than the one a
    // prefix comparison saw.
    const std::vector<std::pair<std::string, bool>> urls{
        {"https://updates.movra.app/a/archives/b.tar.xz", true},
        {"https://user@updates.movra.app/a", false},
        {"https://user:pw@updates.movra.app/a", false},
        {"https://updates.movra.app:8443/a", false},
        {"https://updates.movra.app/a?x=1", false},
        {"https://updates.movra.app/a#f", false},
        {"https://updates.movra.app/a/../b", false},
        {"https://updates.movra.app/a/%2E%2E/b", false},
        {"https://updates.movra.app/a%2fb", false},
        {"http://updates.movra.app/a", false},
        {"https://updates movra.app/a", false},
    };
    for (const auto& [url, valid] : urls) {
        SCOPED_TRACE(url);
        EXPECT_EQ(DesktopUpdatePolicy::validURL(url), valid);
    }
}

TEST(UpdatePolicyTest, AFoundUpdateMustBeNewerAndLieUnderThePrefix)
{
    // The policy carries build 1, the number the candidates below are compared with.
    auto policy = DesktopUpdatePolicy::fromInfo(UpdateTestSupport::info("desktop"), DesktopUpdatePolicy::productKeys());
    ASSERT_TRUE(policy.has_value());
    const std::string prefix = "https://updates.dev.movra.app/desktop/archives/";
    // Build 2 passes because it is greater than 1; build 1 is refused, so equal is not newer. The
    // URL needs at least one character after the prefix, which is why "x" passes and the bare
    // prefix does not. "archivesX" fails because the prefix includes its final slash. Both the
    // plain and the encoded climbing paths start with the prefix and still have to be refused.
    const std::vector<std::tuple<std::string, std::string, bool>> cases{
        {"2", prefix + "Movra-2.tar.xz", true},
        {"2", prefix + "x", true},
        {"1", prefix + "Movra-1.tar.xz", false},
        {"0", prefix + "Movra-0.tar.xz", false},
        {"2", prefix, false},
        {"2", "https://updates.dev.movra.app/desktop/archivesX/Movra-2.tar.xz", false},
        {"2", "https://updates.movra.app/desktop/archives/Movra-2.tar.xz", false},
        {"2", prefix + "%2e%2e/Movra-2.tar.xz", false},
        {"2", prefix + "../Movra-2.tar.xz", false},
    };
    for (const auto& [build, url, valid] : cases) {
        SCOPED_TRACE(build + " " + url);
        EXPECT_EQ(policy->validate(build, url).has_value(), valid);
    }
}

} // namespace
