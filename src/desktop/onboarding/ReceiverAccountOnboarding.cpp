/*
 * Takes the signed-in web account through a preparation that ends with the receiver holding a
 * credential for it. update decides whether to start a job; begin then runs one asynchronous
 * chain: owner check, device identity, server challenge, signed proof, credential, request file,
 * polled answer, commit. attempt_ holds the one current job, and callbacks test alive so that a
 * cancelled or replaced job goes no further. Errors along the chain meet in failed, which sets the
 * wait before the next try, while diagnostic_ records the progress and is published to store_.
 */
#include "desktop/onboarding/ReceiverAccountOnboarding.h"

#include "common/JsonWrite.h"
#include "common/ShownTexts.h"
#include "desktop/onboarding/ReceiverBootstrapExchange.h"
#include "desktop/onboarding/ReceiverOwnerLease.h"

#include <algorithm>

using Onboarding = ReceiverAccountOnboarding;
using Stage = ReceiverPreparationDiagnostic::Stage;
using ErrorKind = ReceiverPreparationDiagnostic::ErrorKind;
namespace Exchange = ReceiverBootstrapExchange;

namespace {

constexpr std::string_view challengePath = "/api/desktop-receiver/session/challenge";
constexpr std::string_view sessionPath = "/api/desktop-receiver/session";

constexpr const char* latchedMessage = ShownTexts::text("onboarding.approvalLatched").data();
constexpr const char* incompleteMessage = ShownTexts::text("onboarding.incomplete").data();
constexpr const char* unsupportedMessage = "현재 서버에서 자동 연결을 준비할 수 없습니다.";
constexpr const char* stoppedMessage = "현재 연결 준비가 중단된 상태입니다. 모브라를 다시 연 뒤 확인해 주세요.";
constexpr const char* workerBusyMessage = ShownTexts::text("onboarding.keyringBusy").data();
constexpr const char* cancelledMessage = ShownTexts::text("onboarding.cancelled").data();

} // namespace

// What one preparation carries from step to step. Callbacks share ownership of it, so it stays
// valid after attempt_ lets go of it.
struct ReceiverAccountOnboarding::Job : Steps::Job {
    std::uint64_t id = 0;
    bool userInitiated = false;
    // True only while access_ still owes an answer; cancelling a job passes the cancel on to
    // access_ only then.
    bool waitingForIdentity = false;
    std::optional<ReceiverBootstrapIdentity> identity;
    std::string challenge;
    std::string answer;
    std::optional<ReceiverBootstrapCredential> credential;
    // Set only once the request file has been written, so ended withdraws nothing for a job that
    // failed earlier.
    std::optional<Pending> written;
    std::int64_t deadlineMs = 0;
    std::string requestId;
};

const char* ReceiverConnectionStartPolicy::actionTitle(bool hasExistingConnection)
{
    return hasExistingConnection ? "기존 연결 확인" : ShownTexts::text("wizard.computer.start").data();
}

const char* ReceiverConnectionStartPolicy::explanation(bool hasExistingConnection)
{
    return hasExistingConnection
               ? ShownTexts::text("onboarding.explanation.existing").data()
               : ShownTexts::text("onboarding.explanation.new").data();
}

// self_ points to a cell holding this object's address. Delayed callbacks keep a weak pointer to
// the cell, and the destructor clears it, so they can tell that the object is gone.
Onboarding::ReceiverAccountOnboarding(Ports ports)
    : ports_(std::move(ports)), store_(ports_.receiver.consentStateRoot),
      steps_(ports_, [this](const Steps::Job& job) { return alive(job); }),
      diagnostic_(ReceiverPreparationDiagnostic::fresh(ports_.pid)),
      self_(std::make_shared<ReceiverAccountOnboarding*>(this)), policySync_(ports_)
{
    policySync_.didChange = [this] {
        if (policySyncDidChange) policySyncDidChange();
    };
    const auto loop = ports_.loop;
    // The posting function captures its own copy of the loop instead of this, so it does not
    // depend on the onboarding still existing.
    access_ = std::make_unique<IdentityAccess>(ports_.readIdentity,
                                               [loop](std::function<void()> fn) { loop.after(std::chrono::milliseconds(0), std::move(fn)); });
    access_->changed = [this] {
        diagnostic_.identityWorkerRunning = access_->workerRunning();
        publish(true);
    };
}

Onboarding::~ReceiverAccountOnboarding()
{
    *self_ = nullptr;
    // Dropped before the members go, as the handler uses this object's diagnostic_ and store_.
    if (access_) access_->changed = nullptr;
}

// Compares identity, not content: a job counts only while it is the very one in attempt_. ended
// resets attempt_, so anything that needs to know whether a job was current must ask before
// calling ended.
bool Onboarding::alive(const Steps::Job& job) const { return !job.cancelled && !stopped_ && attempt_.get() == &job; }

// The heartbeat sets the same state and error every five seconds: a view
// told only of real changes does not lay itself out again for nothing.
void Onboarding::setState(std::string_view state)
{
    if (state_ == state) return;
    state_ = std::string(state);
    if (preparationDidChange) preparationDidChange();
}

void Onboarding::setLastError(std::optional<std::string> error)
{
    if (lastError_ == error) return;
    lastError_ = std::move(error);
    if (preparationDidChange) preparationDidChange();
}

// Views show whether the receiver knows a device (titles, notes) in every
// state, and the receiver changes its account file on its own.
bool Onboarding::noteExistingConnection()
{
    const bool existing = hasExistingConnection();
    if (existing == shownExisting_) return existing;
    // Stored before the callback runs, so a view that asks again from inside it does not set off a
    // second notice.
    shownExisting_ = existing;
    if (preparationDidChange) preparationDidChange();
    return existing;
}

std::string_view Onboarding::needsWord(bool existing) { return existing ? "needsRepair" : "needsSetup"; }

std::string_view Onboarding::needsWord() const { return needsWord(hasExistingConnection()); }

bool Onboarding::hasExistingConnection() const { return ports_.receiver.bootstrapDeviceID().has_value(); }

bool Onboarding::canRepair() const
{
    return !stopped_ && account_ && !attempt_ && !access_->workerRunning() && !startPolicy_.requested;
}

bool Onboarding::showsConnectionProgress() const
{
    // Needs the delay to have passed as well as a running job, so a preparation that gets through
    // quickly never shows the progress view.
    return confirmationDelayed_ && diagnostic_.outcome == ReceiverPreparationDiagnostic::Outcome::running
           && state_ == "preparing" && attempt_ && !stopped_;
}

void Onboarding::offerHelp()
{
    // Offers help once per account. The ID is noted before the callback, and update clears it when
    // the account changes, so repeated heartbeats in the same failed state do not open help again.
    if (!account_ || helpOfferedForAccount_ == account_->id) return;
    helpOfferedForAccount_ = account_->id;
    if (connectionHelpNeeded) connectionHelpNeeded();
}

void Onboarding::publish(bool notify)
{
    diagnostic_.publish(store_, now());
    if (notify && preparationDidChange) preparationDidChange();
}

void Onboarding::setStage(const JobPtr& job, Stage stage)
{
    // A late callback of an ended job must not move the stage that a newer job has reached.
    if (!alive(*job)) return;
    diagnostic_.advance(stage, now());
    publish(true);
}

void Onboarding::recordFailure(const Error& error)
{
    const auto at = now();
    auto& d = diagnostic_;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, Failure>) {
                // Indexed by the numeric value of Failure, so the order here must follow the
                // enum's declaration. A new case needs its own entry at the same position, or the
                // index picks a wrong kind or runs past the nine entries.
                static constexpr ErrorKind kinds[] = {ErrorKind::contextChanged,     ErrorKind::ownerUnavailable,
                                                      ErrorKind::ownerChanged,       ErrorKind::leaseInvalid,
                                                      ErrorKind::contextInvalid,     ErrorKind::receiverRejected,
                                                      ErrorKind::generationMismatch, ErrorKind::retry,
                                                      ErrorKind::timeout};
                d.fail(kinds[static_cast<std::size_t>(e)], std::nullopt, std::nullopt, at);
            } else if constexpr (std::is_same_v<E, ReceiverConsentOwner::BootstrapOwnerFailure>
                                 || std::is_same_v<E, ReceiverBootstrapProof::Invalid>
                                 || std::is_same_v<E, ReceiverBootstrapKeychain::Failure>) {
                d.recordFailure(e, at);
            } else if constexpr (std::is_same_v<E, ReceiverWebFailure>) {
                // Only an HTTP failure carries a status into the diagnostic; other web failures
                // are recorded as a context problem without a number.
                if (e.kind == ReceiverWebFailure::Kind::http) d.fail(ErrorKind::http, e.status, std::nullopt, at);
                else d.fail(ErrorKind::webContext, std::nullopt, std::nullopt, at);
            } else if constexpr (std::is_same_v<E, IdentityAccess::Failure>) {
                d.fail(e == IdentityAccess::Failure::cancelled ? ErrorKind::cancelled : ErrorKind::identity, std::nullopt,
                       std::nullopt, at);
            } else if constexpr (std::is_same_v<E, Decoding>) {
                d.fail(ErrorKind::responseInvalid, std::nullopt, std::nullopt, at);
            } else if constexpr (std::is_same_v<E, Cancelled>) {
                d.fail(ErrorKind::cancelled, std::nullopt, std::nullopt, at);
            } else {
                d.fail(ErrorKind::other, std::nullopt, std::nullopt, at);
            }
        },
        error);
    // Published without telling the views, because the callers set state and error right after and
    // those setters notify on a change.
    publish(false);
}

// The lease and the account, as they stand now.
std::expected<Onboarding::Context, Onboarding::Error> Onboarding::capture(const std::string& accountID) const
{
    // Refuses an account that is no longer the signed-in one. The epoch passed on marks the
    // context, so failed can later tell whether the account changed in between.
    if (stopped_ || !account_ || account_->id != accountID) return std::unexpected(Failure::stale);
    return steps_.capture(accountID, epoch_);
}

// Gets the device identity within 60 seconds for a job the person started, or 10 for a background
// one. The receiver's device ID is noted first and compared afterwards: if it changed during the
// wait, the identity was asked for under an outdated ID and the job ends as stale.
void Onboarding::identity(const JobPtr& job, Then<ReceiverBootstrapIdentity> then)
{
    const auto before = ports_.receiver.bootstrapDeviceID();
    const double timeout = job->userInitiated ? 60.0 : 10.0;
    job->waitingForIdentity = true;
    std::weak_ptr<Onboarding*> weak = self_;
    access_->value(before, job->userInitiated, std::chrono::duration<double>(timeout),
                   [weak, job, before, then](IdentityAccess::Result result) {
                       job->waitingForIdentity = false;
                       const auto strong = weak.lock();
                       if (!strong || !*strong || !(*strong)->alive(*job)) return;
                       if ((*strong)->ports_.receiver.bootstrapDeviceID() != before) {
                           return then(std::unexpected(Failure::stale));
                       }
                       if (!result) {
                           // The error is itself a variant, so each alternative is unpacked and
                           // wrapped again in the wider Error type that failed understands.
                           return std::visit([&](const auto& e) { then(std::unexpected(Error(e))); }, result.error());
                       }
                       then(std::move(*result));
                   });
}

void Onboarding::start()
{
    if (stopped_) return;
    // Without a usable store there is nothing to clean up or publish, so start ends quietly here.
    if (!store_.prepare()) return;
    removeLeftovers();
    publish(false);
}

void Onboarding::removeLeftovers()
{
    const auto at = now();
    for (const auto name : {Exchange::bootstrapRequest, Exchange::policyRequest}) {
        const auto bytes = store_.read(name);
        // Skips both a failed read and a file that does not exist.
        if (!bytes || !*bytes) continue;
        const auto left = Exchange::leftover(**bytes);
        if (!left) continue;
        // A matching process ID is not enough, since IDs are reused after a restart: the request
        // must also be one that this run is waiting for. Otherwise it is withdrawn, even before
        // its deadline.
        const bool ours = left->appPid == ports_.pid && ((pending_ && pending_->requestId == left->requestId)
                                                         || policySync_.pending(left->requestId));
        if (ours) continue;
        // A live other writer keeps its request until its deadline; a gone one's is void at once.
        if (left->appPid != ports_.pid && ReceiverOwnerLease::processExists(left->appPid) && left->expiresAtMs > at) continue;
        steps_.withdraw(Pending{std::string(name), left->requestId, left->nonce}, leftovers_);
    }
}

// The repeated entry point. Its checks run in a fixed order: an account change first, then signed
// out, a running job, a latched identity, a start that needs the person, an already prepared
// receiver, and last the wait after a failure. Only a call that passes them all begins a job.
void Onboarding::update(const std::optional<ReceiverShellAccount>& account, bool userInitiated)
{
    if (stopped_) return;
    if (!leftovers_.empty()) {
        // Loops over a copy, because withdraw is handed leftovers_ itself and may change it.
        const auto retry = leftovers_;
        for (const auto& p : retry) steps_.withdraw(p, leftovers_);
    }
    policySync_.retryWithdrawals();
    const auto currentID = account_ ? std::optional(account_->id) : std::nullopt;
    const auto newID = account ? std::optional(account->id) : std::nullopt;
    if (currentID != newID) {
        // The old job is ended before anything of its account is reset, so its request file is
        // withdrawn first. Resetting nextAttempt_ also lifts the endless wait set by a cancelled
        // or latched preparation, which belonged to the old account.
        cancel();
        epoch_ += 1;
        prepared_.reset();
        failures_ = 0;
        repairGrace_.reset();
        nextAttempt_ = distantPast;
        policySync_.forgetAccount();
        // account_ still holds the previous account while this callback runs; the new one is
        // assigned further down.
        if (accountDidChange) accountDidChange();
        startPolicy_.reset();
        helpOfferedForAccount_.reset();
        diagnostic_ = ReceiverPreparationDiagnostic::fresh(ports_.pid);
        diagnostic_.identityWorkerRunning = access_->workerRunning();
        publish(false);
    }
    account_ = account;
    const bool existing = noteExistingConnection();
    const auto needs = needsWord(existing);
    if (!account_) {
        setState("signedOut");
        setLastError(std::nullopt);
        return;
    }
    // A running job is left alone. A user-initiated call that arrives now returns before request,
    // so it does not turn a background job into one the person started.
    if (attempt_) return;
    if (userInitiated) startPolicy_.request();
    if (access_->requiresExplicitRetry()) {
        setState(needs);
        // Keeps an error already shown, such as the keychain's own message from failed, and fills
        // in the general text only when there is none.
        if (!lastError_) setLastError(latchedMessage);
        offerHelp();
        return;
    }
    if (startPolicy_.requiresAction(existing)) {
        setState(needs);
        offerHelp();
        return;
    }
    // A context that cannot be captured does not count as a failed attempt: failures_ and
    // nextAttempt_ stay as they are, and the next update tries again.
    auto context = capture(account_->id);
    if (!context) {
        diagnostic_.advance(Stage::context, now());
        recordFailure(context.error());
        setState("preparing");
        return;
    }
    // The earlier result holds only for the same app instance and helper process, and only while
    // the receiver still reports the same account generation. If any of them differs, a new job is
    // begun.
    if (prepared_ && prepared_->instance == context->instance && prepared_->helperPID == context->helperPID
        && ports_.receiver.accountGeneration(account_->id) == prepared_->generation) {
        setState("prepared");
        policySync_.schedule(*context);
        return;
    }
    if (now() < nextAttempt_) return;
    begin(*context);
}

void Onboarding::begin(const Context& context)
{
    setState("preparing");
    setLastError(std::nullopt);
    auto job = std::make_shared<Job>();
    job->id = ++lastJob_;
    job->context = context;
    // Takes over whether the person asked for this start; that decides the identity timeout and
    // how soon a failure is shown.
    job->userInitiated = startPolicy_.begin();
    diagnostic_.begin(now());
    publish(false);
    attempt_ = job;
    if (preparationDidChange) preparationDidChange();
    std::weak_ptr<Onboarding*> weak = self_;
    // Yield once, as a new task would, before the first step.
    ports_.loop.after(std::chrono::milliseconds(0), [weak, job] {
        const auto strong = weak.lock();
        if (!strong || !*strong || !(*strong)->alive(*job)) return;
        auto& self = **strong;
        self.setStage(job, Stage::ownerVerification);
        // The context was captured before the yield, so it is checked again before the costlier
        // owner verification.
        if (auto ok = self.steps_.check(job); !ok) return self.failed(job, ok.error());
        self.steps_.verifyOwner(job, [&self, job](std::expected<void, Error> owner) {
            if (!owner) return self.failed(job, owner.error());
            // The lease may have moved on while the signatures were read.
            if (auto ok = self.steps_.check(job); !ok) return self.failed(job, ok.error());
            self.afterOwner(job);
        });
    });
}

void Onboarding::afterOwner(const JobPtr& job)
{
    setStage(job, Stage::identity);
    // Started just before the identity request, the step that may wait for the person to confirm.
    observeConfirmationWait(job);
    identity(job, [this, job](std::expected<ReceiverBootstrapIdentity, Error> identity) {
        if (!identity) return failed(job, identity.error());
        job->identity = std::move(*identity);
        afterIdentity(job);
    });
}

void Onboarding::afterIdentity(const JobPtr& job)
{
    // Up to a minute may have passed while waiting for the identity, so the context is rechecked
    // before anything is sent to the server.
    setStage(job, Stage::identityRecheck);
    steps_.recheck(job, [this, job](std::expected<void, Error> ok) {
        if (!ok) return failed(job, ok.error());
        challenge(job);
    });
}

void Onboarding::challenge(const JobPtr& job)
{
    setStage(job, Stage::challenge);
    const nlohmann::json payload{{"device_id", job->identity->deviceID()},
                                 {"app_instance_id", job->context.instance},
                                 {"public_key", job->identity->publicKey()}};
    steps_.request(job, std::string(challengePath), "POST", payload, [this, job](std::expected<std::string, Error> body) {
        if (!body) return failed(job, body.error());
        job->challenge = std::move(*body);
        setStage(job, Stage::proofValidation);
        sign(job, false);
    });
}

// Signs the stored challenge and posts the proof. If the challenge is briefly ahead of the local
// clock, it waits the given seconds and signs the same challenge once more; again marks that
// second try, so a clock that stays behind ends in failure instead of a loop.
void Onboarding::sign(const JobPtr& job, bool again)
{
    const auto signedProof = ReceiverBootstrapProof::sign(job->challenge, *job->identity, job->context.accountID,
                                                          job->context.instance, ports_.receiver.consentEndpoint,
                                                          now() / 1000);
    if (signedProof) {
        nlohmann::json payload = nlohmann::json::object();
        for (const auto& [key, value] : *signedProof) payload[key] = value;
        setStage(job, Stage::session);
        steps_.request(job, std::string(sessionPath), "POST", payload, [this, job](std::expected<std::string, Error> body) {
            if (!body) return failed(job, body.error());
            job->answer = std::move(*body);
            session(job);
        });
        return;
    }
    const auto invalid = signedProof.error();
    if (invalid.kind != ReceiverBootstrapProof::Invalid::Kind::brieflyAhead || again) return failed(job, invalid);
    std::weak_ptr<Onboarding*> weak = self_;
    ports_.loop.after(std::chrono::seconds(invalid.seconds), [weak, job] {
        const auto strong = weak.lock();
        if (!strong || !*strong || !(*strong)->alive(*job)) return;
        auto& self = **strong;
        // Time has passed since the last checks, so both the context and the owner are verified
        // again before the second signature.
        self.steps_.recheck(job, [&self, job](std::expected<void, Error> ok) {
            if (!ok) return self.failed(job, ok.error());
            self.steps_.verifyOwner(job, [&self, job](std::expected<void, Error> owner) {
                if (!owner) return self.failed(job, owner.error());
                self.sign(job, true);
            });
        });
    });
}

void Onboarding::session(const JobPtr& job)
{
    setStage(job, Stage::credentialValidation);
    auto credential = ReceiverBootstrapProof::credential(job->answer, *job->identity, job->context.accountID,
                                                         job->context.instance, ports_.receiver.consentEndpoint);
    if (!credential) return failed(job, credential.error());
    job->credential = std::move(*credential);
    setStage(job, Stage::receiverOwnerRecheck);
    // The owner is verified once more before the credential goes to disk, and the context right
    // after it, because the lease may have moved during the verification.
    steps_.verifyOwner(job, [this, job](std::expected<void, Error> owner) {
        if (!owner) return failed(job, owner.error());
        if (auto ok = steps_.check(job); !ok) return failed(job, ok.error());
        deliver(job);
    });
}

void Onboarding::deliver(const JobPtr& job)
{
    setStage(job, Stage::receiverDelivery);
    auto id = Exchange::newRequestId();
    if (!id) return failed(job, Decoding{});
    job->requestId = *id;
    // The same deadline goes into the envelope and bounds await, so this side stops waiting at the
    // time named in the request.
    job->deadlineMs = now() + Exchange::requestLifetimeMs;
    Exchange::Envelope envelope{"account-bootstrap", *id, job->context.instance, job->context.nonce, ports_.pid,
                                job->context.helperPID, job->context.accountID, ports_.receiver.consentEndpoint,
                                job->deadlineMs};
    auto json = envelope.json();
    json["deviceId"] = job->credential->deviceID;
    json["connectionId"] = job->credential->connectionID;
    json["credential"] = job->credential->response;
    auto text = JsonWrite::sorted(json);
    if (!text) return failed(job, Decoding{});
    if (auto written = store_.write(Exchange::bootstrapRequest, *text); !written) return failed(job, written.error());
    job->written = Pending{std::string(Exchange::bootstrapRequest), *id, job->context.nonce};
    // A second copy outside the job, which removeLeftovers uses to recognise our own request and
    // cancel to withdraw it.
    pending_ = job->written;
    // The tokens are on disk from here on; `ended` takes them off again whatever happens.
    job->credential.reset();
    setStage(job, Stage::receiverWaiting);
    await(job);
}

// Looks for the answer once and schedules itself again until it matches or the deadline passes.
// The lease is checked on each round, so a changed owner ends the wait early.
void Onboarding::await(const JobPtr& job)
{
    if (!alive(*job)) return;
    if (now() >= job->deadlineMs) return failed(job, Failure::timeout);
    if (auto ok = steps_.check(job); !ok) return failed(job, ok.error());
    auto bytes = store_.read(Exchange::bootstrapResponse);
    if (!bytes) return failed(job, bytes.error());
    if (*bytes) {
        const auto response = Exchange::Response::decode(**bytes);
        std::optional<ReceiverPreparationDiagnostic::Response> seen;
        if (response) {
            seen = ReceiverPreparationDiagnostic::Response{response->version == 1, response->requestId == job->requestId,
                                                           response->appInstanceId == job->context.instance,
                                                           response->nonce == job->context.nonce,
                                                           response->status == "prepared"};
        }
        // The response is read on each poll; the diagnostic is published only when sawResponse
        // reports something worth writing.
        if (diagnostic_.sawResponse(seen)) publish(false);
        // A file that cannot be decoded or answers another request is no failure, as it may be
        // from an earlier run; polling goes on.
        if (response && response->answers(job->requestId, job->context.instance, job->context.nonce)) {
            return matched(job, *response);
        }
    }
    std::weak_ptr<Onboarding*> weak = self_;
    ports_.loop.after(std::chrono::milliseconds(pollMs), [weak, job] {
        const auto strong = weak.lock();
        if (!strong || !*strong || !(*strong)->alive(*job)) return;
        (*strong)->await(job);
    });
}

void Onboarding::matched(const JobPtr& job, const Exchange::Response& response)
{
    setStage(job, Stage::responseMatched);
    steps_.recheck(job, [this, job, response](std::expected<void, Error> ok) {
        if (!ok) return failed(job, ok.error());
        // Handled before the generation check, as a receiver that asks for another try has not
        // prepared an account to compare.
        if (response.status == "retry") return failed(job, Failure::retry);
        setStage(job, Stage::readyGenerationCheck);
        const auto generation = ports_.receiver.accountGeneration(job->context.accountID);
        // Three outcomes: true or false when the response names a generation, unset when it names
        // none.
        if (response.accountGeneration) diagnostic_.generationMatches = generation && *generation == *response.accountGeneration;
        else diagnostic_.generationMatches.reset();
        publish(false);
        if (response.status != "prepared") return failed(job, Failure::rejected);
        // Both sides must name a generation and agree. Past this line generation holds a value,
        // which makes the dereference in the commit call valid.
        if (!response.accountGeneration || generation != response.accountGeneration) {
            return failed(job, Failure::generationMismatch);
        }
        commit(job, *generation);
    }, [this, job](Stage stage) { setStage(job, stage); });
}

void Onboarding::commit(const JobPtr& job, const std::string& generation)
{
    diagnostic_.outcome = ReceiverPreparationDiagnostic::Outcome::prepared;
    setStage(job, Stage::readyCommitted);
    prepared_ = Prepared{job->context.instance, job->context.helperPID, generation};
    failures_ = 0;
    repairGrace_.reset();
    const auto context = job->context;
    // Withdraws the request file and clears attempt_ before the state becomes prepared, so
    // listeners told of that state find no job running.
    ended(job);
    setState("prepared");
    setLastError(std::nullopt);
    policySync_.schedule(context);
    if (didPrepare) didPrepare();
}

// Every way out of a preparation passes here once.
void Onboarding::ended(const JobPtr& job)
{
    if (job->written) {
        steps_.withdraw(job->written, leftovers_);
        // pending_ is cleared only if it still names this job's request, so a newer request keeps
        // its entry.
        if (pending_ && pending_->requestId == job->written->requestId) pending_.reset();
        job->written.reset();
    }
    job->credential.reset();
    // The file and credential are cleaned up for any job, but the shared progress fields are
    // touched only for the current one.
    if (attempt_ != job) return;
    attempt_.reset();
    progressDelay_ = 0;
    confirmationDelayed_ = false;
    if (preparationDidChange) preparationDidChange();
}

void Onboarding::failed(const JobPtr& job, Error error)
{
    // Must be read before ended, which resets attempt_ and would make alive false for every job. A
    // job that is no longer current is cleaned up but leaves state, error and wait untouched.
    const bool current = alive(*job) && job->context.epoch == epoch_;
    ended(job);
    if (!current) return;
    recordFailure(error);
    if (access_->requiresExplicitRetry() || access_->workerRunning()) {
        // No heartbeat may start another try here. Only retry or an account change sets
        // nextAttempt_ back.
        nextAttempt_ = distantFuture;
        setState(needsWord());
        if (const auto* keychain = std::get_if<ReceiverBootstrapKeychain::Failure>(&error)) {
            setLastError(ReceiverBootstrapKeychain::message(*keychain));
        } else {
            setLastError(incompleteMessage);
        }
        offerHelp();
        return;
    }
    failures_ += 1;
    // The wait doubles with each failure in a row: 2, 4, 8, 16 and then 32 seconds from the fifth
    // on, as the shift stops at 5. For the third failure, 1 << 3 is 8, so 8000 ms are added.
    nextAttempt_ = now() + std::min<std::int64_t>(std::int64_t{1} << std::min(failures_, 5), 60) * 1000;
    const auto* failure = std::get_if<Failure>(&error);
    const auto* web = std::get_if<ReceiverWebFailure>(&error);
    if (failure && *failure == Failure::retry) {
        setState("preparing");
    } else if (web && web->kind == ReceiverWebFailure::Kind::http && web->status == 404) {
        setState("unsupported");
        setLastError(unsupportedMessage);
    } else if (job->userInitiated || repairGrace_.failed(now())) {
        setState(needsWord());
        setLastError(diagnostic_.failureMessage());
        offerHelp();
    } else {
        setState("preparing");
    }
}

void Onboarding::observeConfirmationWait(const JobPtr& job)
{
    if (!attempt_) return;
    // Drawn from the same counter as job IDs, so each wait has its own number. ended and both
    // cancel paths set progressDelay_ to 0, which makes an older timer find a mismatch and do
    // nothing.
    const auto token = ++lastJob_;
    progressDelay_ = token;
    std::weak_ptr<Onboarding*> weak = self_;
    ports_.loop.after(std::chrono::milliseconds(confirmationDelayMs), [weak, job, token] {
        const auto strong = weak.lock();
        if (!strong || !*strong) return;
        auto& self = **strong;
        if (self.progressDelay_ != token || self.attempt_ != job
            || self.diagnostic_.outcome != ReceiverPreparationDiagnostic::Outcome::running) {
            return;
        }
        self.confirmationDelayed_ = true;
        if (self.preparationDidChange) self.preparationDidChange();
    });
}

void Onboarding::retry()
{
    using Click = ReceiverPreparationDiagnostic::Click;
    if (stopped_) {
        diagnostic_.click(Click::ignoredStopped, now());
        setLastError(stoppedMessage);
        publish(true);
        return;
    }
    if (attempt_) {
        diagnostic_.click(Click::ignoredTaskBusy, now());
        publish(true);
        return;
    }
    // Asks access_ to lift its latch. While its worker is still busy this is refused, and the
    // click only changes the message.
    if (!access_->allowExplicitRetry()) {
        diagnostic_.click(Click::identityWorkerBusy, now());
        publish(true);
        setState(needsWord());
        setLastError(workerBusyMessage);
        return;
    }
    diagnostic_.click(Click::accepted, now());
    diagnostic_.advance(Stage::context, now());
    publish(false);
    nextAttempt_ = distantPast;
    // Without this, update could take the prepared shortcut and the click would start nothing.
    prepared_.reset();
    startPolicy_.request();
    setState("preparing");
    setLastError(std::nullopt);
    // The request was already noted above, so update is called as an ordinary heartbeat. The
    // account is unchanged, which keeps it from resetting that request.
    update(account_, false);
}

void Onboarding::cancelPreparation()
{
    // A start may be requested without a job running yet, for instance during the wait after a
    // failure, and that can be cancelled too.
    if (!attempt_ && !startPolicy_.requested) return;
    progressDelay_ = 0;
    confirmationDelayed_ = false;
    diagnostic_.outcome = ReceiverPreparationDiagnostic::Outcome::cancelled;
    diagnostic_.errorKind = ErrorKind::cancelled;
    publish(false);
    startPolicy_.cancel();
    // Holds off the heartbeats, which would otherwise start the cancelled preparation again.
    nextAttempt_ = distantFuture;
    // The local copy keeps the job alive while ended resets attempt_. The cancelled mark is set
    // before access_ is told, so an answer arriving from that call is ignored.
    if (const auto job = attempt_) {
        job->cancelled = true;
        if (job->waitingForIdentity) access_->cancel();
        ended(job);
    }
    setState(needsWord());
    setLastError(cancelledMessage);
}

// The silent form for an account change or stop: unlike cancelPreparation it sets no state,
// message or diagnostic outcome, and it also cancels the policy sync and withdraws its request.
void Onboarding::cancel()
{
    progressDelay_ = 0;
    confirmationDelayed_ = false;
    if (const auto job = attempt_) {
        job->cancelled = true;
        if (job->waitingForIdentity) access_->cancel();
        ended(job);
    }
    attempt_.reset();
    policySync_.cancel();
    steps_.withdraw(pending_, leftovers_);
    pending_.reset();
    policySync_.withdrawRequest();
}

void Onboarding::stop()
{
    if (stopped_) return;
    // Set before cancel, so callbacks triggered during the clean-up already find no job alive and
    // update returns at once.
    stopped_ = true;
    epoch_ += 1;
    cancel();
}

std::expected<ReceiverLocalPolicy, Onboarding::Error> Onboarding::localPolicy() const
{
    if (!account_) return std::unexpected(Failure::stale);
    // Needs only a signed-in account, not a running or finished preparation.
    return steps_.localPolicy(account_->id);
}
