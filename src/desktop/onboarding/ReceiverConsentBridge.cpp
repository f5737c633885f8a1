/*
 * Keeps an owner lease on disk for the signed-in account and carries one consent request at a time
 * from the request file to a consent window and back to the response file. A generation-numbered
 * timer drives poll, which renews the lease, ends an expired request and hands a new one to
 * consume. consume confirms the account through checkAccount before it presents the window, and
 * respond writes the answer. An account change closes the open request, removes the lease under
 * the old instance and nonce, renews both and publishes again, in that order. On quit,
 * beginTermination and finishTermination decide which lease stop leaves behind.
 */
#include "desktop/onboarding/ReceiverConsentBridge.h"

#include "common/Crypto.h"
#include "common/JsonWrite.h"
#include "common/StrictJson.h"
#include "desktop/supervision/ReceiverTerminationAttempt.h"

#include <algorithm>
#include <cctype>

#include <cmath>
#include <limits>

using Bridge = ReceiverConsentBridge;

namespace {

constexpr std::string_view responseFile = "response.json";
} // namespace

// Checks shape only: a strict JSON object with exactly these ten keys, each of the right type.
// Whether the values fit this owner, such as version 1, a positive receiverPid or a matching
// nonce, is left to poll, so a well-formed request for another owner decodes and is then ignored
// instead of counting as a failure.
std::optional<ReceiverConsentEnvelope> ReceiverConsentEnvelope::decode(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json || !StrictJson::exactKeys(*json, {"version", "appInstanceId", "nonce", "requestId", "receiverPid",
                                                "authorizationURL", "redirectURI", "state", "resource", "expiresAt"})) {
        return std::nullopt;
    }
    ReceiverConsentEnvelope e;
    // The integer read from receiverPid is limited to the 32-bit range here, which is why the
    // narrowing cast below cannot change its value.
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    const auto pid = StrictJson::exactInteger(StrictJson::member(*json, "receiverPid"), std::numeric_limits<std::int32_t>::min(),
                                              std::numeric_limits<std::int32_t>::max());
    const auto expires = StrictJson::number(StrictJson::member(*json, "expiresAt"));
    auto instance = StrictJson::anyString(StrictJson::member(*json, "appInstanceId"));
    auto nonce = StrictJson::anyString(StrictJson::member(*json, "nonce"));
    auto id = StrictJson::anyString(StrictJson::member(*json, "requestId"));
    auto url = StrictJson::anyString(StrictJson::member(*json, "authorizationURL"));
    auto redirect = StrictJson::anyString(StrictJson::member(*json, "redirectURI"));
    auto state = StrictJson::anyString(StrictJson::member(*json, "state"));
    auto resource = StrictJson::anyString(StrictJson::member(*json, "resource"));
    if (!version || !pid || !expires || !instance || !nonce || !id || !url || !redirect || !state || !resource) {
        return std::nullopt;
    }
    return ReceiverConsentEnvelope{*version, std::move(*instance), std::move(*nonce), std::move(*id),
                                   static_cast<std::int32_t>(*pid), std::move(*url), std::move(*redirect),
                                   std::move(*state), std::move(*resource), *expires};
}

// store_ is built from the member ports_, not from the parameter, which has been moved from by
// then. This relies on ports_ being declared before store_.
Bridge::ReceiverConsentBridge(Ports ports)
    : ports_(std::move(ports)), store_(ports_.receiver.consentStateRoot), self_(std::make_shared<Bridge*>(this))
{
    renewIdentity();
}

// Timers, account replies and window callbacks hold this slot weakly and test both the lock and
// the pointer inside it. Clearing the pointer covers a callback that still finds the slot alive,
// so it does not reach a destroyed bridge.
Bridge::~ReceiverConsentBridge() { *self_ = nullptr; }

void Bridge::renewIdentity()
{
    // Without a secure random source there is no nonce that may be used: leave
    // the identity empty, which no lease check accepts, rather than a guessable one.
    const auto instance = Crypto::uuidText();
    const auto bytes = Crypto::randomBytes(32);
    instance_ = instance.value_or(std::string());
    nonce_ = bytes ? Crypto::base64url(*bytes) : std::string();
}

// A failed prepare leaves started_ false, so start may be called again. The lease is published
// before the timer is armed, because nextWakeMs works from the heartbeat that publish records.
void Bridge::start()
{
    if (started_ || stopped_ || !store_.prepare()) return;
    started_ = true;
    publish();
    arm();
}

// Before start the change is merely remembered; readOwed_ then makes the first poll that may
// present read the file.
void Bridge::requestMayHaveChanged(bool watched)
{
    watched_ = watched;
    readOwed_ = true;
    if (started_) wake();
}

// Only the step from false to true owes a read. Repeating true does nothing, and turning false
// leaves an open request alone, since poll checks this flag after its expiry and receiver checks.
void Bridge::setAllowsPresentation(bool allowed)
{
    const bool opened = allowed && !allowsPresentation_;
    allowsPresentation_ = allowed;
    if (!opened) return;
    readOwed_ = true;
    if (started_) wake();
}

// Takes the shortest of the waits that apply. With a heartbeat at 10000 and now 12000, the lease
// is due in 3000 ms; without a watch that drops to 1000, and with an open request to 250. If that
// request expires at 12100, the wait is 100 ms.
std::int64_t Bridge::nextWakeMs() const
{
    const auto at = now();
    // An overdue heartbeat means the last write failed: retried on every tick.
    const std::int64_t due = heartbeat_ == std::numeric_limits<std::int64_t>::min() ? 0 : heartbeat_ + heartbeatMs - at;
    std::int64_t delay = due > 0 ? due : tickMs;
    if (!watched_) delay = std::min(delay, unwatchedPollMs);
    if (active_ || waitingRequest_ || processing_) delay = std::min(delay, tickMs);
    if (active_) {
        // Rounding up keeps the timer from firing just before a fractional expiry: for 1000.4 at
        // time 1000 the wait is 1 ms, and poll then sees the request as expired.
        const double expiresIn = std::ceil(active_->expiresAt) - static_cast<double>(at);
        if (expiresIn < static_cast<double>(delay)) delay = expiresIn > 0 ? static_cast<std::int64_t>(expiresIn) : 0;
    }
    return delay;
}

// Each arm takes a new generation number, which voids every timer set earlier. That leaves a
// single live chain of poll and arm, however often the bridge is woken.
void Bridge::arm()
{
    if (!started_ || stopped_) return;
    const auto generation = ++wakeGeneration_;
    std::weak_ptr<Bridge*> weak = self_;
    ports_.loop.after(std::chrono::milliseconds(nextWakeMs()), [weak, generation] {
        const auto strong = weak.lock();
        // A later arm replaced this one.
        if (!strong || !*strong || (*strong)->stopped_ || (*strong)->wakeGeneration_ != generation) return;
        (*strong)->poll();
        (*strong)->arm();
    });
}

// Goes through the loop with no delay instead of calling poll directly, so the caller finishes its
// own work first. It shares the counter with arm, so several wakes in a row end in one poll and
// the pending timer is replaced.
void Bridge::wake()
{
    if (!started_ || stopped_) return;
    const auto generation = ++wakeGeneration_;
    std::weak_ptr<Bridge*> weak = self_;
    ports_.loop.after(std::chrono::milliseconds(0), [weak, generation] {
        const auto strong = weak.lock();
        if (!strong || !*strong || (*strong)->stopped_ || (*strong)->wakeGeneration_ != generation) return;
        (*strong)->poll();
        (*strong)->arm();
    });
}

// Writes the lease with the current identity and account, and a fresh expiry. The decision to
// replace is made inside the store's callback, on the content found there, so a lease that may not
// be replaced makes the write count as failed.
void Bridge::publish()
{
    if (stopped_) return;
    const auto at = now();
    const auto written = store_.replace(ReceiverOwnerLease::file, [&](const std::optional<std::string>& existing)
                                                                      -> std::optional<std::string> {
        if (!ReceiverOwnerLease::replaceable(existing, instance_, ports_.pid, at, ports_.processExists)) return std::nullopt;
        return ReceiverOwnerLease{instance_, nonce_, ports_.pid, ports_.receiver.consentEndpoint,
                                  account_ ? std::optional(account_->id) : std::nullopt, at + ReceiverOwnerLease::lifetimeMs}
            .encode();
    });
    if (written && *written) {
        // The heartbeat moves only on success, so a renewal that failed in poll stays due and is
        // tried again on the next tick. An open consent is ended at once, because its owner could
        // not be confirmed on disk.
        heartbeat_ = at;
    } else {
        cancelActive("failed");
    }
}

// The lease comes first because a failed write can end the open request, and active_ is tested
// after that. Expiry and a vanished receiver are handled even while new requests may not be read,
// so an open window does not outlive them.
void Bridge::poll()
{
    if (stopped_) return;
    if (heartbeat_ == std::numeric_limits<std::int64_t>::min() || now() - heartbeat_ >= heartbeatMs) {
        publish();
        if (!quitting_ && accountDidChange) accountDidChange(account_);
    }
    if (active_) {
        if (active_->expiresAt <= static_cast<double>(now())) {
            cancelActive("cancelled");
        } else if (!ports_.receiver.isCurrentConsentProcess(active_->receiverPid)) {
            cancelActive("failed");
        }
    }
    // Processing and a presentation not yet allowed each read again when they end.
    if (processing_ || quitting_ || !allowsPresentation_) {
        waitingRequest_ = false;
        return;
    }
    // A watched file that did not change since the last read holds nothing new.
    const bool owed = !watched_ || readOwed_ || waitingRequest_ || active_;
    waitingRequest_ = false;
    readOwed_ = false;
    if (!owed) return;
    // The result has two layers. No outer value is treated as a failed read, an empty inner one as
    // a request that is no longer there, which cancels the open consent. With nothing open, both
    // merely invalidate the consent lease.
    const auto bytes = store_.read(ReceiverConsentEnvelope::file);
    if (!bytes) return cancelActive("failed");
    if (!*bytes) return cancelActive("cancelled");
    const auto envelope = ReceiverConsentEnvelope::decode(**bytes);
    if (!envelope) return cancelActive("failed");
    // A request for another identity or endpoint, or one already answered, is passed over without
    // a response. An open consent is left as it is.
    if (envelope->version != 1 || envelope->appInstanceId != instance_ || envelope->nonce != nonce_
        || envelope->resource != ports_.receiver.consentEndpoint || !Crypto::isUuid(envelope->requestId)
        || envelope->receiverPid <= 0 || rejected_ == envelope->requestId) {
        return;
    }
    if (active_ || !ports_.receiver.isCurrentConsentProcess(envelope->receiverPid)) {
        // Either may change without the file changing; a void request waits for nothing.
        waitingRequest_ = envelope->expiresAt > static_cast<double>(now());
        return;
    }
    // Set before the call because consume can clear it before returning, when there is no account
    // or the account check replies at once.
    processing_ = true;
    consume(*envelope);
}

// Opens a consent window for a request poll has accepted. The account present now must be
// confirmed by a new check and have the same id, and the instance and nonce must still be those in
// the envelope, as the check itself can renew them.
void Bridge::consume(ReceiverConsentEnvelope envelope)
{
    const auto kept = account_;
    if (!kept) {
        respond(envelope, "failed", true);
        processing_ = false;
        return;
    }
    std::weak_ptr<Bridge*> weak = self_;
    checkAccount([weak, envelope, kept](std::optional<ReceiverShellAccount>, std::optional<ReceiverShellAccount> confirmed) {
        const auto strong = weak.lock();
        if (!strong || !*strong) return;
        auto& self = **strong;
        self.processing_ = false;
        // A change of the file while this one was in hand was not read.
        self.readOwed_ = true;
        self.wake();
        if (self.stopped_ || !confirmed || confirmed->id != kept->id || envelope.appInstanceId != self.instance_
            || envelope.nonce != self.nonce_) {
            return self.respond(envelope, "failed", true);
        }
        const auto expiresAt = StrictJson::floored(envelope.expiresAt);
        const auto request =
            expiresAt ? ReceiverConsentRequest::make(envelope.requestId, envelope.authorizationURL, self.ports_.home,
                                                     *expiresAt, self.now())
                      : std::unexpected(ReceiverConsentRequest::Invalid::request);
        // The redirect and state given beside the URL must equal those inside it. lease_.begin
        // stands last because it uses up the request id; an earlier mismatch stops the chain
        // before that happens.
        const bool valid = request && envelope.resource == self.ports_.receiver.consentEndpoint
                           && request->redirectURI().text == envelope.redirectURI && request->state() == envelope.state
                           && self.lease_.begin(*request,
                                                self.ports_.receiver.isCurrentConsentProcess(envelope.receiverPid),
                                                self.now());
        if (!valid) {
            self.respond(envelope, "failed", true);
            return self.cancelActive("failed");
        }
        // Recorded before the callbacks and the window, because ended and canReturn compare the
        // request id with active_.
        self.active_ = envelope;
        self.activeAccount_ = confirmed;
        if (self.consentWillOpen) self.consentWillOpen();
        const std::string id = envelope.requestId;
        ConsentWindow window;
        // Runs a new account check each time the window asks. The identity is copied before the
        // check, since the check may renew it; the answer is true only if account, request,
        // instance and nonce are all unchanged.
        window.canReturn = [weak, id, accountId = confirmed->id](std::function<void(bool)> answer) {
            const auto s = weak.lock();
            if (!s || !*s) return answer(false);
            const auto instance = (*s)->instance_;
            const auto nonce = (*s)->nonce_;
            (*s)->checkAccount([weak, id, accountId, instance, nonce, answer](auto, std::optional<ReceiverShellAccount> now) {
                const auto s2 = weak.lock();
                if (!s2 || !*s2) return answer(false);
                auto& b = **s2;
                answer(now && now->id == accountId && b.active_ && b.active_->requestId == id && b.instance_ == instance
                       && b.nonce_ == nonce);
            });
        };
        window.ended = [weak, id](ReceiverConsentOutcome outcome) {
            const auto s = weak.lock();
            if (s && *s) (*s)->ended(id, outcome);
        };
        self.ports_.presentConsent(*request, *confirmed, std::move(window));
        // The service is told that the window opened only after it was presented. If this answer
        // cannot be written, respond closes the window again.
        self.respond(envelope, "opened", false);
    });
}

// Reads the request file again and answers only if it still holds the same request id, instance
// and nonce. A request replaced in the meantime gets no answer meant for its predecessor.
void Bridge::respond(const ReceiverConsentEnvelope& envelope, std::string_view status, bool reject)
{
    // Remembered before any file access, so a failed write does not let poll pick the same request
    // up again.
    if (reject) rejected_ = envelope.requestId;
    const auto bytes = store_.read(ReceiverConsentEnvelope::file);
    bool written = false;
    if (bytes && *bytes) {
        const auto onDisk = ReceiverConsentEnvelope::decode(**bytes);
        if (onDisk && onDisk->requestId == envelope.requestId && onDisk->appInstanceId == envelope.appInstanceId
            && onDisk->nonce == envelope.nonce) {
            const nlohmann::json answer{{"version", 1}, {"appInstanceId", onDisk->appInstanceId}, {"nonce", onDisk->nonce},
                                        {"requestId", onDisk->requestId}, {"status", std::string(status)}};
            const auto text = JsonWrite::sorted(answer);
            written = text && store_.write(responseFile, *text);
        }
    }
    // A window the service does not know about must not stay open. The nested call passes
    // "failed", which does not meet this condition, so the recursion ends after one step.
    if (status == "opened" && !written) {
        rejected_ = envelope.requestId;
        respond(envelope, "failed", true);
        cancelActive("failed");
    }
}

// Ends the open consent from the app's side. The envelope is copied and active_ cleared before the
// window is closed, so an ended report caused by the closing finds nothing open and sends no
// second answer.
void Bridge::cancelActive(std::string_view status)
{
    if (!active_) {
        lease_.invalidate();
        return;
    }
    const auto envelope = *active_;
    active_.reset();
    activeAccount_.reset();
    lease_.finish(envelope.requestId);
    // A request answered once is never picked up again while its file stays.
    rejected_ = envelope.requestId;
    if (ports_.closeConsent) ports_.closeConsent();
    respond(envelope, status, false);
    if (consentDidEnd) consentDidEnd();
}

// Handles the window's own end, so it does not close the window. The id check drops a late report
// from a window whose request was already cancelled or replaced.
void Bridge::ended(const std::string& id, ReceiverConsentOutcome outcome)
{
    if (!active_ || active_->requestId != id) return;
    const auto envelope = *active_;
    active_.reset();
    activeAccount_.reset();
    lease_.finish(id);
    rejected_ = id;
    if (consentDidEnd) consentDidEnd();
    switch (outcome) {
    case ReceiverConsentOutcome::callback: return; // the service learns the result from its own redirect
    case ReceiverConsentOutcome::failed: return respond(envelope, "failed", false);
    case ReceiverConsentOutcome::cancelled: return respond(envelope, "cancelled", false);
    case ReceiverConsentOutcome::signedOut:
        // Answered before the account is dropped. As active_ is already empty, the cancelActive
        // inside invalidateAccount writes no further answer.
        respond(envelope, "cancelled", false);
        invalidateAccount();
        if (ports_.showHome) ports_.showHome();
        return;
    }
}

// Names the current instance and nonce as the lease to remove, so it has to run before
// renewIdentity replaces them.
void Bridge::removeLease()
{
    (void)store_.remove(ReceiverOwnerLease::file, {{"appInstanceId", instance_}, {"nonce", nonce_}});
}

// Callers that arrive during a check join waiting_ and share its result. While quitting no check
// is started: the kept account is returned, but nothing is confirmed.
void Bridge::checkAccount(Checked done)
{
    if (stopped_) return done(std::nullopt, std::nullopt);
    if (quitting_) return done(account_, std::nullopt);
    waiting_.push_back(std::move(done));
    if (accountTask_ != 0) return;
    const auto task = ++lastTask_;
    // Set before the port is called, since the reply may come at once and is accepted only if its
    // task number is still the current one.
    accountTask_ = task;
    const auto epoch = static_cast<std::uint64_t>(identityEpoch_);
    std::weak_ptr<Bridge*> weak = self_;
    ports_.accountCheck([weak, task, epoch](AccountCheck check) {
        const auto strong = weak.lock();
        if (!strong || !*strong) return;
        auto& self = **strong;
        if (self.accountTask_ != task) return; // cancelled by an uncertain identity; its waiters were answered
        self.accountTask_ = 0;
        self.accountChecked(epoch, check);
    });
}

// Applies one check result and answers everybody waiting for it. The list is moved out first, so a
// waiter that asks for another check joins a new list.
void Bridge::accountChecked(std::uint64_t epoch, AccountCheck check)
{
    auto waiters = std::move(waiting_);
    waiting_.clear();
    std::optional<ReceiverShellAccount> kept;
    std::optional<ReceiverShellAccount> confirmed;
    using Kind = AccountCheck::Kind;
    if (stopped_) {
        // nothing kept
    } else if (epoch != static_cast<std::uint64_t>(identityEpoch_)) {
        // A stale answer may not change the account.
        if (check.kind == Kind::unknown || (check.kind == Kind::account && account_ && account_->id == check.account.id)) {
            kept = account_;
        }
    } else {
        ReceiverAccountContinuity::Check continuity = ReceiverAccountContinuity::Unknown{};
        if (check.kind == Kind::account) continuity = ReceiverAccountContinuity::Account{check.account.id};
        if (check.kind == Kind::signedOut) continuity = ReceiverAccountContinuity::SignedOut{};
        const auto previous = account_ ? std::optional(account_->id) : std::nullopt;
        const auto [next, changed] = ReceiverAccountContinuity::next(previous, continuity);
        // The order matters: the request is answered and the lease removed under the old pair, and
        // only then is the pair renewed. The publish below writes the new pair together with the
        // new account.
        if (changed) {
            cancelActive("cancelled");
            removeLease();
            renewIdentity();
            identityEpoch_ += 1;
        }
        if (check.kind == Kind::account) account_ = check.account;
        if (check.kind == Kind::signedOut) account_.reset();
        publish();
        if (accountDidChange) accountDidChange(account_);
        kept = account_;
        if (account_ && ReceiverAccountContinuity::confirmed(continuity, account_->id, true)) confirmed = account_;
    }
    // Waiters run last, after the lease and accountDidChange, so they see the finished state.
    for (auto& waiter : waiters) waiter(kept, confirmed);
}

void Bridge::refreshAccount(std::function<void(std::optional<ReceiverShellAccount>)> done)
{
    checkAccount([done = std::move(done)](auto kept, auto) { done(kept); });
}

void Bridge::confirmedAccount(std::function<void(std::optional<ReceiverShellAccount>)> done)
{
    checkAccount([done = std::move(done)](auto, auto confirmed) { done(confirmed); });
}

// Keeps the account and the identity but voids the check under way, whose waiters get the kept
// account without a confirmation. A check started later carries the new epoch and can change the
// account again.
void Bridge::accountUncertain()
{
    if (stopped_) return;
    identityEpoch_ += 1;
    // The check under way can no longer change the account; its callers get the stale rule's answer.
    if (accountTask_ != 0) {
        accountTask_ = 0;
        AccountCheck unknown;
        accountChecked(static_cast<std::uint64_t>(identityEpoch_ - 1), unknown);
    }
}

// Drops the account without waiting for a check. Pending waiters are answered first, then the old
// lease goes, and a new one without an account is published under a new identity.
void Bridge::invalidateAccount()
{
    if (stopped_) return;
    identityEpoch_ += 1;
    if (accountTask_ != 0) {
        accountTask_ = 0;
        accountChecked(static_cast<std::uint64_t>(identityEpoch_ - 1), AccountCheck{});
    }
    cancelActive("cancelled");
    removeLease();
    account_.reset();
    renewIdentity();
    publish();
    if (accountDidChange) accountDidChange(std::nullopt);
}

// Raising quitting_ first stops poll from taking new requests and checkAccount from starting
// checks. With no receiver process there is nobody to hand over to, so the termination counts as
// prepared at once.
std::unique_ptr<ReceiverTerminationAttempt> Bridge::beginTermination()
{
    if (stopped_ || quitting_) return nullptr;
    quitting_ = true;
    cancelActive("cancelled");
    const auto receiverPid =
        ports_.receiver.currentConsentProcessIdentifier ? ports_.receiver.currentConsentProcessIdentifier() : std::nullopt;
    if (!receiverPid) {
        terminationPrepared_ = true;
        return nullptr;
    }
    // Renews the lease so that it is fresh when the service reads the detach request.
    publish();
    auto requestId = Crypto::uuidText();
    if (!requestId) return nullptr; // no request the service could match; stop() locks the lease
    std::ranges::transform(*requestId, requestId->begin(), [](unsigned char c) { return std::toupper(c); });
    const auto accountId = account_ ? std::optional(account_->id) : std::nullopt;
    const auto generation = ports_.receiver.accountGeneration ? ports_.receiver.accountGeneration(accountId) : std::nullopt;
    // A missing account or generation is written as null rather than left out, so the set of keys
    // stays the same.
    nlohmann::json request{{"version", 1},
                           {"operation", "detach"},
                           {"requestId", *requestId},
                           {"appInstanceId", instance_},
                           {"nonce", nonce_},
                           {"appPid", ports_.pid},
                           {"receiverPid", *receiverPid},
                           {"endpoint", ports_.receiver.consentEndpoint},
                           {"accountId", accountId ? nlohmann::json(*accountId) : nlohmann::json(nullptr)},
                           {"generation", generation ? nlohmann::json(*generation) : nlohmann::json(nullptr)},
                           {"expiresAt", now() + std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     ReceiverTerminationAttempt::wait)
                                                     .count()}};
    handOverInstance_ = instance_;
    handOverNonce_ = nonce_;
    return std::make_unique<ReceiverTerminationAttempt>(store_, std::move(request), instance_, nonce_, identityEpoch_);
}

// The hand-over counts only if it succeeded and neither the epoch nor the owner pair has changed
// since it was asked for. Otherwise the account is dropped, which renews the identity the request
// had named.
void Bridge::finishTermination(const ReceiverTerminationAttempt& attempt)
{
    if (attempt.result() == true && attempt.epoch() == identityEpoch_ && handOverInstance_ == instance_
        && handOverNonce_ == nonce_) {
        terminationPrepared_ = true;
        return;
    }
    invalidateAccount();
}

// A prepared termination removes the lease; any other stop leaves one that names no account.
// stopped_ is set afterwards because invalidateAccount and publish do nothing once it is true.
void Bridge::stop()
{
    if (stopped_) return;
    if (terminationPrepared_) {
        // The service holds the account now: the lease goes with us.
        cancelActive("cancelled");
        removeLease();
    } else {
        invalidateAccount();
    }
    stopped_ = true;
    // Clearing the task number makes a reply that arrives later be ignored.
    accountTask_ = 0;
    account_.reset();
}
