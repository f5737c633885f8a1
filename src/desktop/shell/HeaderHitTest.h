#pragma once

// Whether a press in the web-app window's header strip moves the window or
// goes to the page, decided only from the geometry the page last posted.
// Coordinates are the web view's, y growing downward from its top edge.

#include "desktop/shell/ShellPageMessages.h"

#include <vector>

namespace HeaderHitTest {

struct Point {
    double x = 0, y = 0;
};

struct Input {
    Point point;
    double viewWidth = 0, viewHeight = 0;
    const ShellPageMessages::ChromeGeometry* geometry = nullptr; // none posted yet
    bool fullscreen = false;
    bool pageHasUrl = false;
    std::vector<ShellPageMessages::Rect> controls; // the window's own buttons
};

// Below the strip's first 28 points only fresh geometry is trusted.
inline constexpr double staleStrip = 28;
inline constexpr double defaultHeaderHeight = 56;

bool drags(const Input& input);

} // namespace HeaderHitTest
