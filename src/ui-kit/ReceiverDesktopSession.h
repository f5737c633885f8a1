#pragma once

// The desktop session the apps run in, as far as placing windows goes. Inside
// a Wayland session a client can neither place its windows nor learn which
// strips the desktop's panels keep, whether it speaks Wayland itself (Qt's
// wayland platform) or X through XWayland (qt6-wayland missing, or
// QT_QPA_PLATFORM=xcb): the X server there sees the pointer only over X
// windows, and a popup placed by an X client lands at a stale place.

#include <string_view>

namespace ReceiverDesktopSession {

// Whether the app runs inside a Wayland session: Qt's platform is a wayland
// one, or it is xcb and WAYLAND_DISPLAY is set or XDG_SESSION_TYPE says
// "wayland" (XWayland). Other platforms (offscreen) have no desktop session.
// `waylandDisplay` and `sessionType` are the variables' values, null when unset.
bool wayland(std::string_view platform, const char* waylandDisplay, const char* sessionType);

// The strips a Wayland desktop keeps for its panels and does not tell its
// clients of, in logical pixels: a top bar (GNOME's and weston's are 32 high)
// and a bottom panel (KDE Plasma's is 44, floating a few pixels above the edge).
inline constexpr int topPanel = 32;
inline constexpr int bottomPanel = 48;

} // namespace ReceiverDesktopSession
