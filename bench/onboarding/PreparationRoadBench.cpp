// One whole preparation, start to "prepared", on the real road: the web app
// stand-in over HTTPS, the Secret Service, the receiver app of a signed test
// bundle with the stand-in service. A timing program run under the road's
// session script:
//   tests/desktop/onboarding/road-session.sh build/bench/onboarding/onboarding-preparation-bench [ROUNDS]
// It prints, per round and as medians: the whole preparation; the same less
// the wait for the receiver service's answer (the stand-in's 20-ms poll and the
// app's 0.1-second poll of the answer file); and the desktop app's own work on
// its owning thread (callbacks only, no waits).

#include "OnboardingRoadFixture.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

using namespace OnboardingRoadFixture;

namespace {

int rounds = 9;

double ms(RealLoop::Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

TEST_F(OnboardingRoad, WholePreparation)
{
    startReceiver(Json::object());
    if (IsSkipped() || HasFatalFailure()) return;
    wire();
    startAll();
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->state() == "needsSetup"; }, 5s));
    std::vector<double> whole, withoutAnswer, own;
    for (int round = 0; round <= rounds; ++round) {
        stageTimes.clear();
        stages.clear();
        const auto busy = loop.busy;
        const auto started = RealLoop::Clock::now();
        onboarding->retry();
        ASSERT_TRUE(loop.runUntil([&] { return onboarding->state() == "prepared" && !onboarding->preparing(); }, 30s));
        const auto ended = RealLoop::Clock::now();
        RealLoop::Clock::time_point waiting{}, matched{};
        for (const auto& [name, at] : stageTimes) {
            if (name == "receiverWaiting") waiting = at;
            if (name == "responseMatched") matched = at;
        }
        ASSERT_NE(waiting, RealLoop::Clock::time_point{});
        if (round == 0) continue; // the first round creates the device key
        whole.push_back(ms(ended - started));
        withoutAnswer.push_back(ms((ended - started) - (matched - waiting)));
        own.push_back(ms(loop.busy - busy));
        std::printf("round %d: whole %.1f ms, without the answer wait %.1f ms, own work %.1f ms\n", round, whole.back(),
                    withoutAnswer.back(), own.back());
    }
    std::printf("median of %d: whole %.1f ms, without the answer wait %.1f ms, own work %.1f ms\n", rounds,
                median(whole), median(withoutAnswer), median(own));
    EXPECT_LT(median(withoutAnswer), 500.0);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (argc > 1) rounds = std::max(1, std::atoi(argv[1]));
    return RUN_ALL_TESTS();
}
