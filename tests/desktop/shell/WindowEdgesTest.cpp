/*
 * Runs a table of points through WindowEdges::at and compares the edge it returns for each with
 * the expected one.
 */
#include "desktop/shell/WindowEdges.h"

#include <gtest/gtest.h>

namespace {

using WindowEdges::Edge;

// The band is 5 wide: 4.9 is left but 5 is none, and 1115 (1120 − 5) is already right. Within a
// band, a corner reaches 16 along the border: (15, 2) is topLeft, (16, 2) only top.
TEST(WindowEdges, TheBandAlongEachBorderResizesAndCornersReachAlongBoth)
{
    struct Case {
        // Fractions let a row sit just short of a limit, as 814.9 does.
        double x, y;
        bool resizable;
        Edge edge;
    };
    // A 1120 × 820 window.
    const Case cases[] = {
        {500, 400, true, Edge::none},
        {0, 400, true, Edge::left},
        {4.9, 400, true, Edge::left},
        {5, 400, true, Edge::none},
        {1119, 400, true, Edge::right},
        {1115, 400, true, Edge::right},
        {1114.9, 400, true, Edge::none},
        {500, 0, true, Edge::top},
        {500, 5, true, Edge::none},
        {500, 819, true, Edge::bottom},
        {500, 814.9, true, Edge::none},
        {0, 0, true, Edge::topLeft},
        {15, 2, true, Edge::topLeft},
        {16, 2, true, Edge::top},
        {2, 15, true, Edge::topLeft},
        {2, 16, true, Edge::left},
        {1110, 1, true, Edge::topRight},
        {1118, 12, true, Edge::topRight},
        {3, 810, true, Edge::bottomLeft},
        {10, 818, true, Edge::bottomLeft},
        {1119, 819, true, Edge::bottomRight},
        {1105, 817, true, Edge::bottomRight},
        {1118, 805, true, Edge::bottomRight},
        {1118, 803, true, Edge::right},
        // Outside the window, and a window that cannot be resized now.
        {-1, 400, true, Edge::none},
        {1120, 400, true, Edge::none},
        {500, 820, true, Edge::none},
        {0, 400, false, Edge::none},
        {0, 0, false, Edge::none},
    };
    for (const auto& c : cases) {
        // Every row fails on the same source line, so the trace tells which point it was.
        SCOPED_TRACE(testing::Message() << c.x << ", " << c.y << (c.resizable ? "" : " fixed"));
        // The far-side rows hold only for this size.
        EXPECT_EQ(WindowEdges::at({c.x, c.y, 1120, 820, c.resizable}), c.edge);
    }
}

} // namespace
