/*
 * Picks out running receivers of this installation that the stray rules allow to be ended, asks
 * them to go and, at launch, waits for them. endAtLaunch collects the asked ones in exits_ and
 * sets a deadline; pollExits then runs from a timer until the step function says to wait on, to
 * force the stale ones or to finish, and finishing calls `ended`. endDuringUpdate handles a single
 * process at once and touches none of that waiting state.
 */
#include "desktop/supervision/ReceiverStrays.h"

#include "desktop/supervision/DesktopUpdateStrayReceiver.h"

using Reason = ReceiverCoordination::Blocker::Reason;

// Both arguments are kept by reference and have to outlive this object.
ReceiverStrays::ReceiverStrays(const ReceiverProcessFinder& finder, const ReceiverCoordination::System& system)
    : finder_(finder), system_(system)
{
}

ReceiverStrays::~ReceiverStrays()
{
    *alive_ = false;
    // timer_ is the cancel function of the pending poll, and is empty when no wait is under way.
    if (timer_) timer_();
}

bool ReceiverStrays::endAtLaunch(bool allowed)
{
    // Cleared before the early returns, so stale pids of an earlier launch cannot lengthen this
    // wait or be killed by it.
    askedStalePIDs_.clear();
    forced_ = false;
    if (!allowed) return false;
    auto asked = askAtLaunch();
    if (asked.empty()) return false;
    exits_ = std::move(asked);
    // One stale receiver among those asked stretches the wait for the whole group: at boot second
    // 100 the deadline is 120 with a stale one and 105 without.
    deadline_ = system_.bootSeconds() + static_cast<double>((askedStalePIDs_.empty() ? waitLimit : staleExitLimit).count());
    schedulePoll();
    return true;
}

std::vector<ReceiverStrays::Application> ReceiverStrays::askAtLaunch()
{
    std::vector<Application> result;
    // The result has two levels. An absent outer value ends the search with nobody asked; an
    // absent inner value means there is no holder to attribute, and the search goes on without a
    // parent.
    const auto lock = finder_.privateFiles().liveLockPID();
    if (!lock) return result;
    std::optional<std::int32_t> lockParent;
    if (*lock) {
        lockParent = finder_.processParent(**lock);
        // Nothing is ended while the live service cannot be attributed.
        if (!lockParent) return result;
    }
    const auto found = finder_.paths();
    if (!found) return result;
    auto receivers = finder_.runningReceivers();
    if (!receivers) return result;
    for (auto& application : *receivers) {
        // Without its arguments a process cannot be matched to a state root, so it is left alone.
        if (application.terminated() || !finder_.ours(application, *found) || !application.process.arguments) continue;
        const bool isStale = finder_.stale(application, *found);
        const bool same = DesktopUpdateStrayReceiver::sameStateRoot(*application.process.arguments);
        if (!DesktopUpdateStrayReceiver::terminateAtLaunch(application.pid(), lockParent, same, finder_.age(application),
                                                           isStale)) {
            continue;
        }
        // A failed request still counts when the process has ended meanwhile; otherwise it is
        // reported and not waited for.
        if (application.handle->terminate() || application.terminated()) {
            // The pid is noted before the application is moved into the result.
            if (isStale) askedStalePIDs_.insert(application.pid());
            result.push_back(std::move(application));
        } else if (couldNotEnd) {
            couldNotEnd(Blocker{Reason::couldNotEnd, application.pid(), application.process.executablePath});
        }
    }
    return result;
}

void ReceiverStrays::schedulePoll()
{
    std::weak_ptr<bool> alive = alive_;
    // Each poll arms the next one itself. timer_ stays set while a poll runs, so waiting() remains
    // true between rounds.
    timer_ = system_.schedule(poll, [this, alive] {
        if (alive.expired()) return;
        pollExits();
    });
}

void ReceiverStrays::pollExits()
{
    bool staleRunning = false;
    bool allEnded = true;
    for (const auto& application : exits_) {
        if (application.terminated()) continue;
        allEnded = false;
        if (askedStalePIDs_.contains(application.pid())) staleRunning = true;
    }
    const double now = system_.bootSeconds();
    switch (DesktopUpdateLaunchStrayWait::step(now, deadline_, allEnded, staleRunning, forced_)) {
    case DesktopUpdateLaunchStrayWait::Step::wait: schedulePoll(); return;
    case DesktopUpdateLaunchStrayWait::Step::force:
        // Passed to the next step, so that it can tell a wait after the kill from the first one.
        forced_ = true;
        for (const auto& application : exits_) {
            // Receivers that are not stale were asked politely and are not killed.
            if (application.terminated() || !askedStalePIDs_.contains(application.pid())) continue;
            if (!application.handle->kill() && couldNotEnd) {
                couldNotEnd(Blocker{Reason::couldNotEnd, application.pid(), application.process.executablePath});
            }
        }
        // The grace period counts from the time read at the top of this poll, not from the old
        // deadline.
        deadline_ = now + static_cast<double>(DesktopUpdateLaunchStrayWait::forceGrace.count());
        schedulePoll();
        return;
    case DesktopUpdateLaunchStrayWait::Step::open: break;
    }
    // All waiting state is cleared before `ended` is called, so the callback sees waiting() as
    // false and may start anew.
    timer_ = nullptr;
    exits_.clear();
    askedStalePIDs_.clear();
    forced_ = false;
    if (ended) ended();
}

// True means the process was asked to end or had already ended; every doubt about its identity,
// the lock or its arguments gives false. Only a failed request is reported through couldNotEnd.
bool ReceiverStrays::endDuringUpdate(std::int32_t pid, std::optional<std::int32_t> attemptPID)
{
    const auto found = finder_.paths();
    if (!found) return false;
    auto receivers = finder_.runningReceivers();
    if (!receivers) return false;
    std::optional<Application> application;
    for (auto& running : *receivers) {
        if (running.pid() == pid) application = std::move(running);
    }
    if (!application || application->terminated() || !finder_.ours(*application, *found)) return false;
    const auto lock = finder_.privateFiles().liveLockPID();
    if (!lock) return false;
    std::optional<std::int32_t> lockParent;
    if (*lock) lockParent = finder_.processParent(**lock);
    if (!application->process.arguments) return false;
    const auto& arguments = *application->process.arguments;
    bool same = true;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--state-directory") same = false;
    }
    if (!DesktopUpdateStrayReceiver::terminate(pid, attemptPID, lockParent, same, finder_.stale(*application, *found))) {
        return false;
    }
    // No wait follows here, so true does not say that the process is gone.
    if (application->handle->terminate()) return true;
    if (application->terminated()) return true;
    if (couldNotEnd) couldNotEnd(Blocker{Reason::couldNotEnd, pid, application->process.executablePath});
    return false;
}
