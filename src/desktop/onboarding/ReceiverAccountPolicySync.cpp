/*
 * Runs one policy sync at a time as a chain of callbacks: check the owner, fetch the service's
 * policy, compare it with the local one, write a request if they differ and poll for the answer.
 * `job_` marks the current sync, and callbacks of a replaced or cancelled one stop at `alive`. A
 * started sync finishes through `ended`, which withdraws its request file, frees the slot for the
 * next `schedule` and updates the status.
 */
#include "desktop/onboarding/ReceiverAccountPolicySync.h"

#include "common/JsonWrite.h"
#include "common/ShownTexts.h"
#include "desktop/onboarding/ReceiverBootstrapExchange.h"

using Sync = ReceiverAccountPolicySync;
namespace Exchange = ReceiverBootstrapExchange;

namespace {

constexpr std::string_view policyPath = "/api/desktop-receiver/policy";

} // namespace

// A receiver still replying against the service's off gets its own text, ahead of the general one.
std::optional<std::string> Sync::Status::message() const
{
    if (!persistent()) return std::nullopt;
    if (serverOffLocalOn) {
        return std::string(ShownTexts::text("onboarding.policy.stillReplying"));
    }
    return std::string(ShownTexts::text("onboarding.policy.notApplied"));
}

Sync::ReceiverAccountPolicySync(Steps::Ports ports)
    : steps_(std::move(ports), [this](const Steps::Job& job) { return alive(job); })
{
}

void Sync::schedule(const Context& context)
{
    if (job_ || busy_) return;
    const auto now = steps_.now();
    // `never` is tested first because subtracting the smallest integer would overflow. Spacing
    // runs from the start of the last sync, failed or not: one begun at 100000 blocks others until
    // 115000.
    if (lastSync_ != never && now - lastSync_ < spacingMs) return;
    lastSync_ = now;
    auto job = std::make_shared<Job>();
    job->context = context;
    job_ = job;
    busy_ = true;
    std::weak_ptr<bool> exists = exists_;
    // Deferred to the event loop so that no step, and no `didChange`, runs inside `schedule`.
    // `exists` must be tested before `alive`, which reads this object.
    steps_.ports().loop.after(std::chrono::milliseconds(0), [this, exists, job] {
        if (exists.expired() || !alive(*job)) return;
        if (auto ok = steps_.check(job); !ok) return ended(job, ok.error());
        steps_.verifyOwner(job, [this, job](std::expected<void, Error> owner) {
            if (!owner) return ended(job, owner.error());
            steps_.request(job, std::string(policyPath), "GET", nlohmann::json::object(),
                           [this, job](std::expected<std::string, Error> body) {
                               if (!body) return ended(job, body.error());
                               const auto server = ReceiverServerPolicy::decode(*body);
                               if (!server) return ended(job, Steps::Decoding{});
                               if (!server->valid(job->context.accountID)) return ended(job, Steps::Failure::rejected);
                               relay(job, *server);
                           });
        });
    });
}

void Sync::relay(const JobPtr& job, const ReceiverServerPolicy& server)
{
    if (auto ok = steps_.check(job); !ok) return ended(job, ok.error());
    auto local = steps_.localPolicy(job->context.accountID);
    if (!local) {
        // No policy written yet: nothing to compare, nothing to report.
        const auto* unreadable = std::get_if<Steps::LocalPolicyUnreadable>(&local.error());
        // Ends as a success, so it also clears earlier failures.
        if (unreadable && unreadable->failure == ReceiverLocalPolicy::Failure::missing) return ended(job, std::nullopt);
        return ended(job, local.error());
    }
    const bool effective = server.effectiveReplies(&*local);
    // Set before the request goes out, so it stays raised if the receiver never applies the
    // change.
    status_.serverOffLocalOn = !server.automatic_replies && local->automaticReplies;
    // When the service is on at revision 0 the effective value is the local one, so no request is
    // written.
    if (effective == local->automaticReplies) return ended(job, std::nullopt);
    const auto& ports = steps_.ports();
    const auto generation = ports.receiver.accountGeneration(job->context.accountID);
    if (!server.valid(job->context.accountID) || !generation) return ended(job, Steps::Failure::stale);
    auto id = Exchange::newRequestId();
    if (!id) return ended(job, Steps::Decoding{});
    job->requestId = *id;
    job->deadlineMs = steps_.now() + Exchange::requestLifetimeMs;
    Exchange::Envelope envelope{"policy", *id, job->context.instance, job->context.nonce, ports.pid,
                                job->context.helperPID, job->context.accountID, ports.receiver.consentEndpoint,
                                job->deadlineMs};
    auto json = envelope.json();
    json["generation"] = *generation;
    // Revision and pause go out as just read from the local policy; only the reply value may
    // differ from it.
    json["expectedRevision"] = local->revision;
    json["paused"] = local->paused;
    json["automaticReplies"] = effective;
    json["serverPolicy"] = server.acknowledgement();
    auto text = JsonWrite::sorted(json);
    if (!text) return ended(job, Steps::Decoding{});
    if (auto written = steps_.store().write(Exchange::policyRequest, *text); !written) return ended(job, written.error());
    // Recorded only after the write succeeded, so a failed write leaves `ended` nothing to
    // withdraw.
    job->written = Steps::Pending{std::string(Exchange::policyRequest), *id, job->context.nonce};
    pending_ = job->written;
    await(job);
}

// Reads once, then re-arms a timer until an answer matches. The deadline is tested first, so an
// answer found after it is not taken.
void Sync::await(const JobPtr& job)
{
    if (!alive(*job)) return;
    if (steps_.now() >= job->deadlineMs) return ended(job, Steps::Failure::timeout);
    if (auto ok = steps_.check(job); !ok) return ended(job, ok.error());
    auto bytes = steps_.store().read(Exchange::policyResponse);
    if (!bytes) return ended(job, bytes.error());
    if (*bytes) {
        const auto response = Exchange::Response::decode(**bytes);
        // An answer that does not decode or belongs to another request is passed over, and polling
        // goes on.
        if (response && response->answers(job->requestId, job->context.instance, job->context.nonce)) {
            // The account is confirmed again before the answer counts. `status` is copied because
            // `response` is gone when the callback runs.
            return steps_.recheck(job, [this, job, status = response->status](std::expected<void, Error> ok) {
                if (!ok) return ended(job, ok.error());
                if (status != "applied") return ended(job, Steps::Failure::rejected);
                status_.serverOffLocalOn = false;
                status_.lastAppliedAtMs = steps_.now();
                ended(job, std::nullopt);
            });
        }
    }
    std::weak_ptr<bool> exists = exists_;
    steps_.ports().loop.after(std::chrono::milliseconds(Steps::pollMs), [this, exists, job] {
        if (exists.expired() || !alive(*job)) return;
        await(job);
    });
}

// An empty `error` means success, including when nothing had to change. The request file is
// withdrawn even for a cancelled sync, but only the current one touches the status.
void Sync::ended(const JobPtr& job, std::optional<Error> error)
{
    if (job->written) {
        steps_.withdraw(job->written, leftovers_);
        if (pending_ && pending_->requestId == job->written->requestId) pending_.reset();
        job->written.reset();
    }
    // Must be worked out before `job_` is reset below, or no sync would count as current.
    const bool current = job_ == job && !job->cancelled;
    if (job_ == job) {
        job_.reset();
        busy_ = false;
    }
    if (!current) return;
    const auto before = status_;
    if (error) {
        status_.consecutiveFailures += 1;
        if (!status_.failingSinceMs) status_.failingSinceMs = steps_.now();
        status_.lastError = *error;
    } else {
        status_.consecutiveFailures = 0;
        status_.failingSinceMs.reset();
        status_.lastError.reset();
        status_.serverOffLocalOn = false;
    }
    // Each failure changes the count and so notifies; a success after a success stays silent.
    if (didChange && (before.persistent() != status_.persistent() || before.serverOffLocalOn != status_.serverOffLocalOn
                      || before.consecutiveFailures != status_.consecutiveFailures)) {
        didChange();
    }
}

// The flag is set before `ended`, which then cleans up but leaves the status alone. `lastSync_`
// stays, so the spacing still holds for the next `schedule`.
void Sync::cancel()
{
    if (const auto job = job_) {
        job->cancelled = true;
        ended(job, std::nullopt);
    }
    job_.reset();
}

void Sync::withdrawRequest()
{
    steps_.withdraw(pending_, leftovers_);
    pending_.reset();
}

void Sync::retryWithdrawals()
{
    // Works on a copy because `withdraw` is handed `leftovers_` itself, which may change during
    // the loop.
    const auto retry = leftovers_;
    for (const auto& pending : retry) steps_.withdraw(pending, leftovers_);
}

// `leftovers_` is kept, so request files from the previous account are still retried.
void Sync::forgetAccount()
{
    lastSync_ = never;
    status_ = {};
}
