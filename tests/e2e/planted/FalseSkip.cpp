// Planted faults: skips whose cause is not so. The first skips for want of a
// Wayland compositor whatever the screen, as a wrong platform check would;
// the second names no cause. Each must fail its program where the cause is
// absent (ci-planted.sh), and only the first may pass where it is true.
#include "support/SkipStatus.h"

#include <gtest/gtest.h>

namespace {

TEST(PlantedFalseSkip, SkipsForWantOfWaylandWhateverTheScreen)
{
    MOVRA_SKIP_LACKING(wayland) << "planted: a platform check that is always wrong";
}

TEST(PlantedFalseSkip, NamesNoCause)
{
    GTEST_SKIP() << "planted: no reason a run could check";
}

} // namespace
