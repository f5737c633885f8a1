/*
 * Checks how a guide object in JSON turns into a link with a Korean reason and a short label, and
 * which web address that link opens. Table tests hand link() one guide at a time and compare the
 * whole optional Link, so a refused guide shows as nullopt and not as a link with empty texts. The
 * later tests tie the page addresses to the docs hosts from ReceiverWizardSettings and try
 * isWebURL on well-formed and malformed addresses.
 */
#include "receiver/wizard/ReceiverOfficialGuide.h"
#include "receiver/wizard/ReceiverWizardSettings.h"

#include <gtest/gtest.h>

using Json = nlohmann::json;
using ReceiverConnectionWizard::Host;
using ReceiverOfficialGuide::Link;

TEST(OfficialGuideLink, AttemptsCountOnlyAsAWholeNumberFromOneToNinetyNine)
{
    struct Case { Json attempts; std::string reason; std::string shortText; };
    const std::string plainReason = "Claude Code 자동 업데이트를 마치지 못했습니다.";
    const std::string plainShort = "Claude Code 자동 업데이트 실패";
    // 1 and 99 are the accepted ends, 0 and 100 lie just outside. 4.0 counts as whole and prints
    // as 4, while 3.5, true and the string "3" do not count. A refused number costs only the count
    // in the texts: the link is still made.
    const Case cases[] = {
        {3, "Claude Code 자동 업데이트를 3번 시도했지만 마치지 못했습니다.", "Claude Code 자동 업데이트 3번 실패"},
        {1, "Claude Code 자동 업데이트를 1번 시도했지만 마치지 못했습니다.", "Claude Code 자동 업데이트 1번 실패"},
        {99, "Claude Code 자동 업데이트를 99번 시도했지만 마치지 못했습니다.", "Claude Code 자동 업데이트 99번 실패"},
        {4.0, "Claude Code 자동 업데이트를 4번 시도했지만 마치지 못했습니다.", "Claude Code 자동 업데이트 4번 실패"},
        {3.5, plainReason, plainShort},
        {0, plainReason, plainShort},
        {100, plainReason, plainShort},
        {true, plainReason, plainShort},
        {"3", plainReason, plainShort},
    };
    for (const Case& c : cases) {
        // The dump keeps JSON quotes, so a failure of "3" can be told from one of 3.
        SCOPED_TRACE(c.attempts.dump());
        const Json guide{{"host", "claude"}, {"reason", "cliUpdateExhausted"}, {"attempts", c.attempts}};
        EXPECT_EQ(ReceiverOfficialGuide::link(&guide, Host::claude), (Link{Host::claude, c.reason, c.shortText}));
    }
}

TEST(OfficialGuideLink, HostAndReasonMustMatch)
{
    struct Case { const char* name; Json guide; Host host; std::optional<Link> expected; };
    // "codex reason for claude" has agreeing hosts but a reason of the other product; "other host"
    // has a reason Claude knows but names codex in the guide. Both must agree before a link comes
    // out.
    const Case cases[] = {
        {"codex app", {{"host", "codex"}, {"reason", "codexAppUnverified"}}, Host::codex,
         Link{Host::codex, "Codex 앱 설치를 확인하지 못했습니다.", "Codex 앱 설치 확인 불가"}},
        {"plugin refresh", {{"host", "claude"}, {"reason", "pluginRefreshExhausted"}, {"attempts", 2}}, Host::claude,
         Link{Host::claude, "모브라 플러그인 자동 갱신을 2번 시도했지만 마치지 못했습니다.", "모브라 플러그인 자동 갱신 2번 실패"}},
        {"source unknown", {{"host", "claude"}, {"reason", "cliSourceUnknown"}}, Host::claude,
         Link{Host::claude, "Claude Code 설치 방식을 확인하지 못해 자동으로 업데이트할 수 없습니다.", "Claude Code 설치 방식 확인 불가"}},
        {"codex reason for claude", {{"host", "claude"}, {"reason", "codexAppUnverified"}}, Host::claude, std::nullopt},
        {"other host", {{"host", "codex"}, {"reason", "cliSourceUnknown"}}, Host::claude, std::nullopt},
        {"unknown reason", {{"host", "claude"}, {"reason", "somethingElse"}}, Host::claude, std::nullopt},
        {"reason missing", {{"host", "claude"}}, Host::claude, std::nullopt},
        {"not an object", "cliSourceUnknown", Host::claude, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceiverOfficialGuide::link(&c.guide, c.host), c.expected);
    }
    // A null pointer means there is no guide at all, unlike the last row, where a JSON value of
    // the wrong type is present.
    EXPECT_EQ(ReceiverOfficialGuide::link(nullptr, Host::claude), std::nullopt);
}

TEST(OfficialGuideLink, OpensOnlyTheVendorPageOfItsHost)
{
    // The expected addresses take their host from the settings, so a new docs host moves both
    // sides together, while a changed path or scheme fails here.
    const std::string claudePage = "https://" + std::string(ReceiverWizardSettings::claudeDocsHost()) + "/docs/en/setup";
    const std::string codexPage = "https://" + std::string(ReceiverWizardSettings::codexDocsHost()) + "/docs/app";
    EXPECT_EQ(ReceiverOfficialGuide::claudeSetup(), claudePage);
    EXPECT_EQ(ReceiverOfficialGuide::codexApp(), codexPage);
    EXPECT_EQ(ReceiverOfficialGuide::claudeManualUpdate(), claudePage + "#update-manually");
    EXPECT_TRUE(ReceiverOfficialGuide::isWebURL(claudePage));
    EXPECT_TRUE(ReceiverOfficialGuide::isWebURL(codexPage));

    // Whatever else the service puts in the guide object, the page is the fixed one.
    const Json guide{{"host", "claude"}, {"reason", "cliSourceUnknown"}, {"url", "https://evil.example/"}};
    const auto link = ReceiverOfficialGuide::link(&guide, Host::claude);
    // ASSERT ends the test here, because the next lines dereference the optional.
    ASSERT_TRUE(link);
    EXPECT_EQ(link->url(), claudePage);
    EXPECT_EQ(Link::title, "설치 안내 열기");
    // The texts play no part in the address: a link with "r" and "s" still opens the Codex page.
    EXPECT_EQ((Link{Host::codex, "r", "s"}).url(), codexPage);
}

TEST(OfficialGuideLink, WebURLCheck)
{
    struct Case { const char* text; bool valid; };
    // The refused rows each break one thing, such as a scheme other than https, an empty host, a
    // space, a control character, a leading dot or a user name before the host.
    const Case cases[] = {
        {"https://docs.example.com/docs/en/setup#update-manually", true},
        {"https://a.b", true},
        {"http://docs.example.com/", false},
        {"https://", false},
        {"https:///path", false},
        {"https://docs example.com/", false},
        {"https://docs.example.com/a b", false},
        {"https://docs.example.com/\x7f", false},
        {"https://docs.example.com/\x01", false},
        {"https://.example.com/", false},
        {"https://user@example.com/", false},
        {"file:///etc/passwd", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReceiverOfficialGuide::isWebURL(c.text), c.valid);
    }
}
