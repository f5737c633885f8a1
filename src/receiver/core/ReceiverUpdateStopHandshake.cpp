/*
 * Turns the update-stop requests found on disk into a graceful stop, receipts and the end of the
 * app. Each poll runs check(), which first retries an unsaved receipt, then looks after a ready
 * attempt's owner, then acts on the verified command; pace() afterwards decides whether the timer
 * keeps running. A stop command starts the service's stop, and its outcome returns through
 * stopConfirmed() or stopFailed(). The attempt lives in `state_`, which a person's stop through
 * noteExplicitStop() changes too.
 */
#include "receiver/core/ReceiverUpdateStopHandshake.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <utility>

namespace Termination = ReceiverUpdateTermination;

namespace {

// Signal 0 delivers nothing and only tests the target. Only ESRCH means gone, so a process that
// may not be signalled (EPERM) still counts as existing. A pid of 0 or below is refused first, as
// kill would take it for a process group.
bool processExists(std::int32_t pid)
{
    return pid > 0 && (::kill(pid, 0) == 0 || errno != ESRCH);
}

} // namespace

ReceiverUpdateStopHandshake::ReceiverUpdateStopHandshake(Setup setup, Services services)
    : setup_(std::move(setup)), services_(std::move(services))
{
}

std::optional<Termination::Store> ReceiverUpdateStopHandshake::store() const
{
    // Built anew on each call because the answer of `takesPart` can change; a missing callback
    // counts as no.
    if (!setup_.root || !services_.takesPart || !services_.takesPart()) return std::nullopt;
    return Termination::Store(*setup_.root);
}

void ReceiverUpdateStopHandshake::terminate() const
{
    if (services_.requestTermination) services_.requestTermination();
}

std::expected<std::optional<Termination::Request>, Termination::Error>
ReceiverUpdateStopHandshake::verifiedRequest() const
{
    const auto found = store();
    if (!found) return std::nullopt;
    // Without both paths the receiver cannot be described for the check, so this is an error and
    // not "no request". The callers here act on neither.
    if (!setup_.bundle || !setup_.executable) return std::unexpected(Termination::Error::trust);
    const Termination::Receiver receiver{.pid = setup_.pid,
                                         .endpoint = setup_.endpoint,
                                         .bundlePath = *setup_.bundle,
                                         .executablePath = *setup_.executable};
    return Termination::verifiedRequest(*found, receiver, now(),
                                        setup_.trust ? setup_.trust : Termination::TrustCheck(Termination::trusted));
}

bool ReceiverUpdateStopHandshake::saveReceipt(const Termination::Receipt& receipt)
{
    // Two kinds of false: without a store nothing is shown, while a failed write also tells the
    // person.
    const auto found = store();
    if (!found) return false;
    if (found->writeIfChanged(receipt)) return true;
    if (services_.showError) services_.showError(std::string(receiptNotSavedText));
    return false;
}

bool ReceiverUpdateStopHandshake::noteExplicitStop()
{
    // A request that no poll has taken up yet is offered to the state first, so that the person's
    // stop can answer it.
    if (!state_.attempt) {
        if (const auto request = verifiedRequest(); request && *request) {
            state_.accept((*request)->attempt, now());
        }
    }
    const auto receipt = state_.userStop();
    // No receipt means there was nothing to save, which counts as success.
    return !receipt || saveReceipt(*receipt);
}

bool ReceiverUpdateStopHandshake::consumeExpectedQuit()
{
    // The mark alone is not enough: a person's stop that came after it makes the quit an ordinary
    // one. The mark is cleared whatever the answer, so a second call gives false.
    const bool expected = expectedQuit_ && state_.ready && !state_.explicitlyStopped;
    expectedQuit_ = false;
    return expected;
}

void ReceiverUpdateStopHandshake::stopConfirmed()
{
    const auto receipt = state_.stopped(true);
    if (!receipt) {
        terminate();
        return;
    }
    if (saveReceipt(*receipt)) {
        if (!state_.ready) terminate();
        // A ready attempt waits for "exit" or its owner's end.
        pace();
        return;
    }
    // Nothing keeps the app once the service is gone: the next poll tries
    // the receipt again and then lets a person's stop end.
    unsavedReceipt_ = *receipt;
    // The kept receipt makes underWay() true, so this starts the timer that brings the next try.
    pace();
}

void ReceiverUpdateStopHandshake::stopFailed()
{
    if (const auto receipt = state_.stopped(false)) saveReceipt(*receipt);
}

void ReceiverUpdateStopHandshake::startPoll()
{
    // A second call changes nothing. When there was no store, `poll_` stays empty and a later call
    // may still make one.
    if (poll_ || !services_.makePoll) return;
    const auto found = store();
    // Without a store there is never anything to read.
    if (!found) return;
    poll_ = services_.makePoll(found->directory(), std::string(Termination::Store::requestName), [this] { poll(); });
    // The first poll reads what was there before the watch began.
    poll_->start();
}

bool ReceiverUpdateStopHandshake::polling() const { return poll_ && poll_->active(); }

void ReceiverUpdateStopHandshake::stopPoll()
{
    if (poll_) poll_->stop();
}

bool ReceiverUpdateStopHandshake::underWay() const
{
    // A ready attempt waits for its owner to end or for "exit", an unsaved
    // receipt for its next try; a request on disk may become due with time,
    // but not once its deadline has passed: the desktop app leaves the last
    // one there, and only a new one, which the watch sees, can matter.
    if (unsavedReceipt_ || state_.readyAttempt()) return true;
    const auto found = store();
    if (!found) return false;
    struct stat info {};
    const std::string path = found->directory() + "/" + std::string(Termination::Store::requestName);
    // Only ENOENT proves that no request is there; any other failure goes on to the read below.
    // lstat does not follow links, so a dangling link counts as present.
    if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return false;
    const auto request = found->request();
    // A request that cannot be read keeps the timer running. With a deadline of 5000 the timer is
    // kept at 4999 and no longer at 5000.
    return !request || !*request || (*request)->attempt.deadlineMs > now();
}

void ReceiverUpdateStopHandshake::poll()
{
    check();
    pace();
}

void ReceiverUpdateStopHandshake::pace()
{
    if (!poll_) return;
    // Without a working watch the timer is the only way to notice a request, so it never rests
    // then. It is started only when inactive, which leaves a running one undisturbed.
    const bool fast = underWay() || !poll_->watching();
    if (fast && !poll_->active()) poll_->start();
    else if (!fast) poll_->stop();
}

void ReceiverUpdateStopHandshake::check()
{
    const auto found = store();
    if (!found) return;
    const std::int64_t nowMs = now();

    // Taken out before the try, so a receipt is held again only by the line below that puts back
    // an unsaved "readyToExit".
    if (auto unsaved = std::exchange(unsavedReceipt_, std::nullopt)) {
        const bool saved = saveReceipt(*unsaved);
        if (unsaved->status != Termination::Status::readyToExit) {
            // The service is gone; one more try was all a person's stop waits for.
            terminate();
            return;
        }
        if (!saved) unsavedReceipt_ = std::move(unsaved);
    }

    if (const auto ready = state_.readyAttempt()) {
        const bool alive = services_.processAlive ? services_.processAlive(ready->owner.pid)
                                                  : processExists(ready->owner.pid);
        const auto owner = found->owner(setup_.endpoint, false, nowMs);
        // An owner record that cannot be read becomes "not known" and is left to abandoned() to
        // weigh, together with whether the process is alive.
        const auto known = owner ? std::optional<Termination::Owner>(*owner) : std::nullopt;
        if (Termination::abandoned(*ready, alive, known, nowMs)) {
            // Set before terminate(), so that a quit handled within that call already finds the
            // mark.
            expectedQuit_ = true;
            terminate();
            return;
        }
    }

    const auto request = verifiedRequest();
    if (!request || !*request) return;
    const Termination::Request& current = **request;
    switch (current.command) {
    case Termination::Command::cancel:
        // A cancel is answered only while no attempt is held; once one was accepted, it changes
        // nothing here.
        if (state_.attempt) return;
        saveReceipt({.version = 1,
                     .attempt = current.attempt,
                     .status = state_.explicitlyStopped ? Termination::Status::userStopped
                                                        : Termination::Status::cancelledWithoutStop});
        return;
    case Termination::Command::exit:
        if (state_.mayExit(current.attempt, nowMs)) {
            expectedQuit_ = true;
            terminate();
        }
        return;
    case Termination::Command::stop: {
        const auto fresh = found->owner(setup_.endpoint, true, nowMs);
        // accept() stands last because it changes the state: a request whose owner differs from
        // the one just read leaves the state untouched.
        if (fresh && *fresh == current.attempt.owner && state_.accept(current.attempt, nowMs)) {
            if (services_.stopForUpdate) services_.stopForUpdate();
            return;
        }
        // A stop that was not accepted gets a receipt only when the person had already stopped the
        // receiver.
        if (state_.explicitlyStopped) {
            saveReceipt({.version = 1, .attempt = current.attempt, .status = Termination::Status::userStopped});
        }
        return;
    }
    }
}
