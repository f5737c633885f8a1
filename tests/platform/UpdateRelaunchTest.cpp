/*
 * Checks the decision to start the app again after an update and the notice shown afterwards. The
 * decision is a pure function of four inputs, tested as a table; the notice keeps state between
 * launched() and presented().
 */
#include "platform/UpdateRelaunch.h"

#include <gtest/gtest.h>

namespace {

TEST(UpdateRelaunchTest, RelaunchesOnlyAfterAPersonsQuitWithAnUnpausedReceiver)
{
    struct Case {
        bool proceed, systemQuit, receiverWasRunning;
        std::optional<bool> paused;
        bool relaunch;
    };
    // The first row is the one that relaunches; the others differ from it in the input that must
    // prevent it.
    const std::vector<Case> cases{
        {true, false, true, false, true},
        {false, false, true, false, false},
        {true, true, true, false, false},  // log out, restart, shut down
        {true, false, false, false, false},
        {true, false, true, true, false},
        {true, false, true, std::nullopt, false}, // the policy could not be read
    };
    for (const auto& c : cases) {
        // The trace prints an unknown paused state as -1, apart from 0 and 1.
        SCOPED_TRACE(testing::Message() << c.proceed << c.systemQuit << c.receiverWasRunning
                                        << (c.paused ? int(*c.paused) : -1));
        EXPECT_EQ(DesktopUpdateRelaunch::shouldRelaunch(c.proceed, c.systemQuit, c.receiverWasRunning, c.paused),
                  c.relaunch);
    }
}

TEST(UpdateRelaunchTest, TheNoticeShowsOnceAfterARelaunch)
{
    DesktopUpdateRelaunchNotice notice;
    const std::vector<std::string> plain{"/app/MovraDesktop"};
    const std::vector<std::string> relaunched{"/app/MovraDesktop", "--movra-update-relaunch"};
    // Without the relaunch argument nothing becomes pending.
    notice.launched(plain);
    EXPECT_FALSE(notice.presented().has_value());
    notice.launched(relaunched);
    const auto shown = notice.presented();
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->first, "앱이 업데이트됐습니다");
    EXPECT_EQ(shown->second, "열려 있던 Claude 채팅은 /reload-plugins를 입력하거나 다시 시작해야 모브라 수신이 이어집니다.");
    // presented() hands the notice out once, so a second call finds nothing.
    EXPECT_FALSE(notice.presented().has_value());
}

} // namespace
