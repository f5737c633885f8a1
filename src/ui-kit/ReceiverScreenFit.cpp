#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/ReceiverDesktopSession.h"

#include "ui-kit/ReceiverFocusRing.h"

#include <QGuiApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QVariant>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace ReceiverScreenFit {

namespace {

// Before the window manager has framed a window its frame is unknown; a title
// bar of this height and thin borders cover the usual ones.
constexpr QMargins assumedFrame{4, 32, 4, 4};

// The frame an X window manager states it draws (_NET_FRAME_EXTENTS): its
// borders and title bar, without the shadow some draw around them.
std::optional<QMargins> statedFrame(const QWindow& window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
    if (connection == nullptr) return std::nullopt;
    static const xcb_atom_t extents = [connection] {
        constexpr std::string_view name = "_NET_FRAME_EXTENTS";
        const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
            xcb_intern_atom_reply(connection,
                                  xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data()),
                                  nullptr),
            &std::free);
        return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    }();
    if (extents == XCB_ATOM_NONE) return std::nullopt;
    const std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)> reply(
        xcb_get_property_reply(connection,
                               xcb_get_property(connection, 0, static_cast<xcb_window_t>(window.winId()), extents,
                                                XCB_ATOM_CARDINAL, 0, 4),
                               nullptr),
        &std::free);
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 ||
        xcb_get_property_value_length(reply.get()) != 4 * sizeof(std::uint32_t))
        return std::nullopt;
    std::array<std::uint32_t, 4> sides{}; // left, right, top, bottom
    std::memcpy(sides.data(), xcb_get_property_value(reply.get()), sizeof sides);
    return QMargins(static_cast<int>(sides[0]), static_cast<int>(sides[2]), static_cast<int>(sides[1]),
                    static_cast<int>(sides[3]));
}

// Whether the desktop holds the window at a size of its own choosing: a
// maximized or full-screen state, or a window of one size at another size
// (weston's X window manager maximizes one without saying so).
bool forced(const QWidget& window, const QWindow& handle)
{
    if (handle.windowStates() & (Qt::WindowMaximized | Qt::WindowFullScreen)) return true;
    return window.minimumSize() == window.maximumSize() && window.size() != window.minimumSize();
}

// Where the last frame seen in the window's normal state is kept.
constexpr char normalFrameKey[] = "movra-normal-frame";

} // namespace

bool waylandSession()
{
    return ReceiverDesktopSession::wayland(QGuiApplication::platformName().toStdString(), std::getenv("WAYLAND_DISPLAY"),
                                           std::getenv("XDG_SESSION_TYPE"));
}

QRect usable(QRect geometry, QRect available, bool wayland)
{
    if (!wayland || available != geometry) return available;
    return available.adjusted(0, ReceiverDesktopSession::topPanel, 0, -ReceiverDesktopSession::bottomPanel);
}

QRect usable(const QScreen& screen) { return usable(screen.geometry(), screen.availableGeometry(), waylandSession()); }

QSize limit(QRect available, QMargins frame)
{
    return {std::max(0, available.width() - frame.left() - frame.right()),
            std::max(0, available.height() - frame.top() - frame.bottom())};
}

QRect kept(QPoint topLeft, QSize client, QMargins frame, QRect available)
{
    QRect outer = QRect(topLeft, client).marginsAdded(frame);
    // Right and bottom first, so that the top-left edge wins on a screen too small for the frame.
    if (outer.right() > available.right()) outer.moveRight(available.right());
    if (outer.bottom() > available.bottom()) outer.moveBottom(available.bottom());
    if (outer.left() < available.left()) outer.moveLeft(available.left());
    if (outer.top() < available.top()) outer.moveTop(available.top());
    return outer.marginsRemoved(frame);
}

QRect centred(QSize client, QMargins frame, QRect available)
{
    QRect outer = QRect(QPoint(0, 0), client).marginsAdded(frame);
    outer.moveCenter(available.center());
    return kept(outer.marginsRemoved(frame).topLeft(), client, frame, available);
}

QRect atIcon(QRect icon, QPoint cursor, QSize size, QRect available)
{
    const QPoint anchor = icon.isValid() ? icon.center() : cursor;
    QPoint place(anchor.x() - size.width() / 2, anchor.y());
    if (icon.isValid()) {
        // The icon sits in a panel outside the available area: the popup starts at the area's edge.
        const int below = std::max(icon.bottom() + 1, available.top());
        const int above = std::min(icon.top(), available.bottom() + 1) - size.height();
        place.setY(below + size.height() - 1 <= available.bottom() ? below : above);
    }
    return kept(place, size, {}, available);
}

QMargins frame(const QWidget& window)
{
    const Qt::WindowType type = window.windowType();
    if (window.windowFlags().testFlag(Qt::FramelessWindowHint) || type == Qt::Popup || type == Qt::ToolTip)
        return {};
    QWindow* handle = window.windowHandle();
    if (handle == nullptr || !handle->isVisible()) return assumedFrame;
    // A frame seen while the desktop forces the window's size (a maximized
    // title bar, no frame at all) is not the one it comes back to: the last
    // one seen in the normal state stands for it meanwhile.
    if (forced(window, *handle)) {
        const QVariant normal = handle->property(normalFrameKey);
        return normal.canConvert<QMargins>() ? normal.value<QMargins>() : assumedFrame;
    }
    QMargins seen = assumedFrame;
    const bool x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr;
    if (const std::optional<QMargins> stated = statedFrame(*handle)) {
        seen = *stated;
    } else if (!x11 || !waylandSession()) {
        // Qt measures the manager's frame window around the client (on
        // Wayland, its own decoration).
        if (const QMargins reported = handle->frameMargins(); !reported.isNull()) seen = reported;
    }
    // Else an X window manager inside a Wayland session, the compositor's:
    // weston's states no frame, and its frame window holds a shadow 32 px
    // wide on every side that takes no room on the screen. The assumed title
    // bar stands for its frame.
    handle->setProperty(normalFrameKey, QVariant::fromValue(seen));
    return seen;
}

QRect available(const QWidget& window)
{
    const QScreen* screen = window.screen();
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    return screen != nullptr ? usable(*screen) : QRect(QPoint(0, 0), window.size());
}

void moveClient(QWidget& window, QPoint clientTopLeft)
{
    // A window's move() places its frame.
    const QMargins margins = frame(window);
    if (clientTopLeft != window.geometry().topLeft())
        window.move(clientTopLeft - QPoint(margins.left(), margins.top()));
}

void keepOnScreen(QWidget& window)
{
    moveClient(window, kept(window.geometry().topLeft(), window.size(), frame(window), available(window)).topLeft());
}

void centre(QWidget& window)
{
    moveClient(window, centred(window.size(), frame(window), available(window)).topLeft());
}

void keepWith(QWidget& window, const QWidget* owner)
{
    const QWidget* top = owner != nullptr ? owner->window() : nullptr;
    QWindow* parent = top != nullptr && top->isVisible() ? top->windowHandle() : nullptr;
    window.winId();
    if (QWindow* handle = window.windowHandle(); handle != nullptr && handle->transientParent() != parent)
        handle->setTransientParent(parent);
}

QWidget* scrollingWindow(Qt::WindowFlags flags)
{
    auto* window = new QWidget(nullptr, flags);
    auto* layout = new QVBoxLayout(window);
    layout->setContentsMargins(0, 0, 0, 0);
    QScrollArea* scroller = verticalScroller(window);
    scroller->setObjectName(QStringLiteral("movra-window-scroller"));
    // Not a stop of its own for Tab, where it would show nothing: it scrolls
    // to whichever of the content's controls Tab reaches.
    scroller->setFocusPolicy(Qt::NoFocus);
    layout->addWidget(scroller);
    ReceiverFocusRing::startUnfocused(*window);
    return window;
}

void setScrolledContent(QWidget& window, QWidget* content)
{
    auto* scroller = window.findChild<QScrollArea*>(QStringLiteral("movra-window-scroller"));
    if (scroller == nullptr) return;
    scroller->setWidget(content);
    // The scroller turns its content's background filling on. A content that
    // asks for no background of its own (a translucent card) would then count
    // as opaque and have nothing painted under it: each repaint would lay the
    // card's translucent fill over what the last one left, old texts included.
    content->setAutoFillBackground(false);
    // Such a card is seen over what lies behind the window, as the kit's other
    // windows are: the window is cleared before each repaint, never filled.
    if (content->testAttribute(Qt::WA_TranslucentBackground)) window.setAttribute(Qt::WA_TranslucentBackground);
}

void fitScrollingWindow(QWidget& window)
{
    auto* scroller = window.findChild<QScrollArea*>(QStringLiteral("movra-window-scroller"));
    if (scroller == nullptr || scroller->widget() == nullptr) return;
    const QSize wanted = scroller->widget()->size();
    const QSize most = limit(available(window), frame(window));
    const bool scrolls = wanted.height() > most.height();
    const int bar = scrolls ? scroller->verticalScrollBar()->sizeHint().width() : 0;
    const QSize size(wanted.width() + bar, std::min(wanted.height(), most.height()));
    if (window.size() != size) window.setFixedSize(size);
}

QScrollArea* verticalScroller(QWidget* parent)
{
    auto* area = new QScrollArea(parent);
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    area->setWidgetResizable(false);
    area->setAutoFillBackground(false);
    area->viewport()->setAutoFillBackground(false);
    area->viewport()->setBackgroundRole(QPalette::NoRole);
    return area;
}

} // namespace ReceiverScreenFit
