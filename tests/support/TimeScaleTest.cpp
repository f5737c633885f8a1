// The time scale's load factor: runnable threads per usable core, rounded up
// and capped, with the cores counted from the process's affinity (a run
// pinned to fewer cores than the machine has gets less of it).

#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <cstddef>

namespace {

TEST(TimeScale, TheLoadFactorIsThreadsPerCoreRoundedUpFromOneToFour)
{
    struct Case {
        double load;
        int cores;
        int factor;
    };
    const Case cases[] = {
        {0.0, 8, 1},  {8.0, 8, 1},   {8.01, 8, 2}, {16.0, 8, 2}, {31.5, 8, 4},
        {83.0, 8, 4}, {3.0, 2, 2},   {8.0, 2, 4},  {0.5, 1, 1},  {1.2, 1, 2},
        {2.0, 0, 2},  {-1.0, 4, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "load " << c.load << " on " << c.cores << " cores");
        EXPECT_EQ(TestSupport::timeScaleForLoad(c.load, c.cores), c.factor);
    }
}

TEST(TimeScale, OnlyTheCoresOfTheAffinityCount)
{
    cpu_set_t before;
    CPU_ZERO(&before);
    ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(TestSupport::usableCores(), CPU_COUNT(&before));
    std::size_t first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(TestSupport::usableCores(), 1);
    ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
}

} // namespace
