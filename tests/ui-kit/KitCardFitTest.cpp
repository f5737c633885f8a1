/*
 * Checks card sizing at its edges, where one point or a fraction decides: the margin left on the
 * screen, the minimum height of 120, rounding up and the least change that counts.
 */
#include "ui-kit/KitCardFit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using KitCardFit::Size;

TEST(KitCardFit, WantedSizesStayThirtyTwoPointsInsideTheVisibleFrame)
{
    struct Case {
        Size wanted;
        std::optional<Size> screen;
        Size expected;
    };
    // Each axis is limited on its own to the screen less 32: height 431 leaves 399, so 400 shrinks
    // by one, while 432 leaves exactly 400. Without a screen nothing is limited.
    const Case cases[] = {
        {{560, 400}, Size{1000, 400}, {560, 368}},
        {{560, 400}, Size{1000, 432}, {560, 400}},
        {{560, 400}, Size{1000, 431}, {560, 399}},
        {{560, 400}, Size{591, 1000}, {559, 400}},
        {{560, 400}, Size{592, 1000}, {560, 400}},
        {{560, 4000}, std::nullopt, {560, 4000}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.wanted.height) + " on " +
                     (c.screen ? std::to_string(c.screen->height) : std::string("no screen")));
        EXPECT_EQ(KitCardFit::clamp(c.wanted, c.screen), c.expected);
    }
}

TEST(KitCardFit, RequestedHeightsBelowTheMinimumOrNotFiniteAreIgnored)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double requested;
        std::optional<double> applied;
    };
    // The minimum applies before rounding: 119.5 is refused though it would round up to 120, while
    // 120.2 passes and becomes 121.
    const Case cases[] = {
        {119.5, std::nullopt}, {119.999, std::nullopt}, {120, 120}, {120.2, 121}, {340, 340},
        {inf, std::nullopt},   {-inf, std::nullopt},     {nan, std::nullopt}, {-1, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested);
        EXPECT_EQ(KitCardFit::requestedHeight(c.requested), c.applied);
    }
}

TEST(KitCardFit, MeasuredHeightsAreRoundedUpBeforeTheMinimumApplies)
{
    EXPECT_EQ(KitCardFit::measuredHeight(119), std::nullopt);
    // Rounding comes first here, so 119.2 becomes 120 and is accepted, where a requested 119.5 is
    // refused.
    EXPECT_EQ(KitCardFit::measuredHeight(119.2), 120);
    EXPECT_EQ(KitCardFit::measuredHeight(400.01), 401);
    EXPECT_EQ(KitCardFit::measuredHeight(std::nan("")), std::nullopt);
}

TEST(KitCardFit, OnlyMovesOfMoreThanHalfAPointCount)
{
    // A difference of exactly 0.5 does not count in either direction; 0.51 does.
    EXPECT_FALSE(KitCardFit::changed(400.5, 400));
    EXPECT_TRUE(KitCardFit::changed(400.51, 400));
    EXPECT_FALSE(KitCardFit::changed(399.5, 400));
    EXPECT_TRUE(KitCardFit::changed(0, 400));
}

} // namespace
