/*
 * Stops the running receiver for an app update and can bring it back if the update is called off.
 * begin() picks the receiver and starts an owner check, whose success creates attempt_; request()
 * writes the stop command, and ready() polls through advance(), which answers a matching receipt
 * with the exit command. cancel() may turn a requested stop into a recovery, polled by timer until
 * the old processes are gone and the host can reopen. generation_ and checkedPID_ keep late check
 * answers out, and the listing methods tell which processes still belong to this installation.
 */
#include "desktop/supervision/ReceiverUpdateStop.h"

#include "desktop/supervision/DesktopUpdateStrayReceiver.h"
#include "platform/Bundle.h"
#include "platform/ProcessStamp.h"

#include <utility>


namespace DesktopUpdateGateStart {
// A fresh, verified receiver gets the handshake; a stale or unverified one is to be ended. For
// example, running, not stale and not verified gives `end`.
Plan plan(bool running, bool stale, bool verified)
{
    if (!running) return Plan::none;
    return verified && !stale ? Plan::attempt : Plan::end;
}
bool receiverWasRunning(Plan plan, int foundReceivers) { return plan != Plan::none || foundReceivers > 0; }
} // namespace DesktopUpdateGateStart

ReceiverUpdateStop::ReceiverUpdateStop(const ReceiverCoordination::Configuration& configuration,
                                       const ReceiverCoordination::System& system, const ReceiverProcessFinder& finder,
                                       Host& host)
    : configuration_(configuration), system_(system), finder_(finder), host_(host),
      hostOwnership_(system_.ownership.stamp ? system_.ownership : DesktopUpdateHostOwnership::Probe::system())
{
}

ReceiverUpdateStop::~ReceiverUpdateStop()
{
    *alive_ = false;
    // Cancels the pending recovery poll; a callback that still comes finds its weak pointer
    // expired.
    if (recoveryTimer_) recoveryTimer_();
}

// The receiver the update stop is about: the first of ours that runs the embedded bundle.
std::optional<ReceiverUpdateStop::Application> ReceiverUpdateStop::stoppingReceiver(const ReceiverProcessFinder::Paths& found) const
{
    for (const auto& candidate : host_.followed()) {
        if (candidate.terminated()) continue;
        const auto& process = candidate.process;
        if (process.bundlePath != found.embedded) continue;
        // After the bundle's file was replaced, a running receiver may no longer resolve to the
        // expected executable; codeChanged still lets it count.
        if (ReceiverProcessFinder::resolved(process.executablePath) != found.expectedExecutable && !process.codeChanged) continue;
        return candidate;
    }
    return std::nullopt;
}

bool ReceiverUpdateStop::begin()
{
    // A recovery still uses attempt_ and its flags, so a new stop has to wait until that is over.
    if (underWay_ || recoveryPending_) return false;
    const auto found = finder_.paths();
    const auto receiver = found ? stoppingReceiver(*found) : std::nullopt;
    foundStaleReceiver_ = receiver && finder_.stale(*receiver, *found);
    attempt_.reset();
    // Until the owner check answers true, the plan is that of a failed check.
    plan_ = DesktopUpdateGateStart::plan(receiver.has_value(), foundStaleReceiver_, false);
    stopRequested_ = false;
    receiptVerified_ = false;
    underWay_ = true;
    hostOwnership_.reset();
    // Makes an answer still under way from an earlier stop compare unequal and be dropped.
    ++generation_;
    checkedPID_.reset();
    // A stale receiver is not checked, as its plan would be `end` whatever the answer. The call
    // comes last because it may answer at once, and the answer needs underWay_ and generation_
    // already set.
    if (receiver && !foundStaleReceiver_) startOwnerCheck(receiver->pid());
    return true;
}

void ReceiverUpdateStop::startOwnerCheck(std::int32_t pid)
{
    checkedPID_ = pid;
    const auto generation = generation_;
    // Without both a worker and a way to post back, the check runs here and blocks the caller.
    if (!system_.work || !system_.post) {
        answerOwnerCheck(generation, system_.verifyOwner(pid).has_value());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The work gets copies of both functions, so off this thread it does not touch `this`, which
    // may be gone by then. The object is used only in the posted part, after the alive test.
    system_.work([this, alive, generation, pid, verify = system_.verifyOwner, post = system_.post] {
        const bool verified = verify(pid).has_value();
        post([this, alive, generation, verified] {
            if (alive.expired()) return;
            answerOwnerCheck(generation, verified);
        });
    });
}

void ReceiverUpdateStop::answerOwnerCheck(std::uint64_t generation, bool verified)
{
    using namespace ReceiverUpdateTermination;
    // A cancelled or newer update stop, or one whose check already counted as failed.
    if (generation != generation_ || !checkedPID_ || !underWay_) return;
    // Clearing the pid releases ready(), whatever the answer turns out to be.
    const auto pid = *std::exchange(checkedPID_, std::nullopt);
    // Returning here or below leaves attempt_ empty and the plan as begin() set it, which is
    // `end`.
    if (!verified) return;
    // What the check took its time over may have changed meanwhile.
    const auto found = finder_.paths();
    const auto receiver = found ? stoppingReceiver(*found) : std::nullopt;
    // The receiver may have quit or been replaced during the check, and the answer is good for the
    // checked pid only.
    if (!receiver || receiver->pid() != pid) return;
    const auto owner = Store(finder_.stateRoot()).owner(configuration_.endpoint, true, system_.nowMs());
    const auto id = system_.newAttemptId ? system_.newAttemptId() : std::nullopt;
    // The recorded owner has to be this very process; otherwise no attempt is made in its name.
    if (!owner || owner->pid != system_.ownPid || !id) return;
    // The attempt carries its own expiry, which later steps test through valid().
    attempt_ = Attempt{*id, *owner, pid, system_.nowMs() + attemptLifetimeMs};
    plan_ = DesktopUpdateGateStart::plan(true, foundStaleReceiver_, true);
}

// Counts an unanswered check as failed: ready() stops waiting for it, and the new generation turns
// its late answer away. The plan stays `end`.
void ReceiverUpdateStop::failPendingOwnerCheck()
{
    if (!checkedPID_) return;
    checkedPID_.reset();
    ++generation_;
}

// False while the owner check is open. Without an attempt there is no handshake to wait for, so
// the answer is true; with one, this call also drives the handshake forward.
bool ReceiverUpdateStop::ready()
{
    if (checkedPID_) return false;
    return !attempt_ || advance();
}

// Writes the stop command for the receiver of the current attempt. A different pid, a changed
// owner or a failed trust check gives false with nothing written.
bool ReceiverUpdateStop::request(std::int32_t pid)
{
    using namespace ReceiverUpdateTermination;
    if (!underWay_ || !attempt_ || attempt_->receiverPID != pid) return false;
    const auto expected = finder_.expectedExecutable();
    if (!expected || system_.ownExecutable.empty()) return false;
    const Store store(finder_.stateRoot());
    const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
    if (!owner || *owner != attempt_->owner) return false;
    if (!system_.trust(pid, *expected, configuration_.identifier, system_.ownExecutable)) return false;
    if (!store.write(Request{1, *attempt_, Command::stop})) return false;
    // Set only after a successful write, because cancel() takes it as the sign that a receiver may
    // need to be brought back.
    stopRequested_ = true;
    return true;
}

// Safe to repeat: until a readyToExit receipt for exactly this attempt is there it returns false,
// and afterwards it writes the exit command again on each call. True means that the command was
// written, not that the receiver has exited.
bool ReceiverUpdateStop::advance()
{
    using namespace ReceiverUpdateTermination;
    if (!attempt_ || !valid(*attempt_, system_.nowMs())) return false;
    const auto expected = finder_.expectedExecutable();
    if (!expected || system_.ownExecutable.empty()) return false;
    const Store store(finder_.stateRoot());
    const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
    if (!owner || *owner != attempt_->owner) return false;
    const auto receipt = store.receipt();
    if (!receipt || !*receipt) return false;
    const auto& read = **receipt;
    if (read.version != 1 || read.attempt != *attempt_ || read.status != Status::readyToExit) return false;
    // Trust is checked once per attempt. The receiver may exit after the first exit command, and a
    // later call could then no longer check its pid.
    if (!receiptVerified_) {
        if (!system_.trust(attempt_->receiverPID, *expected, configuration_.identifier, system_.ownExecutable)) {
            return false;
        }
        receiptVerified_ = true;
    }
    return store.write(Request{1, *attempt_, Command::exit}).has_value();
}

// Calls off the update stop. If a stop command went out and recovery is wanted, the cancel command
// is written and polling takes over; otherwise the attempt is dropped and the host may open at
// once. During a recovery, a second call that wants recovery changes nothing, while one that does
// not ends it.
void ReceiverUpdateStop::cancel(bool recoverStoppedReceiver)
{
    using namespace ReceiverUpdateTermination;
    failPendingOwnerCheck();
    if (!recoveryPending_) {
        underWay_ = false;
        hostOwnership_.reset();
        if (recoverStoppedReceiver && stopRequested_ && attempt_) {
            (void)Store(finder_.stateRoot()).write(Request{1, *attempt_, Command::cancel});
            // Set whether or not the cancel command could be written; the polls then judge by the
            // receipt.
            recoveryPending_ = true;
            scheduleRecoveryPoll();
            return;
        }
    } else if (recoverStoppedReceiver) {
        return;
    }
    discardRecovery();
    if (!underWay_ && !recoveryPending_) host_.openAgain();
}

// Drops the attempt together with its flags and timer, but leaves underWay_ and plan_ to the
// callers.
void ReceiverUpdateStop::discardRecovery()
{
    failPendingOwnerCheck();
    if (recoveryTimer_) recoveryTimer_();
    recoveryTimer_ = nullptr;
    recoveryPending_ = false;
    attempt_.reset();
    stopRequested_ = false;
    receiptVerified_ = false;
}

void ReceiverUpdateStop::scheduleRecoveryPoll()
{
    std::weak_ptr<bool> alive = alive_;
    recoveryTimer_ = system_.schedule(recoveryPoll, [this, alive] {
        if (alive.expired()) return;
        // This timer has fired, so it is forgotten before the poll; a discard inside the poll then
        // has nothing to cancel, and the next line can tell whether a new timer was set.
        recoveryTimer_ = nullptr;
        pollRecovery();
        if (recoveryPending_ && !recoveryTimer_) scheduleRecoveryPoll();
    });
}

void ReceiverUpdateStop::giveUpRecovery()
{
    discardRecovery();
    if (!underWay_ && !recoveryPending_) host_.openAgain();
}

// One round of recovery. It gives up when the attempt expires, the owner changes or the receipt
// shows another status, returns to be polled again while something still runs, and reopens through
// the host once the old receiver is gone.
void ReceiverUpdateStop::pollRecovery()
{
    using namespace ReceiverUpdateTermination;
    if (!recoveryPending_ || !attempt_) return;
    const Store store(finder_.stateRoot());
    // A copy, because giving up resets attempt_.
    const auto attempt = *attempt_;
    const auto stillOurs = [&] {
        if (!valid(attempt, system_.nowMs())) return false;
        const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
        return owner && *owner == attempt.owner;
    };
    if (!stillOurs()) return giveUpRecovery();
    if (const auto receipt = store.receipt(); receipt && *receipt) {
        // A receipt of some other attempt is passed over and the polling goes on.
        if ((*receipt)->attempt == attempt && (*receipt)->status != Status::readyToExit) return giveUpRecovery();
    }
    // A receiver that had already stopped its service is told to exit.
    if (!(advance() && receiptVerified_ && !host_.launchInFlight())) return;
    const auto processes = this->processes();
    const auto applications = this->applications();
    // A failed listing is not taken for an empty one; the next poll tries again.
    if (!processes || !applications) return;
    if (!applications->empty()) return;
    const auto executable = ReceiverProcessFinder::resolved(finder_.embeddedPath() + "/Contents/MacOS/MovraDesktopReceiver");
    const auto node = ReceiverProcessFinder::resolved(finder_.embeddedPath() + "/Contents/Resources/runtime/bin/node");
    // The receiver's executable and its bundled node both have to be gone. The bridge executables,
    // which processes() also looks for, do not hold up the reopening.
    for (const auto& process : *processes) {
        const auto path = ReceiverProcessFinder::resolved(process.executable);
        // The test for a value matters: two absent optionals compare equal, so unresolved paths
        // would otherwise match.
        if (path && (path == executable || path == node)) return;
    }
    // Listing the processes takes time, so owner, expiry and receipt are checked afresh just
    // before acting.
    if (!stillOurs()) return giveUpRecovery();
    const auto receipt = store.receipt();
    if (!receipt || !*receipt || (*receipt)->version != 1 || (*receipt)->attempt != attempt
        || (*receipt)->status != Status::readyToExit) {
        return giveUpRecovery();
    }
    // The host decides while the attempt is still in place; the recovery is then cleared before
    // openAgain(), so the host no longer finds it pending.
    const bool reopen = host_.reopenAfterUpdate(attempt.receiverPID);
    discardRecovery();
    if (reopen) host_.openAgain();
}

std::expected<std::set<std::string>, ReceiverUpdateStop::Failure> ReceiverUpdateStop::executables() const
{
    if (!configuration_.enabled) return std::unexpected(Failure::invalid);
    const auto found = finder_.paths();
    if (!found) return std::unexpected(Failure::invalid);
    std::set<std::string> result{found->expectedExecutable};
    for (const char* relative : {"/Contents/Resources/runtime/bin/node", "/Contents/MacOS/MovraOfficialClaudeHostBridge",
                                 "/Contents/MacOS/MovraOfficialCodexHostBridge"}) {
        const std::string path = found->embedded + relative;
        // A file that does not exist cannot be resolved, so its plain path goes into the set
        // instead.
        result.insert(ReceiverProcessFinder::resolved(path).value_or(path));
    }
    return result;
}

// Gathers the receivers the host follows and the parent of the service holding the lock. An
// unreadable lock is a failure, not an empty set, since callers would otherwise judge ownership
// without that parent.
std::expected<std::set<std::int32_t>, ReceiverUpdateStop::Failure> ReceiverUpdateStop::protectedPIDs()
{
    std::set<std::int32_t> result;
    for (const auto& application : host_.followed()) {
        if (!application.terminated()) result.insert(application.pid());
    }
    const auto lock = finder_.privateFiles().liveLockPID();
    if (!lock) return std::unexpected(Failure::invalid);
    if (*lock) {
        const auto stamp = ProcessStamp::read(**lock);
        // The service ends during an update stop: between the lock check and
        // this read it may be gone or an unreaped zombie, and then it protects nobody.
        if (!stamp && !ReceiverProcessFinder::lockHolderEnded(**lock)) return std::unexpected(Failure::invalid);
        if (stamp) result.insert(stamp->parent);
    }
    return result;
}

std::expected<std::vector<DesktopUpdateOwnedProcess>, ReceiverUpdateStop::Failure>
ReceiverUpdateStop::processes()
{
    // Each lookup that fails makes the whole listing fail, so an empty result means that nothing
    // matched.
    auto protectedPIDs = this->protectedPIDs();
    if (!protectedPIDs) return std::unexpected(protectedPIDs.error());
    const auto expected = finder_.expectedExecutable();
    if (!expected) return std::unexpected(Failure::invalid);
    const auto executables = this->executables();
    if (!executables) return std::unexpected(executables.error());
    auto listed = DesktopUpdateOwnedProcess::matching(*executables, [&](const DesktopUpdateOwnedProcess& process) {
        return hostOwnership_.external(process, *expected, *protectedPIDs);
    });
    if (!listed) return std::unexpected(Failure::invalid);
    return std::move(*listed);
}

std::expected<std::vector<ReceiverUpdateStop::Application>, ReceiverUpdateStop::Failure>
ReceiverUpdateStop::applications()
{
    if (!configuration_.enabled) return std::unexpected(Failure::invalid);
    const auto found = finder_.paths();
    const auto bundle = Bundle::open(finder_.embeddedPath());
    // The bundle on disk has to carry the configured identifier before running processes are
    // compared with it.
    if (!found || !bundle || bundle->identifier() != configuration_.identifier) return std::unexpected(Failure::invalid);
    auto listed = finder_.runningReceivers();
    if (!listed) return std::unexpected(listed.error());
    std::vector<Application> candidates = std::move(*listed);
    // Followed receivers come after the scanned ones, so for a pid in both lists the scanned entry
    // is used.
    for (auto& application : host_.followed()) candidates.push_back(std::move(application));
    std::vector<Application> kept;
    std::set<std::int32_t> seen;
    for (auto& application : candidates) {
        // The ended test runs first, so an ended entry does not mark its pid as seen and a live
        // entry with the same pid still counts.
        if (application.terminated() || !seen.insert(application.pid()).second) continue;
        // A receiver still running from the tree an update moved aside is ours.
        std::optional<std::string> bundlePath = application.process.bundlePath;
        std::optional<std::string> executable = ReceiverProcessFinder::resolved(application.process.executablePath);
        // Mapped onto the embedded places so that classify() can recognise it; its real paths lie
        // in the retired tree.
        if (bundlePath == found->retired) {
            bundlePath = found->embedded;
            executable = found->expectedExecutable;
        } else if (!executable && application.process.codeChanged) {
            // The file of a running process may have been removed by an update and no longer
            // resolve; the recorded path then stands in.
            executable = application.process.executablePath;
        }
        switch (DesktopUpdateReceiverCopy::classify(bundlePath, executable, found->embedded, found->expectedExecutable)) {
        case DesktopUpdateReceiverCopy::Kind::ours: kept.push_back(std::move(application)); break;
        case DesktopUpdateReceiverCopy::Kind::otherCopy: break;
        // One receiver that cannot be classified fails the whole listing instead of being left out
        // unnoticed.
        case DesktopUpdateReceiverCopy::Kind::invalid: return std::unexpected(Failure::invalid);
        }
    }
    const auto protectedPIDs = this->protectedPIDs();
    if (!protectedPIDs) return std::unexpected(protectedPIDs.error());
    // Receivers that the ownership probe finds to be external are dropped last, after the
    // protected pids are known.
    std::erase_if(kept, [&](const Application& application) {
        return hostOwnership_.external({application.pid(), found->expectedExecutable}, found->expectedExecutable,
                                             *protectedPIDs);
    });
    return kept;
}
