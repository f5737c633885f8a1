#include "ui-kit/ReceiverWindowShape.h"

#include <QBitmap>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

namespace ReceiverWindowShape {

namespace {

template <typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// A compositing manager owns the selection _NET_WM_CM_S<screen> while it runs.
bool compositing(xcb_connection_t* connection)
{
    char* host = nullptr;
    int display = 0, screen = 0;
    if (xcb_parse_display(nullptr, &host, &display, &screen) == 0) screen = 0;
    std::free(host);
    const std::string name = "_NET_WM_CM_S" + std::to_string(screen);
    const Reply<xcb_intern_atom_reply_t> atom(
        xcb_intern_atom_reply(connection,
                              xcb_intern_atom(connection, 1, static_cast<std::uint16_t>(name.size()), name.data()),
                              nullptr),
        &std::free);
    // Nobody ever asked for the atom: no compositing manager has run.
    if (!atom || atom->atom == XCB_ATOM_NONE) return false;
    const Reply<xcb_get_selection_owner_reply_t> owner(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, atom->atom), nullptr),
        &std::free);
    return owner && owner->owner != XCB_WINDOW_NONE;
}

class Follower final : public QObject {
public:
    Follower(QObject* application, xcb_connection_t* connection) : QObject(application), connection_(connection) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        const QEvent::Type type = event->type();
        if (type == QEvent::Show || type == QEvent::Resize) {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget != nullptr && widget->isWindow() && widget->testAttribute(Qt::WA_TranslucentBackground)) {
                reshape(*widget, type);
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void reshape(QWidget& window, QEvent::Type type)
    {
        // Asked at each showing: a compositing manager may start or stop at any time.
        if (type == QEvent::Show) composited_ = compositing(connection_);
        if (composited_) {
            if (!window.mask().isEmpty()) window.clearMask();
            return;
        }
        if (!window.isVisible() && type != QEvent::Show) return;
        // Sent before the window is mapped, so its first frame has a shape; its
        // layouts settle only afterwards, and then it takes its final shape.
        cut(window);
        if (type == QEvent::Show) {
            QTimer::singleShot(0, this, [this, target = QPointer<QWidget>(&window)] {
                QWidget* shown = target.data();
                if (shown != nullptr && !composited_ && shown->isVisible()) cut(*shown);
            });
        }
    }

    static void cut(QWidget& window) { window.setMask(drawnPart(window.grab().toImage(), window.size())); }

    xcb_connection_t* connection_;
    bool composited_ = true;
};

} // namespace

QRegion drawnPart(const QImage& image, QSize size)
{
    if (image.isNull() || size.isEmpty()) return {};
    QImage mask = image.createAlphaMask(Qt::ThresholdAlphaDither);
    // A grab at a device pixel ratio above one is larger than the window.
    if (mask.size() != size) mask = mask.scaled(size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
    return QRegion(QBitmap::fromImage(mask));
}

void followCompositing()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (x11 == nullptr || x11->connection() == nullptr) return;
    QCoreApplication::instance()->installEventFilter(new Follower(QCoreApplication::instance(), x11->connection()));
}

} // namespace ReceiverWindowShape
