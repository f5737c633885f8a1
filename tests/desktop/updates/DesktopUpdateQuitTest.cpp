// The update quit's wait phases, what it counts as remaining, and the
// question a failed wait puts to the person.

#include "desktop/updates/DesktopUpdateQuit.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <map>
#include <memory>

using namespace std::chrono_literals;

namespace {

using Kind = DesktopUpdateQuitOutcome::Kind;
using Application = DesktopUpdateQuitWait::Application;
using Failure = DesktopUpdateQuitWait::Failure;

// Drives the bare policy with made-up times. A poll takes the time, whether something is alive and
// whether the stop is unfinished. It answers nullopt to keep waiting, true to proceed and false
// once the time is up.
TEST(DesktopUpdateQuitPolicy, ThirtySecondsThenAForcePhaseOfFiveAndAnUnfinishedStopOnlyHoldsTheFirst)
{
    DesktopUpdateQuitPolicy policy;
    EXPECT_EQ(policy.poll(0, true, false), std::nullopt) << "not waiting";
    ASSERT_TRUE(policy.begin(1000));
    EXPECT_FALSE(policy.begin(1000)) << "one wait at a time";
    EXPECT_EQ(policy.poll(1100, false, true), std::nullopt) << "nothing alive, but the stop is unfinished";
    EXPECT_EQ(policy.poll(30'999, true, false), std::nullopt);
    // The wait began at 1000, so the first phase ends at 1000 + 30'000 = 31'000. The poll that
    // reaches this limit only turns on the force phase and still answers nullopt, which leaves the
    // caller a round in which to force.
    EXPECT_EQ(policy.poll(31'000, true, false), std::nullopt);
    EXPECT_TRUE(policy.forced);
    EXPECT_EQ(policy.poll(35'999, true, false), std::nullopt);
    // The second limit counts from the first: 31'000 + 5'000 = 36'000. One millisecond earlier the
    // policy still waits.
    EXPECT_EQ(policy.poll(36'000, true, false), false) << "35 s in all";
    EXPECT_FALSE(policy.waiting);

    // The same policy is used again after a timeout, so begin must also clear the forced flag. If
    // it stayed set, the next poll, with nothing alive, would answer true instead of nullopt.
    ASSERT_TRUE(policy.begin(0));
    EXPECT_EQ(policy.poll(30'000, false, true), std::nullopt) << "the force phase begins";
    EXPECT_EQ(policy.poll(30'100, false, true), true) << "after forcing an unfinished stop no longer holds";
}

TEST(DesktopUpdateQuitWait, WhatRemainsIsCountedByKindAndRelayWatchersApart)
{
    // Only the relay predicate matters here, and it picks pid 14. The scheduler and the force
    // callback can stay empty because this test calls remaining and never begins a wait.
    DesktopUpdateQuitWait wait({[] { return std::int64_t{0}; }, {},
                                [](std::int32_t pid, const std::string&) { return pid == 14; }, {}});
    // Pids 10 and 15 make two receivers, 11 one worker, 12 and 13 two bridges, 14 a relay and 16
    // falls under others. The " (deleted)" suffix must not change the kind, and the second entry
    // for pid 11 must not add a second worker.
    const std::vector<DesktopUpdateOwnedProcess> processes{
        {10, "/a/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/MovraDesktopReceiver"},
        {11, "/a/runtime/bin/node"},
        {12, "/a/MovraOfficialClaudeHostBridge (deleted)"},
        {13, "/a/MovraOfficialCodexHostBridge"},
        {14, "/a/MovraDesktopReceiver"},
        {15, "/a/MovraDesktopReceiver (deleted)"},
        {16, "/usr/bin/python3"},
        {11, "/a/runtime/bin/node"},
    };
    DesktopUpdateQuitRemaining expected{.receivers = 2, .workers = 1, .bridges = 2, .relays = 1, .others = 1,
                                        .stopPending = true};
    EXPECT_EQ(wait.remaining({10}, processes, true), expected) << "pid 10 is the application, counted once";
}

TEST(DesktopUpdateQuitNotice, TheQuestionNamesWhatRemainedOrWhyTheStopFailed)
{
    using DesktopUpdateQuitNotice::decide;
    // Every question ends with this same text, whatever the outcome, so each case below only
    // spells out what comes before it.
    const std::string closing =
        "\n\n지금 종료하면 모브라는 바로 닫히고 받아 둔 업데이트가 설치됩니다. 아직 실행 중인 프로그램은 각자 끝날 때까지 "
        "이전 판으로 남을 수 있습니다. 계속 사용하면 다음에 종료할 때 다시 시도합니다.";
    const std::string waited = "받아 둔 업데이트를 설치하려고 모브라 수신기가 끝나기를 기다렸지만, 정해진 시간 안에 끝나지 않았습니다.";
    struct Case {
        DesktopUpdateQuitOutcome outcome;
        std::string detail;
    };
    // A timeout lists only the kinds whose count is not zero, with the pending stop last, and
    // drops the whole line when nothing is counted. A failure at "start" says the cleanup could
    // not begin, the other reasons say it could not be finished. The unknown reason "elsewhere"
    // falls back to the receiver-state explanation that "start" also uses.
    const std::vector<Case> cases{
        {{Kind::timedOut, {.receivers = 1, .relays = 1, .stopPending = true}, {}},
         waited + "\n아직 끝나지 않은 것: 모브라 수신기 1개, Claude Code 세션 중계 1개, 수신기의 종료 확인" + closing},
        {{Kind::timedOut, {}, {}}, waited + closing},
        {DesktopUpdateQuitOutcome::failed("start"),
         "받아 둔 업데이트를 설치하기 전에 모브라 수신기 정리를 시작하지 못했습니다(수신기 상태를 확인하지 못함)." + closing},
        {DesktopUpdateQuitOutcome::failed("stopRequest"),
         "받아 둔 업데이트를 설치하기 전에 모브라 수신기 정리를 마치지 못했습니다(수신기에 종료를 요청하지 못함)." + closing},
        {DesktopUpdateQuitOutcome::failed("applications"),
         "받아 둔 업데이트를 설치하기 전에 모브라 수신기 정리를 마치지 못했습니다(수신기 앱을 확인하지 못함)." + closing},
        {DesktopUpdateQuitOutcome::failed("elsewhere"),
         "받아 둔 업데이트를 설치하기 전에 모브라 수신기 정리를 마치지 못했습니다(수신기 상태를 확인하지 못함)." + closing},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto decision = decide(c.outcome, true);
        EXPECT_TRUE(decision.ask);
        EXPECT_EQ(decision.title, "모브라를 바로 종료하지 못했습니다");
        EXPECT_EQ(decision.detail, c.detail);
        EXPECT_FALSE(decide(c.outcome, false).ask) << "a quit that is not interactive is never asked";
    }
    EXPECT_FALSE(decide({Kind::ready, {}, {}}, true).ask);
}

// A wait on a clock the test sets, whose one pending poll the test fires.
// Processes are fakes (their forced end is only recorded); applications are
// real children, since an application's end and signals go through its pidfd.
struct DrivenWait {
    std::int64_t now = 0;
    // Empty means that no poll is scheduled, which is how the tests see that a finished wait has
    // stopped polling.
    std::function<void()> pending;
    std::set<std::int32_t> relays;
    std::vector<std::int32_t> forced;
    std::map<std::int32_t, int> stopRequests;
    // Pids whose stop request reports failure, which sends the wait down its fallback of a
    // terminate signal.
    std::set<std::int32_t> refuseStop;
    int completions = 0;
    std::optional<bool> proceeded;
    // The callbacks capture this, so a DrivenWait must stay where it was built: a copy would still
    // work on the first one's fields. Being the last member, the wait is also destroyed first,
    // while the fields its callbacks use still exist.
    DesktopUpdateQuitWait wait{{
        [this] { return now; },
        [this](std::chrono::milliseconds delay, std::function<void()> fire) -> DesktopUpdateQuitWait::Cancel {
            EXPECT_EQ(delay, DesktopUpdateQuitWait::pollInterval);
            EXPECT_FALSE(pending) << "one poll scheduled at a time";
            pending = std::move(fire);
            return [this] { pending = nullptr; };
        },
        [this](std::int32_t pid, const std::string&) { return relays.contains(pid); },
        [this](const DesktopUpdateOwnedProcess& process) { forced.push_back(process.pid); },
    }};

    // Fills in what the tests have in common: the applications known at the start, the counted
    // stop request and the recorded completion. Each test adds its own listings before handing the
    // result to the wait.
    DesktopUpdateQuitWait::Begin begin(std::vector<Application> applications)
    {
        DesktopUpdateQuitWait::Begin b;
        b.applications = std::move(applications);
        b.requestApplicationStop = [this](std::int32_t pid) {
            ++stopRequests[pid];
            return !refuseStop.contains(pid);
        };
        b.completion = [this](bool proceed) {
            ++completions;
            proceeded = proceed;
        };
        return b;
    }
    // The poll due at `at` runs; false when none was scheduled.
    bool tick(std::int64_t at)
    {
        now = at;
        // The poll is taken out before it runs, because running it usually schedules the next one.
        // Left in place, it would trip the one-poll check and be overwritten while still
        // executing.
        auto fire = std::exchange(pending, nullptr);
        if (!fire) return false;
        fire();
        return true;
    }
};

// Ties a child to the handle through which the wait watches and signals it. The handle is shared,
// so the copies returned by the listings refer to the same one. A failed step is reported and
// gives an empty Application, since ASSERT cannot be used in a function that returns a value.
Application pinned(pid_t pid)
{
    auto process = RunningApplications::read(pid, false);
    EXPECT_TRUE(process);
    if (!process) return {};
    auto handle = RunningApplications::Handle::open(*process);
    EXPECT_TRUE(handle);
    if (!handle) return {};
    return {*process, std::make_shared<const RunningApplications::Handle>(std::move(*handle)), std::nullopt};
}

// A child that ignores SIGTERM, so only the forced end stops it early.
std::unique_ptr<TestSupport::ReadyChild> stubbornChild()
{
    auto child = std::make_unique<TestSupport::ReadyChild>(
        DESKTOP_RUNNING_CHILD, std::vector<std::string>{DESKTOP_RUNNING_CHILD, "--ignore-term"});
    EXPECT_TRUE(child->ready());
    return child;
}

std::unique_ptr<TestSupport::ReadyChild> politeChild()
{
    auto child = std::make_unique<TestSupport::ReadyChild>(DESKTOP_RUNNING_CHILD,
                                                           std::vector<std::string>{DESKTOP_RUNNING_CHILD});
    EXPECT_TRUE(child->ready());
    return child;
}

bool stillRuns(pid_t pid)
{
    siginfo_t info{};
    // WNOHANG returns at once, with si_pid 0 while the child has not ended. WNOWAIT leaves an
    // ended child unreaped, so that a later reap can still read its signal.
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// The signal that ended an application, once its pidfd says it ended.
int endedBy(const Application& application, TestSupport::ReadyChild& child)
{
    // Gives 0 when the end does not come within five seconds, which equals neither signal the
    // tests expect.
    if (!application.handle->waitForEnd(std::chrono::steady_clock::now() + 5s)) return 0;
    return child.reap();
}

TEST(DesktopUpdateQuitWait, EveryReceiverIsAskedOnceAndOneThatCannotBeAskedGetsTheTerminateRequestInstead)
{
    DrivenWait driven;
    auto first = stubbornChild();
    auto late = politeChild();
    const Application a = pinned(first->pid());
    const Application b = pinned(late->pid());
    // The second receiver refuses the handshake, and it first appears in the third listing, so it
    // was not known when the wait began.
    driven.refuseStop = {b.pid()};
    int listings = 0;
    auto begin = driven.begin({a});
    begin.currentApplications = [&]() -> std::expected<std::vector<Application>, Failure> {
        ++listings;
        if (listings < 3) return std::vector<Application>{a};
        return std::vector<Application>{a, b};
    };
    begin.currentProcesses = [] { return std::vector<DesktopUpdateOwnedProcess>{}; };
    ASSERT_TRUE(driven.wait.begin(std::move(begin)));
    EXPECT_FALSE(driven.wait.begin(driven.begin({}))) << "one wait at a time";
    EXPECT_TRUE(driven.stopRequests.empty()) << "the first look comes one tick later";

    // Ten polls at 100 ms steps. Each successful tick also shows that the poll before it scheduled
    // another.
    for (std::int64_t at = 100; at <= 1000; at += 100) ASSERT_TRUE(driven.tick(at));
    EXPECT_EQ(driven.stopRequests, (std::map<std::int32_t, int>{{a.pid(), 1}, {b.pid(), 1}}));
    EXPECT_EQ(endedBy(b, *late), SIGTERM) << "the late receiver whose handshake failed";
    EXPECT_TRUE(stillRuns(a.pid())) << "the one asked through the handshake got no signal";
    EXPECT_TRUE(driven.forced.empty());
    EXPECT_EQ(driven.completions, 0);

    // Once the asked receiver ends, the wait is over.
    ::kill(a.pid(), SIGKILL);
    // A kill takes effect asynchronously, so the end is awaited before the next poll looks. The
    // listing still names both receivers at that point, so the wait can only finish by noticing
    // that their handles have ended.
    ASSERT_TRUE(a.handle->waitForEnd(std::chrono::steady_clock::now() + 5s));
    ASSERT_TRUE(driven.tick(1100));
    EXPECT_EQ(driven.completions, 1);
    EXPECT_EQ(driven.proceeded, true);
    EXPECT_EQ(driven.wait.lastOutcome(), DesktopUpdateQuitOutcome{});
    EXPECT_FALSE(driven.pending);
    EXPECT_EQ(driven.stopRequests, (std::map<std::int32_t, int>{{a.pid(), 1}, {b.pid(), 1}}));
}

TEST(DesktopUpdateQuitWait, AFailedListingEndsTheWaitWithItsReasonAndForcesNothing)
{
    struct Case {
        // Names the listing that fails and is also the reason expected in the outcome.
        const char* reason;
        std::int64_t failsAt; // the poll whose listing fails
    };
    const std::vector<Case> cases{
        {"applications", 100},
        {"processes", 100},
        {"applications", 30'000}, // the poll that would force
        {"processes", 30'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.reason) + " at " + std::to_string(c.failsAt));
        DrivenWait driven;
        auto child = stubbornChild();
        const Application a = pinned(child->pid());
        const bool applications = std::string_view(c.reason) == "applications";
        auto begin = driven.begin({a});
        begin.currentApplications = [&]() -> std::expected<std::vector<Application>, Failure> {
            if (applications && driven.now >= c.failsAt) return std::unexpected(Failure::invalid);
            return std::vector<Application>{a};
        };
        begin.currentProcesses = [&]() -> std::expected<std::vector<DesktopUpdateOwnedProcess>, Failure> {
            if (!applications && driven.now >= c.failsAt) return std::unexpected(Failure::invalid);
            // This entry and the stubborn child keep something alive throughout, so the wait
            // cannot end by success before the listing fails.
            return std::vector<DesktopUpdateOwnedProcess>{{4'000'001, "/b/runtime/bin/node"}};
        };
        ASSERT_TRUE(driven.wait.begin(std::move(begin)));
        // For the late cases one good poll comes first, so the failure meets a wait already under
        // way. The clock then jumps from 100 straight to 30'000, as only the time read at a poll
        // counts.
        if (c.failsAt > 100) {
            ASSERT_TRUE(driven.tick(100));
        }
        ASSERT_TRUE(driven.tick(c.failsAt));
        EXPECT_EQ(driven.completions, 1);
        EXPECT_EQ(driven.proceeded, false);
        EXPECT_EQ(driven.wait.lastOutcome(), DesktopUpdateQuitOutcome::failed(c.reason));
        EXPECT_FALSE(driven.pending) << "no poll after the end";
        // At 30'000 the force phase is due in the same poll, so this holds only if both listings
        // are read before anything is forced.
        EXPECT_TRUE(driven.forced.empty());
        EXPECT_TRUE(stillRuns(a.pid())) << "nothing forced";
        EXPECT_FALSE(driven.wait.waiting());
    }
}

TEST(DesktopUpdateQuitWait, AfterThirtySecondsTheRestIsForcedExceptRelayWatchersAndFiveSecondsLaterTheWaitTimesOut)
{
    DrivenWait driven;
    auto child = stubbornChild();
    const Application a = pinned(child->pid());
    const std::vector<DesktopUpdateOwnedProcess> listed{
        {4'000'001, "/b/Receiver.app/Contents/Resources/runtime/bin/node"},
        {4'000'002, "/b/Receiver.app/Contents/MacOS/MovraDesktopReceiver"},
        {4'000'003, "/b/Movra Desktop.app/Contents/MacOS/MovraOfficialClaudeHostBridge"},
    };
    // The path of this pid is the receiver's own executable, so it is the predicate and not the
    // name that spares it.
    driven.relays = {4'000'002};
    auto begin = driven.begin({a});
    begin.currentApplications = [&] { return std::vector<Application>{a}; };
    // The listing never changes, even after forcing, as the fakes cannot end. That keeps the wait
    // going until its second limit.
    begin.currentProcesses = [&] { return listed; };
    ASSERT_TRUE(driven.wait.begin(std::move(begin)));

    ASSERT_TRUE(driven.tick(100));
    // The wait began at 0, so this is the last millisecond before the force phase.
    ASSERT_TRUE(driven.tick(29'999));
    EXPECT_TRUE(driven.forced.empty());
    EXPECT_TRUE(stillRuns(a.pid()));

    ASSERT_TRUE(driven.tick(30'000));
    EXPECT_EQ(driven.forced, (std::vector<std::int32_t>{4'000'001, 4'000'003})) << "the relay watcher is spared";
    EXPECT_EQ(endedBy(a, *child), SIGKILL) << "the receiver application is ended by force";
    EXPECT_EQ(driven.completions, 0);

    ASSERT_TRUE(driven.tick(34'999));
    EXPECT_EQ(driven.completions, 0);
    EXPECT_EQ(driven.forced.size(), 2u) << "forced once";
    ASSERT_TRUE(driven.tick(35'000));
    EXPECT_EQ(driven.completions, 1);
    EXPECT_EQ(driven.proceeded, false);
    // The three fakes are still listed and counted by kind. The receiver application is listed
    // too, but it ended at 30'000 and so adds nothing to receivers.
    const DesktopUpdateQuitOutcome timedOut{Kind::timedOut, {.workers = 1, .bridges = 1, .relays = 1}, {}};
    EXPECT_EQ(driven.wait.lastOutcome(), timedOut);
    EXPECT_FALSE(driven.pending);
    EXPECT_EQ(driven.stopRequests, (std::map<std::int32_t, int>{{a.pid(), 1}}));
}

TEST(DesktopUpdateQuitWait, AnUnfinishedStopHoldsOnlyTheFirstPhaseAndNothingIsLeftToForce)
{
    DrivenWait driven;
    auto begin = driven.begin({});
    // Stays true for the whole test and stands for the unfinished stop, with no application or
    // process alive beside it.
    begin.launchInFlight = [] { return true; };
    begin.currentApplications = [] { return std::vector<Application>{}; };
    begin.currentProcesses = [] { return std::vector<DesktopUpdateOwnedProcess>{}; };
    ASSERT_TRUE(driven.wait.begin(std::move(begin)));
    ASSERT_TRUE(driven.tick(100));
    ASSERT_TRUE(driven.tick(29'900));
    EXPECT_EQ(driven.completions, 0) << "nothing alive, but the stop is unfinished";
    // This poll only opens the force phase, with nothing to force. The next tick succeeds only
    // because this one scheduled another poll, and there the launch still in flight no longer
    // counts, so the wait proceeds.
    ASSERT_TRUE(driven.tick(30'000));
    EXPECT_TRUE(driven.forced.empty());
    ASSERT_TRUE(driven.tick(30'100));
    EXPECT_EQ(driven.completions, 1);
    EXPECT_EQ(driven.proceeded, true);
}

} // namespace
