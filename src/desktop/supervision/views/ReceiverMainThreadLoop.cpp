/*
 * Makes timers and descriptor watches as children of `context` and wires them, with a worker pool,
 * into the coordinator's system. Each returned cancel closure holds only a QPointer, so calling it
 * after its object is gone does nothing. `work` runs a job on a pool thread, and `post` is the way
 * back to the context's thread.
 */
#include "desktop/supervision/views/ReceiverMainThreadLoop.h"

#include <QMetaObject>
#include <QPointer>
#include <QSocketNotifier>
#include <QThreadPool>
#include <QTimer>

#include <memory>
#include <mutex>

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
    // Unlike the timer this is not one-shot: while the descriptor stays readable it keeps firing
    // until cancelled.
    QObject::connect(notifier, &QSocketNotifier::activated, notifier, [fire = std::move(fire)] { fire(); });
    QPointer<QSocketNotifier> guard(notifier);
    return [guard] {
        if (!guard) return;
        // Deletion waits for the event loop, so the notifier is switched off first to stop further
        // calls at once.
        guard->setEnabled(false);
        guard->deleteLater();
    };
}

void bind(ReceiverCoordinator::System& system, QObject* context)
{
    // A worker may answer after the context is gone: its post then goes nowhere.
    struct Box {
        std::mutex mutex;
        QObject* target = nullptr;
    };
    auto box = std::make_shared<Box>();
    box->target = context;
    QObject::connect(context, &QObject::destroyed, context, [box] {
        std::lock_guard lock(box->mutex);
        box->target = nullptr;
    });
    system.post = [box](std::function<void()> fire) {
        // The lock is held across the queued call. The `destroyed` handler needs the same lock, so
        // the context cannot finish its destruction between the null check and the post.
        std::lock_guard lock(box->mutex);
        if (box->target != nullptr) QMetaObject::invokeMethod(box->target, std::move(fire), Qt::QueuedConnection);
    };
    // The application waits for the pool's workers before it ends.
    system.work = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); };
    // This hook and the next hold the bare pointer, so they must be called on the context's thread
    // while it lives.
    system.schedule = [context](std::chrono::milliseconds delay, std::function<void()> fire) {
        return schedule(context, delay, std::move(fire));
    };
    system.watchReadable = [context](int fd, std::function<void()> fire) {
        return watchReadable(context, fd, std::move(fire));
    };
}

} // namespace ReceiverMainThreadLoop
