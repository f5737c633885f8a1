#pragma once

// Windows whose size the app fixes (their minimum is their maximum: the kit's
// card windows, the fitted scrolling windows, the settings window, message
// boxes) are never left maximized nor full screen.
//
// They offer neither: on X11 their window-manager hints have no maximize.
// Where a title bar asks all the same (Qt's Wayland decoration always draws a
// maximize button) or the desktop puts one there, the window asks to be
// restored at once. On Wayland that takes care: once Qt has acknowledged a
// maximized configure, the compositor ends the client (xdg_wm_base error
// "invalid_surface_state") for any picture of another size, and Qt keeps a
// window of one size at its own size; weston moreover sends no further
// configure until a picture of the maximized size has come. So a window whose
// own title bar asked has its limits lifted until the compositor's answer is
// taken: it shows that size for a moment, asks to be restored and gets its
// limits back. One the desktop maximized unasked draws nothing until the
// compositor restores it.

class QWindow;

namespace KitFixedWindows {

// Whether the app fixes the window's size.
bool fixed(const QWindow& window);

// Watches every window of the application from this call on. Call once, after
// the application object exists and before any window is shown.
void install();

} // namespace KitFixedWindows
