#include "ui-kit/KitWindowFront.h"

#include "ui-kit/ReceiverScreenFit.h"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWidget>
#include <QWindow>

namespace KitWindowFront {

namespace {

constexpr int followWindowMs = 2000;
constexpr int tokenWaitMs = 1000;
constexpr char requestName[] = "movra-front-request";

bool nativeWaylandPlatform() { return QGuiApplication::platformName().startsWith(QStringLiteral("wayland")); }

bool tokenWaiting() { return !qEnvironmentVariableIsEmpty("XDG_ACTIVATION_TOKEN"); }

void showRestored(QWidget& window)
{
    if (window.windowState() & Qt::WindowMinimized) window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
}

// Qt on Wayland activates only with a token; asked without one it does nothing but warn.
void activate(QWidget& window, bool nativeWayland)
{
    if (nativeWayland && !tokenWaiting()) return;
    window.activateWindow();
    // Qt takes the token while it asks; one it could not use is stale by now,
    // and must reach no program this app starts.
    qunsetenv("XDG_ACTIVATION_TOKEN");
}

void showInFront(QWidget& window, bool nativeWayland)
{
    showRestored(window);
    activate(window, nativeWayland);
}

// Follows one request until the window is in front: asks again for the
// activation as an X window manager reports a restored state, and remaps a
// window whose token brought nothing. Ends at its deadline or with the window.
class FrontRequest final : public QObject {
public:
    FrontRequest(QWidget& window, bool tokenAsked) : QObject(&window), window_(window)
    {
        setObjectName(QString::fromLatin1(requestName));
        window.installEventFilter(this);
        QTimer::singleShot(followWindowMs, this, [this] { deleteLater(); });
        // Only Qt's wayland platform takes tokens: remapped there at once.
        if (tokenAsked) {
            QTimer::singleShot(tokenWaitMs, this, [this] {
                if (inFront(window_)) return;
                window_.hide();
                showInFront(window_, true);
            });
        }
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched != &window_) return false;
        switch (event->type()) {
        case QEvent::WindowActivate:
            if (inFront(window_)) deleteLater();
            break;
        case QEvent::WindowStateChange:
            // A window manager restores a minimised window in its own time; an
            // activation asked before that may be dropped.
            if (!window_.isMinimized() && !window_.isActiveWindow() && !nativeWaylandPlatform()) {
                window_.raise();
                window_.activateWindow();
            }
            break;
        default: break;
        }
        return false;
    }

private:
    QWidget& window_;
};

void dropRequest(QWidget& window)
{
    delete window.findChild<FrontRequest*>(QString::fromLatin1(requestName), Qt::FindDirectChildrenOnly);
}

// Shows a hidden window in front. On X a window shown again soon after it was
// hidden is one its manager may still be letting go of, and Qt then misses the
// focus it is given (the focus-out of the old mapping is read after the
// focus-in): it gets a new X window. On Wayland hiding already ended its surface.
void showHidden(QWidget& window, bool nativeWayland)
{
    if (!nativeWayland && window.windowHandle() != nullptr && window.windowHandle()->handle() != nullptr) {
        window.windowHandle()->destroy();
    }
    // Mapped anew: every desktop puts it on top and focuses it.
    showInFront(window, nativeWayland);
    new FrontRequest(window, false);
}

} // namespace

Road road(bool wayland, bool nativeWayland, bool token)
{
    if (!wayland) return Road::raise;
    if (nativeWayland && token) return Road::activation;
    return Road::remap;
}

bool inFront(const QWidget& window) { return window.isVisible() && !window.isMinimized() && window.isActiveWindow(); }

void bringToFront(QWidget& window)
{
    dropRequest(window);
    const bool nativeWayland = nativeWaylandPlatform();
    if (!window.isVisible()) {
        showHidden(window, nativeWayland);
        return;
    }
    if (inFront(window)) {
        window.raise();
        return;
    }
    switch (road(ReceiverScreenFit::waylandSession(), nativeWayland, tokenWaiting())) {
    case Road::raise:
        showRestored(window);
        window.activateWindow();
        new FrontRequest(window, false);
        break;
    case Road::activation:
        showInFront(window, nativeWayland);
        new FrontRequest(window, true);
        break;
    case Road::remap:
        window.hide();
        showHidden(window, nativeWayland);
        break;
    }
}

} // namespace KitWindowFront
