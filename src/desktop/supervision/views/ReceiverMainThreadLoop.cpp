#include "desktop/supervision/views/ReceiverMainThreadLoop.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

namespace ReceiverMainThreadLoop {

ReceiverCoordinator::Cancel schedule(QObject* context, std::chrono::milliseconds delay, std::function<void()> fire)
{
    auto* timer = new QTimer(context);
    timer->setSingleShot(true);
    // A precise timer: the reopen delays and the 0.1-second polls are short.
    timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, fire = std::move(fire)] {
        timer->deleteLater();
        fire();
    });
    timer->start(delay);
    QPointer<QTimer> guard(timer);
    return [guard] {
        if (!guard) return;
        guard->stop();
        guard->deleteLater();
    };
}

ReceiverCoordinator::Cancel watchReadable(QObject* context, int fd, std::function<void()> fire)
{
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd), QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fire = std::move(fire)] { fire(); });
    QPointer<QSocketNotifier> guard(notifier);
    return [guard] {
        if (!guard) return;
        guard->setEnabled(false);
        guard->deleteLater();
    };
}

void bind(ReceiverCoordinator::System& system, QObject* context)
{
    system.schedule = [context](std::chrono::milliseconds delay, std::function<void()> fire) {
        return schedule(context, delay, std::move(fire));
    };
    system.watchReadable = [context](int fd, std::function<void()> fire) {
        return watchReadable(context, fd, std::move(fire));
    };
}

} // namespace ReceiverMainThreadLoop
