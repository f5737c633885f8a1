// The update quit's wait phases, what it counts as remaining, and the
// question a failed wait puts to the person.

#include "desktop/supervision/DesktopUpdateQuit.h"

#include <gtest/gtest.h>

namespace {

using Kind = DesktopUpdateQuitOutcome::Kind;

// Times are milliseconds handed in by the test. The wait begins at 1000, so forcing starts at
// 31'000 and the wait gives up at 36'000. An empty result means keep waiting, or not waiting at
// all; true means that everything ended, and false that time ran out.
TEST(DesktopUpdateQuitPolicy, ThirtySecondsThenAForcePhaseOfFiveAndAnUnfinishedStopOnlyHoldsTheFirst)
{
    DesktopUpdateQuitPolicy policy;
    EXPECT_EQ(policy.poll(0, true, false), std::nullopt) << "not waiting";
    ASSERT_TRUE(policy.begin(1000));
    EXPECT_FALSE(policy.begin(1000)) << "one wait at a time";
    EXPECT_EQ(policy.poll(1100, false, true), std::nullopt) << "nothing alive, but the stop is unfinished";
    EXPECT_EQ(policy.poll(30'999, true, false), std::nullopt);
    // The poll that reaches the limit only switches to forcing and gives no result yet, so the
    // caller has a chance to force before the next poll.
    EXPECT_EQ(policy.poll(31'000, true, false), std::nullopt);
    EXPECT_TRUE(policy.forced);
    EXPECT_EQ(policy.poll(35'999, true, false), std::nullopt);
    EXPECT_EQ(policy.poll(36'000, true, false), false) << "35 s in all";
    EXPECT_FALSE(policy.waiting);

    // A second wait must start unforced. If the flag were left over from the first, the next poll
    // would return true at once.
    ASSERT_TRUE(policy.begin(0));
    EXPECT_EQ(policy.poll(30'000, false, true), std::nullopt) << "the force phase begins";
    EXPECT_EQ(policy.poll(30'100, false, true), true) << "after forcing an unfinished stop no longer holds";
}

TEST(DesktopUpdateQuitWait, WhatRemainsIsCountedByKindAndRelayWatchersApart)
{
    // The last function marks pid 14 as a relay watcher; its path alone would make it a receiver.
    DesktopUpdateQuitWait wait({[] { return std::int64_t{0}; }, {},
                                [](std::int32_t pid, const std::string&) { return pid == 14; }});
    // Pids 10 and 15 are the receivers, 12 and 13 the bridges, 14 the relay and 16 the other. Pid
    // 11 is listed twice but counts as one worker, and the deleted suffix does not change a kind.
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
    const std::string closing =
        "\n\n지금 종료하면 모브라는 바로 닫히고 받아 둔 업데이트가 설치됩니다. 아직 실행 중인 프로그램은 각자 끝날 때까지 "
        "이전 판으로 남을 수 있습니다. 계속 사용하면 다음에 종료할 때 다시 시도합니다.";
    const std::string waited = "받아 둔 업데이트를 설치하려고 모브라 수신기가 끝나기를 기다렸지만, 정해진 시간 안에 끝나지 않았습니다.";
    struct Case {
        DesktopUpdateQuitOutcome outcome;
        std::string detail;
    };
    // Only kinds with something left are listed, and with nothing left the whole line is dropped.
    // A failed start has its own sentence, and an unknown reason falls back to the general
    // explanation.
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

} // namespace
