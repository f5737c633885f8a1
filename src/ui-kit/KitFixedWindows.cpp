#include "ui-kit/KitFixedWindows.h"

#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace KitFixedWindows {

namespace {

constexpr Qt::WindowStates oneSize = Qt::WindowMaximized | Qt::WindowFullScreen;

QWidget* widgetOf(const QWindow* window)
{
    const auto widgets = QApplication::topLevelWidgets();
    const auto found = std::ranges::find_if(widgets, [window](QWidget* widget) { return widget->windowHandle() == window; });
    return found != widgets.end() ? *found : nullptr;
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
        switch (event->type()) {
        case QEvent::Show:
            if (watched->isWidgetType()) showing(*static_cast<QWidget*>(watched));
            break;
        case QEvent::WindowStateChange:
            if (watched->isWindowType()) configured(*static_cast<QWindow*>(watched));
            break;
        case QEvent::Expose:
        case QEvent::UpdateRequest:
            // Each of them ends in a picture sent to the compositor.
            return held(watched);
        default: break;
        }
        return false;
    }

private:
    // A window of one size whose limits are lifted while the compositor has it
    // maximized or full screen: Qt then takes the size the compositor gives,
    // as the protocol demands, instead of keeping its own.
    struct Lift {
        QPointer<QWindow> window;
        QSize minimum, maximum;
        bool taken = false; // the compositor put it in the state
    };

    void showing(QWidget& widget)
    {
        QWindow* window = widget.isWindow() ? widget.windowHandle() : nullptr;
        if (window == nullptr) return;
        if (!std::ranges::any_of(watched_, [window](const QPointer<QWindow>& known) { return known == window; })) {
            std::erase_if(watched_, [](const QPointer<QWindow>& known) { return known.isNull(); });
            watched_.emplace_back(window);
            // The title bar's maximize button asks through the window itself;
            // Qt has passed the request on when it says so.
            connect(window, &QWindow::windowStateChanged, this, [this, window] { asked(*window); });
        }
        if (!fixed(*window)) return;
        // Qt's Wayland decoration reads no hints: it draws its buttons whatever they say.
        if (!wayland_) offerNoZoom(*window);
        // Shown maximized, it would ask the compositor for it in its first request.
        if (widget.windowState() & oneSize) widget.setWindowState(widget.windowState() & ~oneSize);
    }

    // The app itself (a title bar's button) asked for a state the window cannot take.
    void asked(QWindow& window)
    {
        const Qt::WindowStates states = window.windowStates();
        if (!(states & oneSize) || !fixed(window)) return;
        if (!wayland_) {
            window.setWindowStates(states & ~oneSize);
            return;
        }
        // The compositor's answer must be taken at its size; the window asks
        // to be restored once it has been (configured). The limits stay lifted
        // until that answer, however late it comes: the protocol promises one,
        // maximized or not, and limits back before a maximized one would end
        // the app.
        if (find(lifts_, &window) != nullptr) return;
        lifts_.push_back({&window, window.minimumSize(), window.maximumSize(), false});
        window.setMinimumSize(QSize(0, 0));
        window.setMaximumSize(QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    }

    // The compositor (or the X window manager) changed the window's state.
    void configured(QWindow& window)
    {
        const Qt::WindowStates states = window.windowStates();
        Lift* lift = find(lifts_, &window);
        if (!(states & oneSize)) {
            // Restored after it took the state, or refused it.
            if (lift != nullptr) restore(window);
            if (find(holds_, &window) != nullptr) release(window);
            return;
        }
        if (lift != nullptr) {
            lift->taken = true;
            // Once its picture at that size is sent: before it, the compositor
            // still has the window in its old state and drops the request.
            QTimer::singleShot(0, this, [target = QPointer<QWindow>(&window)] {
                if (target && (target->windowStates() & oneSize)) target->setWindowStates(target->windowStates() & ~oneSize);
            });
            return;
        }
        if (!fixed(window)) return;
        // Put there by the desktop itself, Qt has kept the window's size. On
        // Wayland no picture may follow until the compositor restores it.
        if (wayland_ && find(holds_, &window) == nullptr) holds_.emplace_back(&window);
        // Qt's X11 window remembers the state last asked, not the one the
        // window manager reports: after an earlier restore it would take this
        // one as asked already and send nothing, leaving the window maximized.
        if (!wayland_) window.setWindowStates(states);
        window.setWindowStates(states & ~oneSize);
    }

    template <typename Entry>
    static Entry* find(std::vector<Entry>& entries, const QObject* object)
    {
        const auto found = std::ranges::find_if(entries, [object](const Entry& entry) {
            if constexpr (std::is_same_v<Entry, Lift>) return entry.window == object;
            else return entry == object;
        });
        return found != entries.end() ? &*found : nullptr;
    }

    void restore(QWindow& window)
    {
        const auto found = std::ranges::find_if(lifts_, [&window](const Lift& lift) { return lift.window == &window; });
        if (found == lifts_.end()) return;
        const QSize minimum = found->minimum, maximum = found->maximum;
        lifts_.erase(found);
        std::erase_if(lifts_, [](const Lift& lift) { return lift.window.isNull(); });
        window.setMinimumSize(minimum);
        window.setMaximumSize(maximum);
    }

    bool held(QObject* watched)
    {
        if (holds_.empty()) return false;
        if (watched->isWindowType()) return find(holds_, watched) != nullptr;
        if (!watched->isWidgetType()) return false;
        auto* widget = static_cast<QWidget*>(watched);
        return widget->isWindow() && widget->windowHandle() != nullptr && find(holds_, widget->windowHandle()) != nullptr;
    }

    void release(QWindow& window)
    {
        std::erase_if(holds_, [&window](const QPointer<QWindow>& held) { return held.isNull() || held == &window; });
        // What was asked to be drawn meanwhile is drawn now, the whole window,
        // even where an update request of its own went unanswered.
        if (QWidget* widget = widgetOf(&window)) {
            widget->update();
            QCoreApplication::postEvent(widget, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
        } else {
            window.requestUpdate();
        }
    }

    const bool wayland_;
    std::vector<Lift> lifts_;
    std::vector<QPointer<QWindow>> holds_;
    std::vector<QPointer<QWindow>> watched_;
};

} // namespace

bool fixed(const QWindow& window)
{
    return window.isTopLevel() && window.minimumSize() == window.maximumSize();
}

void install()
{
    QCoreApplication* app = QCoreApplication::instance();
    app->installEventFilter(new Guard(app));
}

} // namespace KitFixedWindows
