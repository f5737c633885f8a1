/*
 * Checks what follows the end of a service run: a restart after a delay, leaving, or staying down.
 * A policy carries its failure count and the time of readiness from one `ended` call to the next,
 * so each case builds its own.
 */
#include "receiver/core/ReceiverServiceRestartPolicy.h"

#include <gtest/gtest.h>

using Policy = ReceiverServiceRestartPolicy;

namespace {

// Gives -1 for any other outcome, which no expected delay equals.
double restartDelay(const Policy::Outcome& outcome)
{
    const auto* restart = std::get_if<Policy::Restart>(&outcome);
    return restart != nullptr ? restart->delaySeconds : -1;
}

} // namespace

TEST(ReceiverServiceRestartPolicy, QuickFailuresDoubleUpToFiveMinutes)
{
    Policy policy;
    std::vector<double> delays;
    for (int i = 0; i < 12; ++i) delays.push_back(restartDelay(policy.ended(false, false, 1000)));
    EXPECT_EQ(delays, (std::vector<double>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300}));
    // A long row of failures must stay at 300 and not overflow the doubling.
    for (int i = 0; i < 100; ++i) policy.ended(false, false, 1000);
    EXPECT_EQ(restartDelay(policy.ended(false, false, 1000)), 300);
}

TEST(ReceiverServiceRestartPolicy, ARunReadyForAMinuteStartsTheRowAgain)
{
    // Three failures use up 1, 2 and 4, so the fourth waits 8 unless the run was ready for 60000
    // ms.
    const struct {
        std::int64_t readyForMs;
        double delay;
    } cases[] = {{59999, 8}, {60000, 1}, {60001, 1}, {0, 8}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.readyForMs);
        Policy policy;
        for (int i = 0; i < 3; ++i) policy.ended(false, false, 0);
        policy.ready(100000);
        policy.ready(100000 + 50000);  // a later readiness of the same run does not move it
        EXPECT_EQ(restartDelay(policy.ended(false, false, 100000 + test.readyForMs)), test.delay);
        EXPECT_FALSE(policy.readyAtMs);
    }
}

TEST(ReceiverServiceRestartPolicy, LockLossLeavesOnlyBeforeReadiness)
{
    Policy before;
    EXPECT_TRUE(std::holds_alternative<Policy::Leave>(before.ended(true, false, 5)));

    Policy after;
    after.ready(5);
    EXPECT_EQ(restartDelay(after.ended(true, false, 10)), 1);
}

TEST(ReceiverServiceRestartPolicy, StoppingStaysDownAndForgetsReadiness)
{
    Policy policy;
    policy.ready(5);
    EXPECT_TRUE(std::holds_alternative<Policy::Stay>(policy.ended(true, true, 10)));
    EXPECT_FALSE(policy.readyAtMs);
    // Stopping is not counted as a failure.
    EXPECT_EQ(policy.attempts, 0);
}
