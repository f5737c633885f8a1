/*
 * Decides whether a press drags the window by ruling out cases in turn: full screen, points
 * outside the view or below the header, the window's own buttons, then what the page posted.
 */
#include "desktop/shell/HeaderHitTest.h"

#include <cmath>

namespace HeaderHitTest {

namespace {

// Edges count as inside: x 10, width 20 and slack 2 accept 8 to 32.
bool near(const ShellPageMessages::Rect& rect, Point point, double slack)
{
    return point.x >= rect.x - slack && point.x <= rect.x + rect.width + slack && point.y >= rect.y - slack
           && point.y <= rect.y + rect.height + slack;
}

} // namespace

bool drags(const Input& input)
{
    if (input.fullscreen) return false;
    if (input.point.x < 0 || input.point.y < 0 || input.point.x >= input.viewWidth || input.point.y >= input.viewHeight) {
        return false;
    }
    const double header = input.geometry ? input.geometry->headerHeight : defaultHeaderHeight;
    if (input.point.y >= header) return false;
    for (const auto& control : input.controls) {
        if (near(control, input.point, 2)) return false;
    }
    if (!input.geometry) {
        // Nothing measured yet: an empty window drags; a page's strip only at its top.
        return !input.pageHasUrl || input.point.y < staleStrip;
    }
    if (input.geometry->blocked) return false;
    for (const auto& rect : input.geometry->rects) {
        if (near(rect, input.point, 1)) return false;
    }
    // Geometry posted for a view size 1 or more off counts only in the top strip: y 27 drags, y 28
    // does not.
    if (std::fabs(input.geometry->width - input.viewWidth) >= 1 || std::fabs(input.geometry->height - input.viewHeight) >= 1) {
        return input.point.y < staleStrip;
    }
    return true;
}

} // namespace HeaderHitTest
