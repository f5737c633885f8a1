// Which sessions count as Wayland ones: Qt's platform first, then, for an X
// client, the session's variables.

#include "ui-kit/ReceiverDesktopSession.h"

#include <gtest/gtest.h>

namespace {

TEST(DesktopSession, AnXClientInsideAWaylandSessionCountsAsWayland)
{
    // The platform name and both session variables are passed in as plain strings, so no row has
    // to change the process environment. A null pointer stands for an unset variable and "" for
    // one that is set but empty; both mean no Wayland display.
    const struct {
        const char* name;
        const char* platform;
        const char* waylandDisplay;
        const char* sessionType;
        bool wayland;
    } cases[] = {
        {"native wayland", "wayland", nullptr, nullptr, true},
        {"native wayland with EGL", "wayland-egl", "wayland-0", "wayland", true},
        {"an X11 session", "xcb", nullptr, "x11", false},
        {"no session type at all", "xcb", nullptr, nullptr, false},
        {"XWayland, by its display", "xcb", "wayland-0", nullptr, true},
        {"XWayland, by the session's type", "xcb", nullptr, "wayland", true},
        {"an empty display is none", "xcb", "", "x11", false},
        {"offscreen inside a Wayland session draws no window", "offscreen", "wayland-0", "wayland", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The variables count just for the "xcb" platform: with "wayland-0" set, xcb gives true
        // but offscreen gives false.
        EXPECT_EQ(ReceiverDesktopSession::wayland(c.platform, c.waylandDisplay, c.sessionType), c.wayland);
    }
}

} // namespace
