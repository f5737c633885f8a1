#pragma once

// Windows whose size the app fixes (their minimum is their maximum: the kit's
// card windows, the fitted scrolling windows, the settings window, message
// boxes) come back to their own size whatever the desktop did to them.
//
// On X11 their hints offer no maximize. A window manager that maximizes them
// all the same, with a state said (icewm) or none (weston's, through
// XWayland: a resize, and a state it keeps to itself), sees the window ask to
// leave the state and take its own size again; a size it was forced into
// never becomes its own.
//
// On Wayland a compositor ends a client whose picture does not match a
// maximized configure it has acknowledged, and Qt keeps a window within the
// limits it tells the compositor. So there a window of one size tells the
// compositor no limits (its own size stays with the widget): any configure is
// taken at its size, however late or unasked it comes, with nothing to lift
// or restore in between. From the moment Qt takes such a configure until the
// window is back in the normal state, sizes the app fixes meanwhile (a message
// box refitting to a new text) stay with the widget and never reach the
// window; it sends one picture at the size configured, asks to be restored,
// and in the normal state takes the size the app fixed last.

class QWindow;

namespace KitFixedWindows {

// An X window manager that forces a window of one size again before it is
// back, or within seconds of its coming back, this many times in a row is let
// be: the window keeps what it is given, asking nothing, until the manager or
// a person lets it go, and answers the next forcing that comes once it has
// been back a few seconds.
inline constexpr int insistence = 10;

// Whether the app fixes the window's size.
bool fixed(const QWindow& window);

// Watches every window of the application from this call on. Call once, after
// the application object exists and before any window is shown.
void install();

} // namespace KitFixedWindows
