/*
 * Watches the receiver process being followed and decides what its end leads to: a stopped state,
 * or a reopening after a delay. track sets a pidfd watch that calls observeTermination, which may
 * go on to scheduleReopen, whose timer opens the receiver again. They share tracked_ and the
 * reopen timer, and the callbacks test alive_ before touching the coordinator.
 */
#include "desktop/supervision/ReceiverCoordinatorParts.h"

#include <unistd.h>

void ReceiverCoordinator::track(const Application& application)
{
    tracked_ = application;
    lifecycle_.observed(application.pid());
    if (terminationWatch_) terminationWatch_();
    terminationWatch_ = nullptr;
    // A callback left over from an earlier watch carries an older number and returns without
    // acting, even for the same pid.
    const auto generation = ++watchGeneration_;
    const std::int32_t pid = application.pid();
    if (!application.handle) return;
    std::weak_ptr<bool> alive = alive_;
    terminationWatch_ = system_.watchReadable(application.handle->fd(), [this, alive, generation, pid] {
        if (alive.expired() || generation != watchGeneration_) return;
        // Readable once: the pidfd stays readable, so the watch ends here.
        if (terminationWatch_) terminationWatch_();
        terminationWatch_ = nullptr;
        observeTermination(pid);
    });
}

void ReceiverCoordinator::observeTermination(std::int32_t pid)
{
    if (!tracked_ || tracked_->pid() != pid) return;
    const auto files = privateFiles();
    const auto now = system_.nowMs();
    const auto takeReceipt = [&](std::string_view name, bool (*matches)(std::string_view, std::int32_t, std::int64_t)) {
        const auto data = files.privateData(name);
        if (!data || !*data) return false;
        ::unlink((stateRoot_ + "/" + std::string(name)).c_str());
        return matches(**data, pid, now);
    };
    // Both receipts are taken before any branch, so a non-empty one is unlinked now and cannot
    // explain a later end.
    const bool lockLost = takeReceipt(ReceiverLockLossReceipt::name, ReceiverLockLossReceipt::matches);
    const bool personStop = takeReceipt(ReceiverPersonStopReceipt::name, ReceiverPersonStopReceipt::matches);
    if (personStop && !updateTermination_) {
        lifecycle_.terminated(pid);
        if (reopenTimer_) reopenTimer_();
        reopenTimer_ = nullptr;
        reopenPending_ = false;
        setMode(Mode::stopped);
        return;
    }
    if (!lifecycle_.ended(pid)) return;
    std::optional<std::chrono::duration<double>> ranFor;
    // The recorded launch time is preferred; the process age from its start ticks is the fallback,
    // and with neither the retry gets no running time.
    if (tracked_->launchedAt) ranFor = std::chrono::duration<double>(system_.bootSeconds() - *tracked_->launchedAt);
    else if (tracked_->process.startTicks != 0) ranFor = age(*tracked_);
    setMode(lockLost ? Mode::lockLost : Mode::reopening);
    scheduleReopen(reopenRetry_.next(ranFor));
}

void ReceiverCoordinator::scheduleReopen(std::chrono::seconds delay)
{
    if (reopenTimer_) reopenTimer_();
    std::weak_ptr<bool> alive = alive_;
    reopenTimer_ = system_.schedule(std::chrono::duration_cast<Milliseconds>(delay), [this, alive] {
        if (alive.expired()) return;
        reopenTimer_ = nullptr;
        // The state may have changed during the delay, so an update stop or recovery begun
        // meanwhile prevents the reopening.
        if (updateTermination_ || updateRecoveryPending_ || !lifecycle_.canOpen(false)) return;
        reopenPending_ = true;
        open(false, false);
    });
}
