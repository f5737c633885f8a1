#pragma once

// Keeping a top-level window on the screen it is shown on: the area it may
// take (the screen's available geometry, less the window manager's frame),
// where it goes when it first opens, and where it goes when it grows.
// Every window of both apps places itself through these, so a window that
// grows after it was placed is moved back rather than left hanging off the
// screen, and one taller than the screen gets the screen's height and scrolls.

#include <QMargins>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <Qt>

class QScreen;
class QWidget;
class QScrollArea;

namespace ReceiverScreenFit {

// Whether this process runs inside a Wayland session (ReceiverDesktopSession),
// from Qt's platform and the process's environment.
bool waylandSession();
// The part of a screen a window may take: its available geometry, less the
// panels' strips in a Wayland session whose screen reports no strip of its own
// (Qt on Wayland knows none; under XWayland the desktop may say).
QRect usable(QRect geometry, QRect available, bool wayland);
QRect usable(const QScreen& screen);

// The client area's largest size inside `available` with `frame` around it.
QSize limit(QRect available, QMargins frame);
// The client geometry of a window of `client` size centred in `available`,
// then moved so that its frame lies inside it (top-left wins when it cannot).
QRect centred(QSize client, QMargins frame, QRect available);
// The client geometry at `topLeft`, moved the least so that its frame lies inside `available`.
QRect kept(QPoint topLeft, QSize client, QMargins frame, QRect available);
// A popup at a tray icon: under the icon, or above it when it does not fit
// below; centred on the icon horizontally; then kept inside `available`.
// An invalid `icon` places it at `cursor`.
QRect atIcon(QRect icon, QPoint cursor, QSize size, QRect available);

// The window's frame: what the window manager states or Qt measured once it
// is shown (under XWayland, where the compositor's frame window holds a
// shadow, a title bar's allowance), none for frameless windows and popups,
// else a title bar's allowance. While the desktop holds the window at a size
// not its own, the frame last seen in its normal state.
QMargins frame(const QWidget& window);
// The usable area of the window's screen (the primary one before it has one).
QRect available(const QWidget& window);
// Moves a window so that its client area starts at `clientTopLeft`.
void moveClient(QWidget& window, QPoint clientTopLeft);
// Moves a shown or hidden window the least so that its frame lies inside its screen.
void keepOnScreen(QWidget& window);
// Centres a window on its screen, its frame inside it.
void centre(QWidget& window);
// Makes `window` a transient of `owner`'s window while the owner is shown, so
// that a Wayland compositor places it with its owner and keeps it above it (a
// Wayland client cannot place a window itself; an X window manager hears of an
// owner only for Qt's dialog types); with no shown owner it stands alone.
// Called before each show.
void keepWith(QWidget& window, const QWidget* owner);

// A window holding one content widget of its own fixed size in a vertical
// scroller: fitScrollingWindow gives it the content's size, or the screen's
// height and a scroll bar where the screen is shorter. A translucent content
// (Qt::WA_TranslucentBackground) makes a translucent window; set the content
// before the window is first shown.
QWidget* scrollingWindow(Qt::WindowFlags flags);
void setScrolledContent(QWidget& window, QWidget* content);
void fitScrollingWindow(QWidget& window);

// A scroll area for a window's content that paints nothing of its own and
// scrolls only vertically, so the content's own background shows through.
QScrollArea* verticalScroller(QWidget* parent);

} // namespace ReceiverScreenFit
