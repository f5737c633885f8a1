#pragma once

// What kind of window each top-level is, told to the desktop: to assistive
// tools (a window is a frame, or a dialog) and to the window manager (a
// panel that drops down from the tray icon is no task of its own).

class QWidget;

namespace ReceiverWindowRoles {

// Qt gives a top-level widget of no window class of its own (a plain QWidget,
// the kit's windows) the role of a filler, which screen readers do not
// announce as a window. From this call on, such windows are frames, and
// dialogs when their type is Qt::Dialog. Call once, after the application
// object exists and before any window is shown.
void installAccessibleRoles();

// Each time `window` is shown on X11 it asks to stay out of the taskbar, the
// pager and Alt+Tab: the skip-taskbar and skip-pager states, and the window
// type of a menu that drops down, which window managers leave out of their
// switchers. Elsewhere (Wayland) nothing changes.
void dropDownFromTray(QWidget& window);

} // namespace ReceiverWindowRoles
