#include "ui-kit/ReceiverWindowRoles.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>

#include <xcb/xcb.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

namespace ReceiverWindowRoles {

namespace {

QAccessibleInterface* windowRole(const QString& className, QObject* object)
{
    // Reached only when no more derived class of the widget has an
    // interface of its own (a dialog, a message box, a main window do).
    if (className != QLatin1String("QWidget") || !object->isWidgetType()) return nullptr;
    auto* widget = static_cast<QWidget*>(object);
    if (!widget->isWindow()) return nullptr;
    return new QAccessibleWidget(widget, widget->windowType() == Qt::Dialog ? QAccessible::Dialog : QAccessible::Window);
}

// XCB_ATOM_NONE is an enumerator; atoms are plain integers.
constexpr xcb_atom_t noAtom = XCB_ATOM_NONE;

xcb_atom_t atom(xcb_connection_t* connection, std::string_view name)
{
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(name.size()), name.data());
    std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(connection, cookie, nullptr), &std::free);
    return reply ? reply->atom : noAtom;
}

// Set after Qt has created the native window and before it maps it: Qt keeps
// states it finds there, and the window manager reads both when it maps.
void askNotATask(QWidget& window)
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    xcb_connection_t* connection = x11->connection();
    const auto id = static_cast<xcb_window_t>(window.winId());
    const std::array<xcb_atom_t, 2> states{atom(connection, "_NET_WM_STATE_SKIP_TASKBAR"),
                                           atom(connection, "_NET_WM_STATE_SKIP_PAGER")};
    const xcb_atom_t type = atom(connection, "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
    if (states[0] == noAtom || states[1] == noAtom || type == noAtom) return;
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
                        static_cast<std::uint32_t>(states.size()), states.data());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, id, atom(connection, "_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32,
                        1, &type);
    xcb_flush(connection);
}

class DropDown final : public QObject {
public:
    explicit DropDown(QWidget& window) : QObject(&window), window_(window) { window.installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The window manager drops a withdrawn window's states: asked again at every showing.
        if (watched == &window_ && event->type() == QEvent::Show) askNotATask(window_);
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget& window_;
};

} // namespace

void installAccessibleRoles() { QAccessible::installFactory(windowRole); }

void dropDownFromTray(QWidget& window)
{
    if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
    new DropDown(window);
}

} // namespace ReceiverWindowRoles
