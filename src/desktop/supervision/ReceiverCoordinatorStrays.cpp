/*
 * Clears away leftover receivers, once at start and on request during an update. At start, the
 * strays that were asked to end are kept in a list, and a timer that re-arms itself polls them
 * until they are gone or the deadline decides. The normal open follows only then, and while
 * strayTimer_ is set other opens merely leave their wish to show. The update path works on a
 * single PID and does not wait.
 */
#include "desktop/supervision/ReceiverCoordinatorParts.h"

#include "desktop/supervision/DesktopUpdateStrayReceiver.h"

using namespace ReceiverCoordinatorProcesses;

void ReceiverCoordinator::openAtLaunch()
{
    askedStalePIDs_.clear();
    strayForced_ = false;
    auto asked = terminateStrayReceiversAtLaunch();
    if (asked.empty()) return open(false, false);
    strayExits_ = std::move(asked);
    // The deadline is on the boot clock, the same one the poll reads. One outdated receiver among
    // those asked is enough to select staleExitLimit for the whole group.
    strayDeadline_ = system_.bootSeconds()
                     + static_cast<double>((askedStalePIDs_.empty() ? strayWaitLimit : staleExitLimit).count());
    scheduleStrayPoll();
}

std::vector<ReceiverCoordinator::Application> ReceiverCoordinator::terminateStrayReceiversAtLaunch()
{
    std::vector<Application> result;
    if (!enabled() || updateTermination_) return result;
    // An unreadable lock ends nothing, since the receiver in use could then not be told from a
    // stray. The same caution applies to unreadable arguments below.
    const auto lock = privateFiles().liveLockPID();
    if (!lock) return result;
    std::optional<std::int32_t> lockParent;
    if (*lock) {
        lockParent = processParent(**lock);
        // Nothing is ended while the live service cannot be attributed.
        if (!lockParent) return result;
    }
    const auto found = paths();
    if (!found) return result;
    auto receivers = runningReceivers();
    if (!receivers) return result;
    for (auto& application : *receivers) {
        if (application.terminated() || !ours(application, *found) || !application.process.arguments) continue;
        const bool isStale = stale(application, *found);
        const bool same = DesktopUpdateStrayReceiver::sameStateRoot(*application.process.arguments);
        if (!DesktopUpdateStrayReceiver::terminateAtLaunch(application.pid(), lockParent, same, age(application), isStale)) {
            continue;
        }
        // A failed request still counts if the process has ended by itself meanwhile. The PID is
        // stored before the application is moved into the result.
        if (application.handle->terminate() || application.terminated()) {
            if (isStale) askedStalePIDs_.insert(application.pid());
            result.push_back(std::move(application));
        } else {
            blocker_ = Blocker{Reason::couldNotEnd, application.pid(), application.process.executablePath};
        }
    }
    return result;
}

void ReceiverCoordinator::scheduleStrayPoll()
{
    std::weak_ptr<bool> alive = alive_;
    strayTimer_ = system_.schedule(strayPoll, [this, alive] {
        if (alive.expired()) return;
        pollStrayExits();
    });
}

void ReceiverCoordinator::pollStrayExits()
{
    bool staleRunning = false;
    bool allEnded = true;
    for (const auto& application : strayExits_) {
        if (application.terminated()) continue;
        allEnded = false;
        if (askedStalePIDs_.contains(application.pid())) staleRunning = true;
    }
    const double now = system_.bootSeconds();
    switch (DesktopUpdateLaunchStrayWait::step(now, strayDeadline_, allEnded, staleRunning, strayForced_)) {
    case DesktopUpdateLaunchStrayWait::Step::wait: scheduleStrayPoll(); return;
    case DesktopUpdateLaunchStrayWait::Step::force:
        // Only outdated receivers are killed; others that were asked are never forced.
        // strayForced_ tells the next step that this has been done, and the deadline restarts from
        // now: forced at second 100, it becomes 100 plus forceGrace.
        strayForced_ = true;
        for (const auto& application : strayExits_) {
            if (application.terminated() || !askedStalePIDs_.contains(application.pid())) continue;
            if (!application.handle->kill()) {
                blocker_ = Blocker{Reason::couldNotEnd, application.pid(), application.process.executablePath};
            }
        }
        strayDeadline_ = now + static_cast<double>(DesktopUpdateLaunchStrayWait::forceGrace.count());
        scheduleStrayPoll();
        return;
    case DesktopUpdateLaunchStrayWait::Step::open: break;
    }
    // The timer must be cleared before open is called, which would otherwise take the wait as
    // still running and only store the request. pendingShow_ is copied and reset first for the
    // same reason: its wish is handed over exactly once.
    strayTimer_ = nullptr;
    strayExits_.clear();
    askedStalePIDs_.clear();
    strayForced_ = false;
    const bool show = pendingShow_;
    pendingShow_ = false;
    open(show, false);
}

// Works only while an update stop is under way. True means that the receiver was asked to end or
// had already ended, so the caller still has to watch for its exit.
bool ReceiverCoordinator::terminateStrayReceiver(std::int32_t pid)
{
    if (!updateTermination_) return false;
    const auto found = paths();
    if (!found) return false;
    auto receivers = runningReceivers();
    if (!receivers) return false;
    std::optional<Application> application;
    for (auto& running : *receivers) {
        if (running.pid() == pid) application = std::move(running);
    }
    if (!application || application->terminated() || !ours(*application, *found)) return false;
    const auto lock = privateFiles().liveLockPID();
    if (!lock) return false;
    std::optional<std::int32_t> lockParent;
    if (*lock) lockParent = processParent(**lock);
    if (!application->process.arguments) return false;
    const auto& arguments = *application->process.arguments;
    bool same = true;
    // A state directory counts only when a value follows it, so the last argument is not examined.
    // For "receiver --state-directory /x" the match at index 1 sets same to false; with the option
    // in last place it stays true. The form index + 1 also keeps an empty list from underflowing.
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--state-directory") same = false;
    }
    const auto attemptPID = updateAttempt_ ? std::optional<std::int32_t>(updateAttempt_->receiverPID) : std::nullopt;
    if (!DesktopUpdateStrayReceiver::terminate(pid, attemptPID, lockParent, same, stale(*application, *found))) return false;
    if (application->handle->terminate()) return true;
    if (application->terminated()) return true;
    blocker_ = Blocker{Reason::couldNotEnd, pid, application->process.executablePath};
    return false;
}
