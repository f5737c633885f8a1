/*
 * Checks the rules for dealing with receivers as plain functions and small state objects: folder
 * lookups, run times and pids are all passed in, so no process, disk or clock is involved.
 * Choosing between launch, reuse and block, and working out the environment, depend only on the
 * arguments of the call, so their cases are independent table rows. The reopen delay and the
 * lifecycle policy remember earlier calls, so there the order of the steps is what is being
 * tested.
 */
#include "desktop/supervision/ReceiverLifecyclePolicy.h"
#include "desktop/supervision/ReceiverPolicy.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using Reason = ReceiverDecision::Reason;

namespace {
// Passed to decide() as the app's own endpoint; candidates and the account are measured against
// it.
const std::string endpoint = "https://movra.example/mcp";
ReceiverDecision blocked(Reason reason) { return {ReceiverDecision::Blocked{reason}}; }
ReceiverDecision reuse(std::string path) { return {ReceiverDecision::Reuse{std::move(path)}}; }
const ReceiverDecision launch{ReceiverDecision::Launch{}};
} // namespace

TEST(ReceiverPolicy, DecidesInTheOrderOfItsRules)
{
    const ReceiverCandidate known{"/a.app", endpoint, false, true};
    const ReceiverCandidate unknown{"/b.app", std::nullopt, false, false};
    const ReceiverCandidate other{"/c.app", "https://other/mcp", false, true};
    const ReceiverCandidate temporary{"/t.app", endpoint, true, true};
    // Rows where two rules apply fix which one wins. A single known candidate would be reused, yet
    // the unexplained lock blocks; a known and an unknown one are two, yet the reason is
    // argumentsUnknown and not several. Temporary candidates drop out before counting, so one
    // beside /a.app still leaves a single candidate to reuse.
    const struct {
        const char* name;
        std::optional<std::string> account;
        std::vector<ReceiverCandidate> candidates;
        bool unexplained;
        ReceiverDecision expected;
    } cases[] = {
        {"nothing runs", std::nullopt, {}, false, launch},
        {"an unexplained live lock wins over all", endpoint, {known}, true, blocked(Reason::unexplainedLiveLock)},
        {"account of another endpoint, nothing running", "https://other/mcp", {}, false, blocked(Reason::accountEndpoint)},
        {"one candidate with the endpoint", endpoint, {known}, false, reuse("/a.app")},
        {"arguments unknown", std::nullopt, {known, unknown}, false, blocked(Reason::argumentsUnknown)},
        {"another endpoint", std::nullopt, {other}, false, blocked(Reason::otherEndpoint)},
        {"two candidates", std::nullopt, {known, known}, false, blocked(Reason::several)},
        {"temporary ones are ignored", std::nullopt, {temporary}, false, launch},
        {"a temporary one beside the real one", std::nullopt, {temporary, known}, false, reuse("/a.app")},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(ReceiverPolicy::decide(endpoint, item.account, item.candidates, item.unexplained), item.expected);
    }
}

TEST(ReceiverLaunchEnvironment, OverridesKeepTheParentsVariablesAndCheckCodexHome)
{
    // Only these two folders exist for the check, so /nowhere and the relative path fail without
    // touching the disk.
    const auto folders = [](const std::string& path) { return path == "/codex" || path == "/person/.codex"; };
    using Variables = ReceiverLaunchEnvironment::Variables;
    const struct {
        const char* name;
        Variables parent;
        std::optional<std::string> isolated;
        // nullopt means the call must fail, while an empty Variables is a success with nothing to
        // override.
        std::optional<Variables> expected;
    } cases[] = {
        {"nothing to set", {{"DISPLAY", ":0"}}, std::nullopt, Variables{}},
        {"isolated home with the person's Codex folder", {}, "/iso",
         Variables{{"HOME", "/iso"}, {"CFFIXED_USER_HOME", "/iso"}, {"CODEX_HOME", "/person/.codex"}}},
        {"empty isolated home still finds Codex", {}, "", Variables{{"CODEX_HOME", "/person/.codex"}}},
        {"CODEX_HOME kept", {{"CODEX_HOME", "/codex"}}, std::nullopt, Variables{{"CODEX_HOME", "/codex"}}},
        {"CODEX_HOME empty is absent", {{"CODEX_HOME", ""}}, std::nullopt, Variables{}},
        {"CODEX_HOME relative", {{"CODEX_HOME", "codex"}}, std::nullopt, std::nullopt},
        {"CODEX_HOME missing folder", {{"CODEX_HOME", "/nowhere"}}, std::nullopt, std::nullopt},
        {"thread id copied even empty", {{"CODEX_THREAD_ID", ""}}, std::nullopt, Variables{{"CODEX_THREAD_ID", ""}}},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // The person's home matters once an isolated home is given: with /iso, HOME moves there
        // while CODEX_HOME is set to /person/.codex. With no isolated home and no CODEX_HOME
        // nothing is set, although that folder exists.
        const auto result = ReceiverLaunchEnvironment::overrides(item.parent, item.isolated, "/person", folders);
        if (!item.expected) {
            EXPECT_EQ(result, std::unexpected(ReceiverLaunchEnvironment::Failure::invalidCodexHome));
        } else {
            EXPECT_EQ(result, *item.expected);
        }
    }
    // The launched app keeps the display and session variables: the overrides replace, nothing else goes.
    EXPECT_EQ(ReceiverLaunchEnvironment::merged({{"DISPLAY", ":0"}, {"HOME", "/home/p"}}, {{"HOME", "/iso"}}),
              (std::vector<std::string>{"DISPLAY=:0", "HOME=/iso"}));
}

TEST(ReceiverReopenRetry, GrowsToFiveMinutesAndStartsAgainAfterASteadyRun)
{
    ReceiverReopenRetry retry;
    std::vector<std::chrono::seconds> delays;
    // Seven short runs climb through the steps, and the seventh repeats 300 s because that is the
    // ceiling.
    for (int end = 0; end < 7; ++end) delays.push_back(retry.next(5s));
    EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{3s, 10s, 30s, 60s, 120s, 300s, 300s}));
    // Just under a minute still counts as short and stays at the ceiling; exactly 60 s is steady
    // and starts again at 3 s. The failed open after it gets 10 s, the second step, which shows
    // that the position was reset and not just that one answer.
    EXPECT_EQ(retry.next(59.9s), 300s);
    EXPECT_EQ(retry.next(60s), 3s);
    EXPECT_EQ(retry.next(std::nullopt), 10s) << "a failed open has no run time";
}

TEST(ReceiverLifecyclePolicy, APersonsStopHoldsUntilANewReceiverIsFollowed)
{
    ReceiverLifecyclePolicy policy;
    EXPECT_FALSE(policy.ended(10)) << "nothing followed";
    policy.observed(10);
    EXPECT_TRUE(policy.ended(10));
    EXPECT_FALSE(policy.ended(10)) << "one end counts once";
    // Following 11 and then recording the person's stop closes canOpen(false), while the argument
    // true gets past the stop.
    policy.observed(11);
    policy.terminated(11);
    EXPECT_FALSE(policy.canOpen(false));
    EXPECT_TRUE(policy.canOpen(true));
    // An end that the person asked for is not reported as one to recover from, unlike the end of
    // 10 above.
    EXPECT_FALSE(policy.ended(11));
    // Following a new pid is what lifts the stop.
    policy.observed(12);
    EXPECT_TRUE(policy.canOpen(false));
}

TEST(ReceiverLifecyclePolicy, AnAbandonedUpdateOpensTheReceiverUnlessThePersonStoppedIt)
{
    const struct {
        const char* name;
        std::optional<std::int32_t> followed;
        bool stopped;
        // The pid that the update attempt dealt with. After a stop on 10, an attempt on 10 itself
        // reopens but one on 11 does not, so the stop only holds back attempts on another
        // receiver.
        std::int32_t attemptReceiver;
        bool reopen;
    } cases[] = {
        {"the followed receiver", 10, false, 10, true},
        {"the followed receiver, stopped by the person", 10, true, 10, true},
        {"another receiver than the followed one", 10, false, 11, true},
        {"another receiver while the person's stop holds", 10, true, 11, false},
        {"nothing followed", std::nullopt, false, 11, true},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Built anew for each row, since a stop or a followed pid would otherwise carry over.
        ReceiverLifecyclePolicy policy;
        if (item.followed) policy.observed(*item.followed);
        // Reads followed without a check, so a row with stopped set must also name a followed pid.
        if (item.stopped) policy.terminated(*item.followed);
        EXPECT_EQ(policy.reopenAfterUpdate(item.attemptReceiver), item.reopen);
    }
}
