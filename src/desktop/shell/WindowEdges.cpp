/*
 * Classifies a point by border, testing corners before sides since a corner point also lies on a
 * side.
 */
#include "desktop/shell/WindowEdges.h"

namespace WindowEdges {

Edge at(const Input& input)
{
    if (!input.resizable) return Edge::none;
    const double x = input.x, y = input.y, w = input.width, h = input.height;
    if (x < 0 || y < 0 || x >= w || y >= h) return Edge::none;
    // In an 800 by 600 window, 3, 10 is topLeft, 3, 300 is left, and 10, 10 is none: a corner is
    // longer along the border, not deeper.
    const bool left = x < band, right = x >= w - band, top = y < band, bottom = y >= h - band;
    const bool nearLeft = x < corner, nearRight = x >= w - corner, nearTop = y < corner, nearBottom = y >= h - corner;
    if ((top && nearLeft) || (left && nearTop)) return Edge::topLeft;
    if ((top && nearRight) || (right && nearTop)) return Edge::topRight;
    if ((bottom && nearLeft) || (left && nearBottom)) return Edge::bottomLeft;
    if ((bottom && nearRight) || (right && nearBottom)) return Edge::bottomRight;
    if (left) return Edge::left;
    if (right) return Edge::right;
    if (top) return Edge::top;
    if (bottom) return Edge::bottom;
    return Edge::none;
}

} // namespace WindowEdges
