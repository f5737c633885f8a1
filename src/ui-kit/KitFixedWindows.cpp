#include "ui-kit/KitFixedWindows.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QResizeEvent>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace KitFixedWindows {

namespace {

constexpr Qt::WindowStates oneSize = Qt::WindowMaximized | Qt::WindowFullScreen;
const QSize unbounded(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);

// An X window manager that forces the window again before it was seen back
// from its last answer, or this soon after, insists.
constexpr auto soon = std::chrono::seconds(3);

QWidget* widgetOf(const QWindow* window)
{
    const auto widgets = QApplication::topLevelWidgets();
    const auto found = std::ranges::find_if(widgets, [window](QWidget* widget) { return widget->windowHandle() == window; });
    return found != widgets.end() ? *found : nullptr;
}

// The size the app fixed, or an invalid size where it fixed none.
QSize ownSize(const QWindow& window)
{
    if (!window.isTopLevel()) return {};
    if (const QWidget* widget = widgetOf(&window)) {
        return widget->minimumSize() == widget->maximumSize() ? widget->minimumSize() : QSize();
    }
    return window.minimumSize() == window.maximumSize() ? window.minimumSize() : QSize();
}

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
}

xcb_window_t rootOf(xcb_connection_t* connection)
{
    if (connection == nullptr) return XCB_WINDOW_NONE;
    const xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    return screens.rem > 0 ? screens.data->root : xcb_window_t{XCB_WINDOW_NONE};
}

// The window manager's hints of a window of one size: no maximize. A plain
// window that customises nothing gets every button from Qt, so it names the
// ones it keeps.
void offerNoZoom(QWindow& window)
{
    Qt::WindowFlags flags = window.flags();
    if (window.type() == Qt::Window && !flags.testFlag(Qt::CustomizeWindowHint)) {
        flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                 Qt::WindowCloseButtonHint;
    }
    flags &= ~(Qt::WindowMaximizeButtonHint | Qt::WindowFullscreenButtonHint);
    if (flags != window.flags()) window.setFlags(flags);
}

class Guard final : public QObject {
public:
    explicit Guard(QObject* parent) : QObject(parent), wayland_(QGuiApplication::platformName().startsWith("wayland")) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // Qt takes a configure from the compositor inside some event (a queued
        // call, or the end of a picture): by then the limits must take any
        // size, and a window it configured maximized must keep its size from
        // the app before the app can run again.
        if (wayland_) settle();
        switch (event->type()) {
        case QEvent::Show:
            if (watched->isWidgetType()) showing(*static_cast<QWidget*>(watched));
            break;
        case QEvent::WindowStateChange:
            if (watched->isWindowType()) stateChanged(*static_cast<QWindow*>(watched));
            break;
        case QEvent::Resize:
            if (watched->isWindowType()) resized(*static_cast<QWindow*>(watched), static_cast<QResizeEvent*>(event)->size());
            break;
        case QEvent::Expose:
        case QEvent::UpdateRequest:
            // Each of them ends in a picture sent to the compositor.
            return wayland_ && picture(watched);
        default: break;
        }
        return false;
    }

private:
    struct Watch {
        QPointer<QWindow> window;
        QPointer<QWidget> widget;
        QSize own;                // its size while nothing forced another on it
        QSize forced;             // the last other size it was given
        bool held = false;        // maximized or full screen, as the desktop says
        bool kept = false;        // Wayland: its widget's size changes stay off the window
        QSize configured;         // ... at this size (Wayland), once known
        bool restoreAsked = false;
        bool comingBack = false;  // a come-back is queued
        bool answered = false;    // it answered a forcing, and was not seen back since
        std::chrono::steady_clock::time_point backAt; // when it was last seen back from an answer
        int insisted = 0;         // forcings in a row that came before or soon after it was back
    };

    // Whether the window answers an X window manager's forcing. One that
    // insists gets its way after `insistence` answers: the window keeps what
    // it is given, asking nothing, until the manager or a person lets it go,
    // and answers again once it has been back a while before the next forcing.
    static bool answering(Watch& watch)
    {
        const bool insisting = watch.answered || std::chrono::steady_clock::now() - watch.backAt < soon;
        watch.insisted = insisting ? watch.insisted + 1 : 0;
        if (watch.insisted >= insistence) return false;
        watch.answered = true;
        return true;
    }

    // The desktop shows the window at its own size in the normal state.
    static void seenBack(Watch& watch, const QWindow& window)
    {
        if (!watch.own.isValid() || (window.windowStates() & oneSize) || window.size() != watch.own) return;
        if (watch.answered) watch.backAt = std::chrono::steady_clock::now();
        watch.answered = false;
    }

    Watch* find(const QObject* object)
    {
        const auto found = std::ranges::find_if(watches_, [object](const Watch& watch) { return watch.window == object; });
        return found != watches_.end() ? &*found : nullptr;
    }

    Watch* findTop(QObject* watched)
    {
        if (watched->isWindowType()) return find(watched);
        if (!watched->isWidgetType()) return nullptr;
        auto* widget = static_cast<QWidget*>(watched);
        return widget->isWindow() && widget->windowHandle() != nullptr ? find(widget->windowHandle()) : nullptr;
    }

    void showing(QWidget& widget)
    {
        QWindow* window = widget.isWindow() ? widget.windowHandle() : nullptr;
        if (window == nullptr) return;
        Watch* watch = find(window);
        if (watch == nullptr) {
            std::erase_if(watches_, [](const Watch& known) { return known.window.isNull(); });
            watch = &watches_.emplace_back();
            watch->window = window;
            watch->widget = &widget;
        }
        if (!fixed(*window)) return;
        watch->own = ownSize(*window);
        // Qt's Wayland decoration reads no hints: it draws its buttons whatever they say.
        if (!wayland_) offerNoZoom(*window);
        // Shown maximized, it would ask the compositor for it in its first request.
        if (widget.windowState() & oneSize) widget.setWindowState(widget.windowState() & ~oneSize);
    }

    // On Wayland the limits a window of one size tells the compositor are
    // none: Qt keeps a window within them, and a maximized configure not
    // taken at its size ends the app, however late or unasked it comes. The
    // app's own size stays with the widget (its minimum and maximum), which
    // Qt copies onto the window whenever it changes them.
    //
    // The app may also fix another size while the compositor has the window
    // maximized (a message box refits to each new text): Qt resizes the
    // window, the compositor learns that size with the next commit, and each
    // change of limits commits, so the window can no longer be put back in
    // time. So from the moment Qt has taken a configure (its window's size is
    // no longer the widget's) until the window is seen in the normal state,
    // the widget counts as hidden while its window stays shown: Qt passes no
    // size from a hidden widget to its window and draws nothing of it. (A
    // widget not shown on screen would do as much, but Qt hides its window.)
    void settle()
    {
        for (Watch& watch : watches_) {
            QWindow* window = watch.window;
            QWidget* widget = watch.widget;
            if (window == nullptr || widget == nullptr || widget->minimumSize() != widget->maximumSize()) continue;
            if (window->minimumSize() != QSize(0, 0)) window->setMinimumSize(QSize(0, 0));
            if (window->maximumSize() != unbounded) window->setMaximumSize(unbounded);
            const bool apart = window->geometry().size() != widget->size();
            if (!watch.kept && apart && widget->isVisible() && window->isVisible()) keep(watch, true);
            // Whatever made them differ has passed.
            if (watch.kept && !watch.held && !apart) keep(watch, false);
        }
    }

    // Keeps the widget's sizes off its window, or lets them reach it again.
    static void keep(Watch& watch, bool kept)
    {
        QWidget* widget = watch.widget;
        if (watch.kept == kept || widget == nullptr) return;
        watch.kept = kept;
        if (kept) {
            widget->setAttribute(Qt::WA_WState_Visible, false);
            return;
        }
        if (widget->isHidden()) return;
        widget->setAttribute(Qt::WA_WState_Visible, true);
        // Whatever it would have refitted meanwhile (a message box refits
        // only while shown), and drawn.
        QCoreApplication::postEvent(widget, new QEvent(QEvent::LayoutRequest));
        widget->update();
    }

    // The compositor (or the X window manager) changed the window's state.
    // The window's watch where the app fixes its size. A window may fix its
    // size only as it is first shown (a message box does).
    Watch* fixedWatch(QWindow& window)
    {
        Watch* watch = find(&window);
        if (watch != nullptr && !watch->own.isValid()) watch->own = ownSize(window);
        return watch != nullptr && watch->own.isValid() ? watch : nullptr;
    }

    void stateChanged(QWindow& window)
    {
        Watch* watch = fixedWatch(window);
        if (watch == nullptr) return;
        seenBack(*watch, window);
        const Qt::WindowStates states = window.windowStates();
        if (!(states & oneSize)) {
            watch->held = false;
            keep(*watch, false);
            comeBackLater(window);
            return;
        }
        if (wayland_) {
            keep(*watch, true);
            // It takes the state at the size configured, shows one picture
            // at it and then asks to be restored: weston drops the request
            // while it waits for that picture.
            if (!watch->held) {
                watch->held = true;
                watch->configured = {};
                watch->restoreAsked = false;
            }
            return;
        }
        // However late the window manager (re-)applies it: asked to drop it
        // on the next turn, with the resize the manager makes beside it.
        comeBackLater(window);
    }

    void resized(QWindow& window, QSize size)
    {
        Watch* watch = fixedWatch(window);
        if (watch == nullptr) return;
        if (watch->held) {
            if (!watch->configured.isValid()) watch->configured = size;
            if (size != watch->own) watch->forced = size;
            return;
        }
        // A configure in the normal state: the app's sizes reach the window again.
        keep(*watch, false);
        const QSize own = ownSize(window);
        if (own.isValid() && size == own && size != watch->forced) {
            // The app itself fixed another size: that is its size now.
            watch->own = own;
        }
        if (size == watch->own) {
            seenBack(*watch, window);
            return;
        }
        // A window manager gave it another size with no state said (weston's
        // X window manager, which publishes none), or the compositor a size in
        // the normal state: it comes back.
        watch->forced = size;
        comeBackLater(window);
    }

    void comeBackLater(QWindow& window)
    {
        Watch* watch = find(&window);
        if (watch == nullptr || watch->comingBack) return;
        watch->comingBack = true;
        QTimer::singleShot(0, this, [this, target = QPointer<QWindow>(&window)] {
            if (target) comeBack(*target);
        });
    }

    void comeBack(QWindow& window)
    {
        Watch* watch = find(&window);
        if (watch == nullptr) return;
        watch->comingBack = false;
        if (watch->held) return;
        QWidget* widget = widgetOf(&window);
        const QSize own = watch->own;
        const bool stated = window.windowStates() & oneSize;
        if (wayland_ && stated) return;
        const QSize fixedNow = ownSize(window);
        const bool away = stated || watch->forced.isValid() ||
                          (widget != nullptr ? widget->size() : window.size()) != (fixedNow.isValid() ? fixedNow : own);
        // On Wayland the normal state is already back (the window asked for it
        // once per maximize): only the size follows.
        if (!wayland_ && away && !answering(*watch)) {
            watch->forced = {};
            return;
        }
        if (stated) {
            // Qt's request goes out only for a state its X11 window believes
            // it asked for; the raw request below reaches the manager either way.
            window.setWindowStates(window.windowStates() & ~oneSize);
            if (!watch->forced.isValid()) watch->forced = window.size();
        }
        if (widget != nullptr) {
            // Never fixed at a size it was forced into (its contents fitted to it meanwhile).
            if (widget->minimumSize() == widget->maximumSize() && widget->minimumSize() == watch->forced &&
                watch->forced != own) {
                widget->setFixedSize(own);
            }
            const QSize fixedAgain = ownSize(window);
            if (fixedAgain.isValid() && widget->size() != fixedAgain) widget->resize(fixedAgain);
            // A size it fixed while kept off the window reached only the widget.
            if (wayland_ && fixedAgain.isValid() && window.size() != fixedAgain) window.resize(fixedAgain);
        } else if (window.size() != own) {
            window.resize(own);
        }
        if (!wayland_ && watch->forced.isValid()) askNoState(window);
        watch->forced = {};
    }

    // weston's X window manager maximizes an X window whose title bar is
    // double-clicked without saying so (no _NET_WM_STATE), and keeps it placed
    // as maximized whatever size the window takes, until it is asked to drop
    // the state. Qt asks only for a state it believes the window has, so the
    // request goes out here; a manager that never put the window in either
    // state has nothing to drop.
    static void askNoState(QWindow& window)
    {
        auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t* connection = x11 != nullptr ? x11->connection() : nullptr;
        const xcb_window_t root = rootOf(connection);
        if (connection == nullptr || root == XCB_WINDOW_NONE) return;
        static const std::array<xcb_atom_t, 4> atoms{atom(connection, "_NET_WM_STATE"),
                                                     atom(connection, "_NET_WM_STATE_MAXIMIZED_HORZ"),
                                                     atom(connection, "_NET_WM_STATE_MAXIMIZED_VERT"),
                                                     atom(connection, "_NET_WM_STATE_FULLSCREEN")};
        if (std::ranges::find(atoms, xcb_atom_t{XCB_ATOM_NONE}) != atoms.end()) return;
        constexpr std::uint32_t remove = 0, fromApplication = 1;
        for (const auto& [first, second] : {std::pair{atoms[1], atoms[2]}, std::pair{atoms[3], xcb_atom_t{XCB_ATOM_NONE}}}) {
            xcb_client_message_event_t message{};
            message.response_type = XCB_CLIENT_MESSAGE;
            message.format = 32;
            message.window = static_cast<xcb_window_t>(window.winId());
            message.type = atoms[0];
            message.data.data32[0] = remove;
            message.data.data32[1] = first;
            message.data.data32[2] = second;
            message.data.data32[3] = fromApplication;
            xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&message));
        }
        xcb_flush(connection);
    }

    // Wayland: while the window is maximized or full screen only pictures of
    // the configured size are sent, and after the first the window asks to be
    // restored.
    bool picture(QObject* watched)
    {
        Watch* watch = findTop(watched);
        if (watch == nullptr || !watch->held || watch->window == nullptr) return false;
        QWindow& window = *watch->window;
        if (!(window.windowStates() & oneSize)) return false;
        if (!watch->configured.isValid()) watch->configured = window.size();
        if (window.size() != watch->configured) {
            // Resized meanwhile: back to the configured size before anything
            // is drawn; that brings a picture of its own.
            window.resize(watch->configured);
            return true;
        }
        QWidget* shown = watch->widget;
        // The picture itself passes (Qt asks for it inside the repaint below).
        if (drawing_) return false;
        if (shown != nullptr && watch->kept && !shown->isHidden()) {
            // Drawn as shown for this picture alone, its size still off the
            // window: the compositor takes the configure with it.
            const QPointer<QWidget> widget = shown;
            shown->setAttribute(Qt::WA_WState_Visible, true);
            drawing_ = true;
            shown->repaint();
            drawing_ = false;
            watch = findTop(watched);
            if (widget.isNull() || watch == nullptr) return true;
            if (watch->kept) shown->setAttribute(Qt::WA_WState_Visible, false);
        }
        if (!watch->restoreAsked) {
            watch->restoreAsked = true;
            // Once this picture is sent: before it, the compositor still has
            // the window in its old state and drops the request.
            QTimer::singleShot(0, this, [target = QPointer<QWindow>(&window)] {
                if (target && (target->windowStates() & oneSize)) target->setWindowStates(target->windowStates() & ~oneSize);
            });
        }
        return watch->kept;
    }

    const bool wayland_;
    bool drawing_ = false;
    std::vector<Watch> watches_;
};

} // namespace

bool fixed(const QWindow& window)
{
    return ownSize(window).isValid();
}

void install()
{
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new Guard(app));
}

} // namespace KitFixedWindows
