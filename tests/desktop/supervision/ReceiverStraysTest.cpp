// The strays at start and during an update stop, over the test bundle's
// copy: a receiver executable held at its first instruction stands for a
// stray, so a request to end shows as a pending signal and nothing runs.

#include "desktop/supervision/SupervisionHarness.h"

#include "desktop/supervision/ReceiverStrays.h"

#include <gtest/gtest.h>

using namespace SupervisionTest;

namespace {

// Wires the strays to a finder and a system that share one loop. Both callbacks only record, so a
// test can tell how often the wait ended and whether a stray was reported as one that could not be
// ended.
class Strays : public ::testing::Test {
protected:
    void SetUp() override
    {
        strays.ended = [this] { ++ended; };
        strays.couldNotEnd = [this](ReceiverCoordination::Blocker blocker) { refused.push_back(blocker); };
    }
    void TearDown() override { installation.endLeftovers(); }

    Installation installation;
    Loop loop;
    ReceiverCoordination::Configuration configuration = installation.configuration();
    ReceiverCoordination::System system = installation.system(loop);
    ReceiverProcessFinder finder{ReceiverProcessFinder::Context::from(configuration, system)};
    ReceiverStrays strays{finder, system};
    int ended = 0;
    std::vector<ReceiverCoordination::Blocker> refused;
};

TEST_F(Strays, AtStartAStrayOlderThanThirtySecondsIsAskedToEndAndTheWaitEndsAtItsLimit)
{
    HeldCommand stray(installation.receiverExecutable(), {});
    ASSERT_GT(stray.pid(), 0);
    loop.freeze();
    // Takes the stray past the age of thirty seconds without waiting for it.
    loop.skip(std::chrono::seconds(31));

    ASSERT_TRUE(strays.endAtLaunch(true));
    EXPECT_TRUE(strays.waiting());
    EXPECT_FALSE(stray.untouched()) << "asked to end";
    // Held, it cannot go: the wait gives up after five seconds, forcing nothing.
    loop.skip(std::chrono::milliseconds(4900));
    EXPECT_EQ(ended, 0);
    // The skips add up to 4900 + 200 + 200 = 5300 ms, past the limit of five seconds. The end must
    // be reported once, not again on the later turn.
    loop.skip(std::chrono::milliseconds(200));
    loop.skip(std::chrono::milliseconds(200));
    EXPECT_EQ(ended, 1);
    EXPECT_FALSE(strays.waiting());
    // Running out of time is not reported as a refusal: the start goes on through ended.
    EXPECT_TRUE(refused.empty());
}

TEST_F(Strays, AtStartAYoungStrayOneOfAnotherStateRootOrAnyWhenNotAllowedIsSpared)
{
    HeldCommand young(installation.receiverExecutable(), {});
    ASSERT_GT(young.pid(), 0);
    EXPECT_FALSE(strays.endAtLaunch(true)) << "nothing to wait for";
    EXPECT_TRUE(young.untouched());

    HeldCommand elsewhere(installation.receiverExecutable(), {"--state-directory", installation.temp.path()});
    ASSERT_GT(elsewhere.pid(), 0);
    // Both receivers are now old enough, so age no longer protects either. The next call spares
    // them only because of its false argument, and the one after it spares one only because of its
    // state root.
    loop.skip(std::chrono::seconds(31));
    EXPECT_FALSE(strays.endAtLaunch(false)) << "an update stop is under way, say";
    EXPECT_TRUE(young.untouched());
    EXPECT_TRUE(strays.endAtLaunch(true));
    EXPECT_FALSE(young.untouched());
    EXPECT_TRUE(elsewhere.untouched()) << "another state root is another receiver's";
    // The wait has begun, but the loop has not moved since, so its end cannot have been reported
    // yet.
    EXPECT_EQ(ended, 0);
}

TEST_F(Strays, DuringAnUpdateStopTheReceiverOfTheHandshakeIsNoStray)
{
    HeldCommand stray(installation.receiverExecutable(), {});
    ASSERT_GT(stray.pid(), 0);
    // The second argument names the receiver that the handshake stops; the same pid as the first
    // means it is not treated as a stray.
    EXPECT_FALSE(strays.endDuringUpdate(stray.pid(), stray.pid())) << "the handshake asks that one";
    EXPECT_TRUE(stray.untouched());
    EXPECT_FALSE(strays.endDuringUpdate(stray.pid() + 100000, std::nullopt)) << "no such receiver";
    // No time was skipped in this test: the age limit at start does not apply during an update
    // stop.
    EXPECT_TRUE(strays.endDuringUpdate(stray.pid(), std::nullopt));
    EXPECT_FALSE(stray.untouched());
}

} // namespace
