/*
 * Ends the running receiver for an update by exchanging requests and receipts in the state
 * directory, and brings it back when the update is called off. beginUpdateTermination picks a
 * receiver and starts an owner check, whose answer creates updateAttempt_; requestUpdateStop then
 * sends a stop for it, and advanceUpdateStop sends the exit once a matching receipt says
 * readyToExit. cancelUpdateTermination either drops this state or polls until the stopped receiver
 * is gone. updateGeneration_ ties late answers to the update stop that asked for them. The listing
 * methods at the end report which processes and applications still run from the bundle.
 */
#include "desktop/supervision/ReceiverCoordinatorParts.h"

#include "desktop/supervision/DesktopUpdateStrayReceiver.h"
#include "platform/Bundle.h"
#include "platform/ClaudeProcessStamp.h"

#include <utility>

using namespace ReceiverCoordinatorProcesses;

namespace DesktopUpdateGateStart {
// An attempt at an orderly stop needs a receiver that is running, verified and not stale. So
// (true, false, true) gives attempt, while (true, false, false) and (true, true, true) both give
// end.
Plan plan(bool running, bool stale, bool verified)
{
    if (!running) return Plan::none;
    return verified && !stale ? Plan::attempt : Plan::end;
}
// A plan of none still counts as a running receiver when the search found at least one, for
// example plan none with foundReceivers 1.
bool receiverWasRunning(Plan plan, int foundReceivers) { return plan != Plan::none || foundReceivers > 0; }
} // namespace DesktopUpdateGateStart

// The receiver the update stop is about: the first of ours that runs the embedded bundle.
std::optional<ReceiverCoordinator::Application> ReceiverCoordinator::updateReceiver(const Paths& found) const
{
    // owned_ comes first, so it wins when both it and tracked_ qualify.
    for (const auto* candidate : {&owned_, &tracked_}) {
        if (!*candidate || (*candidate)->terminated()) continue;
        const auto& process = (*candidate)->process;
        if (process.bundlePath != found.embedded) continue;
        // An executable replaced on disk may no longer resolve to the expected path, so
        // codeChanged lets it through. The bundle path has to match in either case.
        if (resolved(process.executablePath) != found.expectedExecutable && !process.codeChanged) continue;
        return **candidate;
    }
    return std::nullopt;
}

bool ReceiverCoordinator::beginUpdateTermination()
{
    // An update stop or recovery already in progress keeps its state; the caller learns from false
    // that no new one began.
    if (updateTermination_ || updateRecoveryPending_) return false;
    const auto found = paths();
    const auto receiver = found ? updateReceiver(*found) : std::nullopt;
    updateFoundStaleReceiver_ = receiver && stale(*receiver, *found);
    updateAttempt_.reset();
    // Until the owner check answers true, the plan is that of a failed check.
    updatePlan_ = DesktopUpdateGateStart::plan(receiver.has_value(), updateFoundStaleReceiver_, false);
    updateStopRequested_ = false;
    updateReceiptVerified_ = false;
    updateTermination_ = true;
    updateHostOwnership_.reset();
    pendingShow_ = false;
    pendingWizard_ = false;
    // Raised before the new check starts, so that an answer to an earlier check no longer matches.
    ++updateGeneration_;
    updateCheckedPID_.reset();
    // A stale receiver is not checked, because its plan is end whatever the owner check would say.
    if (receiver && !updateFoundStaleReceiver_) startUpdateOwnerCheck(receiver->pid());
    return true;
}

void ReceiverCoordinator::startUpdateOwnerCheck(std::int32_t pid)
{
    updateCheckedPID_ = pid;
    const auto generation = updateGeneration_;
    // Without both hooks the check runs inline, so the plan can already be settled when
    // beginUpdateTermination returns.
    if (!system_.work || !system_.post) {
        answerUpdateOwnerCheck(generation, system_.verifyOwner(pid).has_value());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The worker uses its own copies of verify and post. The coordinator is touched only in the
    // posted step, after alive has been tested there.
    system_.work([this, alive, generation, pid, verify = system_.verifyOwner, post = system_.post] {
        const bool verified = verify(pid).has_value();
        post([this, alive, generation, verified] {
            if (alive.expired()) return;
            answerUpdateOwnerCheck(generation, verified);
        });
    });
}

void ReceiverCoordinator::answerUpdateOwnerCheck(std::uint64_t generation, bool verified)
{
    using namespace ReceiverUpdateTermination;
    // A cancelled or newer update stop, or one whose check already counted as failed.
    if (generation != updateGeneration_ || !updateCheckedPID_ || !updateTermination_) return;
    // Taking the pid out marks the check as answered, so updateStopReady stops waiting even if one
    // of the returns below leaves no attempt. The plan then stays at the value for a failed check.
    const auto pid = *std::exchange(updateCheckedPID_, std::nullopt);
    if (!verified) return;
    // What the check took its time over may have changed meanwhile.
    const auto found = paths();
    const auto receiver = found ? updateReceiver(*found) : std::nullopt;
    if (!receiver || receiver->pid() != pid) return;
    const auto owner = Store(stateRoot_).owner(configuration_.endpoint, true, system_.nowMs());
    const auto id = system_.newAttemptId ? system_.newAttemptId() : std::nullopt;
    // An attempt is made only when the recorded owner is this very process and a fresh id could be
    // had.
    if (!owner || owner->pid != system_.ownPid || !id) return;
    updateAttempt_ = Attempt{*id, *owner, pid, system_.nowMs() + attemptLifetimeMs};
    updatePlan_ = DesktopUpdateGateStart::plan(true, updateFoundStaleReceiver_, true);
}

void ReceiverCoordinator::failPendingUpdateOwnerCheck()
{
    // Clearing the pid and raising the generation both make a late answer fall through in
    // answerUpdateOwnerCheck. With no check outstanding the generation stays as it is.
    if (!updateCheckedPID_) return;
    updateCheckedPID_.reset();
    ++updateGeneration_;
}

bool ReceiverCoordinator::updateStopReady()
{
    // While the owner check is out, nothing is ready. Without an attempt there is no exchange to
    // wait for, so the result is true; with one, each call tries to move the exchange on and is
    // true only once the exit request was written.
    if (updateCheckedPID_) return false;
    return !updateAttempt_ || advanceUpdateStop();
}

bool ReceiverCoordinator::requestUpdateStop(std::int32_t pid)
{
    using namespace ReceiverUpdateTermination;
    if (!updateTermination_ || !updateAttempt_ || updateAttempt_->receiverPID != pid) return false;
    const auto expected = expectedExecutable();
    if (!expected || system_.ownExecutable.empty()) return false;
    const Store store(stateRoot_);
    const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
    // The owner on record must still equal the one stored in the attempt; if ownership changed
    // since the check, no stop is sent.
    if (!owner || *owner != updateAttempt_->owner) return false;
    if (!system_.trust(pid, *expected, configuration_.identifier, system_.ownExecutable)) return false;
    if (!store.write(Request{1, *updateAttempt_, Command::stop})) return false;
    // Set only after the request was written, since cancelUpdateTermination reads it to tell
    // whether there is a stop to take back.
    updateStopRequested_ = true;
    return true;
}

// Meant to be called repeatedly: it returns false until the matching receipt appears, and from
// then on each successful call writes the same exit request again.
bool ReceiverCoordinator::advanceUpdateStop()
{
    using namespace ReceiverUpdateTermination;
    if (!updateAttempt_ || !valid(*updateAttempt_, system_.nowMs())) return false;
    const auto expected = expectedExecutable();
    if (!expected || system_.ownExecutable.empty()) return false;
    const Store store(stateRoot_);
    const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
    if (!owner || *owner != updateAttempt_->owner) return false;
    const auto receipt = store.receipt();
    // The outer test covers a receipt that could not be read, the inner one a receipt that is not
    // there yet.
    if (!receipt || !*receipt) return false;
    const auto& read = **receipt;
    // Comparing the whole attempt keeps a receipt left by an earlier update stop from triggering
    // an exit.
    if (read.version != 1 || read.attempt != *updateAttempt_ || read.status != Status::readyToExit) return false;
    // The process has to pass the trust check once per attempt. The result is remembered, because
    // later calls may come when the receiver has already exited and can no longer be checked.
    if (!updateReceiptVerified_) {
        if (!system_.trust(updateAttempt_->receiverPID, *expected, configuration_.identifier, system_.ownExecutable)) {
            return false;
        }
        updateReceiptVerified_ = true;
    }
    return store.write(Request{1, *updateAttempt_, Command::exit}).has_value();
}

// Once a stop was sent, the receiver may have ended its service, so recovery keeps the attempt and
// polls instead of opening at once. During a recovery, another call with true leaves it running,
// while a call with false discards it and opens the receiver. With no stop sent, the state is
// dropped and the receiver opened directly.
void ReceiverCoordinator::cancelUpdateTermination(bool recoverStoppedReceiver)
{
    using namespace ReceiverUpdateTermination;
    failPendingUpdateOwnerCheck();
    if (!updateRecoveryPending_) {
        updateTermination_ = false;
        updateHostOwnership_.reset();
        if (recoverStoppedReceiver && updateStopRequested_ && updateAttempt_) {
            (void)Store(stateRoot_).write(Request{1, *updateAttempt_, Command::cancel});
            updateRecoveryPending_ = true;
            scheduleRecoveryPoll();
            return;
        }
    } else if (recoverStoppedReceiver) {
        return;
    }
    discardUpdateRecovery();
    if (!updateTermination_ && !updateRecoveryPending_) open(false, false);
}

void ReceiverCoordinator::discardUpdateRecovery()
{
    // An owner check still under way must not create a new attempt after the reset below.
    failPendingUpdateOwnerCheck();
    if (updateRecoveryTimer_) updateRecoveryTimer_();
    updateRecoveryTimer_ = nullptr;
    updateRecoveryPending_ = false;
    updateAttempt_.reset();
    updateStopRequested_ = false;
    updateReceiptVerified_ = false;
}

void ReceiverCoordinator::scheduleRecoveryPoll()
{
    std::weak_ptr<bool> alive = alive_;
    updateRecoveryTimer_ = system_.schedule(recoveryPoll, [this, alive] {
        if (alive.expired()) return;
        updateRecoveryTimer_ = nullptr;
        pollUpdateRecovery();
        // The poll may have ended the recovery or set a timer itself; testing both keeps at most
        // one poll waiting.
        if (updateRecoveryPending_ && !updateRecoveryTimer_) scheduleRecoveryPoll();
    });
}

void ReceiverCoordinator::giveUpRecovery()
{
    discardUpdateRecovery();
    if (!updateTermination_ && !updateRecoveryPending_) open(false, false);
}

void ReceiverCoordinator::pollUpdateRecovery()
{
    using namespace ReceiverUpdateTermination;
    if (!updateRecoveryPending_ || !updateAttempt_) return;
    const Store store(stateRoot_);
    const auto attempt = *updateAttempt_;
    // Recovery goes on only while the attempt is valid and the recorded owner is unchanged. This
    // is asked at the start and again after the slower listings.
    const auto stillOurs = [&] {
        if (!valid(attempt, system_.nowMs())) return false;
        const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
        return owner && *owner == attempt.owner;
    };
    if (!stillOurs()) return giveUpRecovery();
    if (const auto receipt = store.receipt(); receipt && *receipt) {
        // A receipt for this same attempt with another status ends the recovery and leads to open.
        // With readyToExit the exit has to be seen through first.
        if ((*receipt)->attempt == attempt && (*receipt)->status != Status::readyToExit) return giveUpRecovery();
    }
    // A receiver that had already stopped its service is told to exit.
    if (!(advanceUpdateStop() && updateReceiptVerified_ && !starting_ && revealing_ < 1)) return;
    // Reached only with a verified receipt and no launch or reveal under way. A listing that
    // fails, or one that still shows a receiver, leaves the decision to the next poll.
    const auto processes = updateTerminationProcesses();
    const auto applications = updateTerminationApplications();
    if (!processes || !applications) return;
    if (!applications->empty()) return;
    // Only the receiver and its node runtime hold up the reopening; the host bridges, which
    // updateTerminationExecutables also covers, do not.
    const auto executable = resolved(embeddedPath() + "/Contents/MacOS/MovraDesktopReceiver");
    const auto node = resolved(embeddedPath() + "/Contents/Resources/runtime/bin/node");
    for (const auto& process : *processes) {
        const auto path = resolved(process.executable);
        if (path && (path == executable || path == node)) return;
    }
    if (!stillOurs()) return giveUpRecovery();
    // The receipt is read afresh, since it may have been replaced while the processes were listed.
    const auto receipt = store.receipt();
    if (!receipt || !*receipt || (*receipt)->version != 1 || (*receipt)->attempt != attempt
        || (*receipt)->status != Status::readyToExit) {
        return giveUpRecovery();
    }
    const bool reopen = lifecycle_.reopenAfterUpdate(attempt.receiverPID);
    // Discarded before open, so that the opening starts with no recovery pending and no poll timer
    // left.
    discardUpdateRecovery();
    if (reopen) open(false, false);
}

std::expected<std::set<std::string>, ReceiverCoordinator::Failure> ReceiverCoordinator::updateTerminationExecutables() const
{
    if (!enabled()) return std::unexpected(Failure::invalid);
    const auto found = paths();
    if (!found) return std::unexpected(Failure::invalid);
    std::set<std::string> result{found->expectedExecutable};
    for (const char* relative : {"/Contents/Resources/runtime/bin/node", "/Contents/MacOS/MovraOfficialClaudeHostBridge",
                                 "/Contents/MacOS/MovraOfficialCodexHostBridge"}) {
        const std::string path = found->embedded + relative;
        // A path that does not resolve goes in as written, so a file absent from the bundle does
        // not fail the whole set.
        result.insert(resolved(path).value_or(path));
    }
    return result;
}

std::expected<std::set<std::int32_t>, ReceiverCoordinator::Failure> ReceiverCoordinator::updateProtectedPIDs()
{
    std::set<std::int32_t> result;
    for (const auto* application : {&owned_, &tracked_}) {
        if (*application && !(*application)->terminated()) result.insert((*application)->pid());
    }
    const auto lock = privateFiles().liveLockPID();
    if (!lock) return std::unexpected(Failure::invalid);
    // The lock is held by the service, whose parent is the receiver, so it is the parent's pid
    // that gets protected.
    if (*lock) {
        const auto stamp = ClaudeProcessStamp::read(**lock);
        // The service ends during an update stop: between the lock check and
        // this read it may be gone or an unreaped zombie, and then it protects nobody.
        if (!stamp && !lockHolderEnded(**lock)) return std::unexpected(Failure::invalid);
        if (stamp) result.insert(stamp->parent);
    }
    return result;
}

std::expected<std::vector<DesktopUpdateOwnedProcess>, ReceiverCoordinator::Failure>
ReceiverCoordinator::updateTerminationProcesses()
{
    auto protectedPIDs = updateProtectedPIDs();
    if (!protectedPIDs) return std::unexpected(protectedPIDs.error());
    const auto expected = expectedExecutable();
    if (!expected) return std::unexpected(Failure::invalid);
    const auto executables = updateTerminationExecutables();
    if (!executables) return std::unexpected(executables.error());
    // The same updateHostOwnership_ serves updateTerminationApplications too. It is reset when an
    // update stop begins or is cancelled, so its answers belong to one update stop.
    auto listed = DesktopUpdateOwnedProcess::matching(*executables, [&](const DesktopUpdateOwnedProcess& process) {
        return updateHostOwnership_.external(process, *expected, *protectedPIDs);
    });
    if (!listed) return std::unexpected(Failure::invalid);
    return std::move(*listed);
}

std::expected<std::vector<ReceiverCoordinator::Application>, ReceiverCoordinator::Failure>
ReceiverCoordinator::updateTerminationApplications()
{
    if (!enabled()) return std::unexpected(Failure::invalid);
    const auto found = paths();
    const auto bundle = Bundle::open(embeddedPath());
    if (!found || !bundle || bundle->identifier() != configuration_.identifier) return std::unexpected(Failure::invalid);
    auto listed = runningReceivers();
    if (!listed) return std::unexpected(listed.error());
    std::vector<Application> candidates = std::move(*listed);
    // Added in case the listing lacks them. Duplicates are dropped by pid below, and the listed
    // entry wins because it comes first.
    for (const auto* application : {&owned_, &tracked_}) {
        if (*application) candidates.push_back(**application);
    }
    std::vector<Application> kept;
    std::set<std::int32_t> seen;
    for (auto& application : candidates) {
        if (application.terminated() || !seen.insert(application.pid()).second) continue;
        // A receiver still running from the tree an update moved aside is ours.
        std::optional<std::string> bundlePath = application.process.bundlePath;
        std::optional<std::string> executable = resolved(application.process.executablePath);
        if (bundlePath == found->retired) {
            bundlePath = found->embedded;
            executable = found->expectedExecutable;
        } else if (!executable && application.process.codeChanged) {
            executable = application.process.executablePath;
        }
        switch (DesktopUpdateReceiverCopy::classify(bundlePath, executable, found->embedded, found->expectedExecutable)) {
        case DesktopUpdateReceiverCopy::Kind::ours: kept.push_back(std::move(application)); break;
        case DesktopUpdateReceiverCopy::Kind::otherCopy: break;
        // One receiver that cannot be classified fails the whole call, so callers do not mistake a
        // partial list for a complete one.
        case DesktopUpdateReceiverCopy::Kind::invalid: return std::unexpected(Failure::invalid);
        }
    }
    const auto protectedPIDs = updateProtectedPIDs();
    if (!protectedPIDs) return std::unexpected(protectedPIDs.error());
    // Each application is presented under the expected executable, even one running from the
    // retired tree, so both kinds are judged alike.
    std::erase_if(kept, [&](const Application& application) {
        return updateHostOwnership_.external({application.pid(), found->expectedExecutable}, found->expectedExecutable,
                                             *protectedPIDs);
    });
    return kept;
}
