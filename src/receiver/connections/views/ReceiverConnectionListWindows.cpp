/*
 * Turns a list key into a host choice, a session and a window. show() checks the key, fetches the
 * session, builds panel and window when none exists yet and then brings the window to the front.
 * The window carries its key as a property, from which the event filter finds the session again on
 * closing. sessionFor_ must therefore give the same session for a host while its window lives, or
 * the close would reach another session than the one the panel draws.
 */
#include "receiver/connections/views/ReceiverConnectionListWindows.h"

#include "receiver/connections/views/ReceiverConnectionListPanel.h"
#include "ui-kit/KitWindowFront.h"

#include <QEvent>
#include <QGuiApplication>
#include <QScreen>

ReceiverConnectionListWindows::ReceiverConnectionListWindows(SessionFor sessionFor,
                                                             KitCardWindow::VisibleFrame visibleFrame,
                                                             QObject* parent)
    : QObject(parent), sessionFor_(std::move(sessionFor)), visibleFrame_(std::move(visibleFrame))
{
}

ReceiverConnectionListWindows::~ReceiverConnectionListWindows()
{
    // The windows are made without a parent, so they are deleted here; a QPointer whose window is
    // already gone is null, and deleting null does nothing.
    for (auto& [key, window] : windows_) delete window.data();
}

bool ReceiverConnectionListWindows::hostOfKey(const QString& key, std::optional<Host>& host)
{
    // Cleared first, so a rejected key also leaves none; the return value alone tells it from
    // "all".
    host.reset();
    if (key == QStringLiteral("codex")) host = Host::codex;
    else if (key == QStringLiteral("claude")) host = Host::claude;
    else if (key != QStringLiteral("all")) return false;
    return true;
}

KitCardWindow* ReceiverConnectionListWindows::window(const QString& key) const
{
    const auto found = windows_.find(key);
    return found == windows_.end() ? nullptr : found->second.data();
}

bool ReceiverConnectionListWindows::show(const QString& key)
{
    std::optional<Host> host;
    if (!hostOfKey(key, host)) return false;
    const auto session = sessionFor_(host);
    if (!session) return false;
    KitCardWindow* shown = window(key);
    if (shown == nullptr) {
        auto* panel = new ReceiverConnectionListPanel(session, [frame = visibleFrame_]() -> std::optional<double> {
            if (const auto size = frame ? frame() : std::nullopt) return size->height();
            return std::nullopt;
        });
        shown = new KitCardWindow(panel, QSize(ReceiverConnectionListPanel::width, 280), visibleFrame_);
        shown->setWindowTitle(QString::fromStdString(session->title()));
        shown->setProperty("movraListKey", key);
        shown->setObjectName("movra-connection-list-" + key);
        shown->installEventFilter(this);
        if (const QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = shown->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            shown->move(frame.topLeft());
        }
        windows_[key] = shown;
    }
    KitWindowFront::bringToFront(*shown);
    return true;
}

bool ReceiverConnectionListWindows::eventFilter(QObject* watched, QEvent* event)
{
    // The close is observed, not consumed: the base class returns false, so the window still
    // handles the event itself.
    if (event->type() == QEvent::Close) {
        std::optional<Host> host;
        if (hostOfKey(watched->property("movraListKey").toString(), host)) {
            // The window stays for reuse; only its session stops listening.
            if (const auto session = sessionFor_(host)) session->close();
        }
    }
    return QObject::eventFilter(watched, event);
}
