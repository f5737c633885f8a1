#pragma once

// Bringing a top-level window of either app to the front: shown, not
// minimised, on top and holding the keyboard, whatever the desktop. Every
// reopen and reveal goes through here, so that each behaves the same.
//
// An X window manager honours raise and activate. A Wayland compositor may
// ignore both (xdg-shell has no raise, and activation needs an xdg-activation
// token), tells its clients nothing of a minimise and offers no way to undo
// one; an X client under XWayland meets the same compositor. What every
// desktop does focus is a window it maps anew: there the window is hidden and
// shown again, unless Qt holds an activation token the desktop handed over
// (a tray host's, for the click on its icon) and the compositor takes tokens.
// On X a window shown again gets a new X window, which no window manager and
// no focus bookkeeping of Qt's still holds as the old one.

class QWidget;

namespace KitWindowFront {

enum class Road {
    // Clear the minimise, show, raise and activate: the window manager obeys.
    raise,
    // Ask for activation with the token Qt holds; remap when it does not come.
    activation,
    // Hide and show again: a window mapped anew is put on top and focused.
    remap,
};

// How a shown window that is not in front comes there. `wayland`: inside a
// Wayland session (ReceiverDesktopSession); `nativeWayland`: through Qt's own
// wayland platform; `token`: an activation token waits for Qt's next request.
Road road(bool wayland, bool nativeWayland, bool token);

// Whether `window` is shown, not minimised and the active window.
bool inFront(const QWidget& window);

// Shows `window` in front. Where the window manager restores a minimised
// window in its own time, the activation is asked again as the state arrives,
// for two seconds at most; a token that brings no activation within a second
// is given up for a remap.
void bringToFront(QWidget& window);

} // namespace KitWindowFront
