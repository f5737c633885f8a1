#pragma once

// Asks a shown window to be maximized the way a title bar's maximize button
// asks (Qt's Wayland decoration sets the window's states, which becomes
// xdg_toplevel.set_maximized; on X11 _NET_WM_STATE), and waits for what the
// desktop makes of it. A Wayland compositor ends a client that answers its
// maximized configure wrongly; the client then exits in the middle of the
// wait, and the test with it. Construct it after the app's own event filters
// (KitFixedWindows): it sees each window's states before they do.

#include "support/QtWaitUntil.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QWidget>
#include <QWindow>

#include <chrono>
#include <map>
#include <memory>

namespace TestSupport {

class MaximizeProbe final : public QObject {
public:
    MaximizeProbe() { qApp->installEventFilter(this); }

    struct Outcome {
        bool maximizedOnce = false; // the desktop put the window in the maximized state
        bool settled = false;       // ... and, for a window of one size, took it back and it was drawn again
        QSize before, after;
        Qt::WindowStates states;
    };

    // For a window of one size: once the desktop has handled the request, and
    // where it maximized the window, until it took it back to its normal
    // state, the window was drawn again and the desktop has seen that picture.
    // For any other: until it is maximized and larger.
    Outcome maximize(QWidget& window, bool oneSize, std::chrono::seconds bound = std::chrono::seconds(60))
    {
        QWindow* handle = window.windowHandle();
        Outcome outcome;
        outcome.before = window.size();
        seen_[handle] = {};
        handle->setWindowStates(handle->windowStates() | Qt::WindowMaximized);
        if (oneSize) {
            // Once the desktop has handled the request: an X window manager
            // may have dropped it, the window having asked back at once.
            roundTrip(bound);
            // Still asking (Qt keeps the state asked for until the compositor
            // answers), or answered: then the answer runs its course.
            if (seen_[handle].maximized || (handle->windowStates() & Qt::WindowMaximized)) {
                outcome.settled = waitUntilPumping(
                    [&] {
                        const Seen& seen = seen_[handle];
                        // On Wayland the picture after is what the compositor judges; an
                        // X server may well show the old one again without asking.
                        const bool drawn = seen.paintedAfter || !QGuiApplication::platformName().startsWith("wayland");
                        return seen.normalAfter && drawn && window.size() == outcome.before;
                    },
                    bound);
                if (outcome.settled) roundTrip(bound);
            } else {
                outcome.settled = !(handle->windowStates() & Qt::WindowMaximized) && window.size() == outcome.before;
            }
        } else {
            outcome.settled = waitUntilPumping(
                [&] { return window.isMaximized() && window.size() != outcome.before && seen_[handle].painted; }, bound);
        }
        outcome.maximizedOnce = seen_[handle].maximized;
        outcome.after = window.size();
        outcome.states = handle->windowStates();
        return outcome;
    }

    // Shows a small window and waits until it is exposed: the desktop has then
    // handled every earlier request of this client, the last pictures included.
    static bool roundTrip(std::chrono::seconds bound = std::chrono::seconds(60))
    {
        auto probe = std::make_unique<QWidget>();
        probe->setWindowTitle(QStringLiteral("round trip"));
        probe->resize(40, 40);
        probe->show();
        return waitUntilPumping([&] { return probe->windowHandle()->isExposed(); }, bound);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::WindowStateChange && watched->isWindowType()) {
            const auto found = seen_.find(static_cast<QWindow*>(watched));
            if (found == seen_.end()) return false;
            if (static_cast<QWindow*>(watched)->windowStates() & Qt::WindowMaximized) {
                found->second.maximized = true;
                found->second.normalAfter = found->second.paintedAfter = false;
            } else if (found->second.maximized) {
                found->second.normalAfter = true;
            }
        } else if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            QWidget* top = static_cast<QWidget*>(watched)->window();
            const auto found = seen_.find(top->windowHandle());
            if (found != seen_.end()) {
                found->second.painted = true;
                if (found->second.normalAfter) found->second.paintedAfter = true;
            }
        }
        return false;
    }

private:
    struct Seen {
        bool maximized = false;
        bool normalAfter = false;
        bool painted = false;
        bool paintedAfter = false;
    };
    std::map<QWindow*, Seen> seen_;
};

} // namespace TestSupport
