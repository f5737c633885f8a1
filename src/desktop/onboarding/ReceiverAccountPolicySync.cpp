#include "desktop/onboarding/ReceiverAccountPolicySync.h"

#include "common/JsonWrite.h"
#include "common/ShownTexts.h"
#include "desktop/onboarding/ReceiverBootstrapExchange.h"

using Onboarding = ReceiverAccountOnboarding;
namespace Exchange = ReceiverBootstrapExchange;

namespace {

constexpr std::string_view policyPath = "/api/desktop-receiver/policy";

} // namespace

std::optional<std::string> Onboarding::PolicySyncStatus::message() const
{
    if (!persistent()) return std::nullopt;
    if (serverOffLocalOn) {
        return std::string(ShownTexts::text("onboarding.policy.stillReplying"));
    }
    return std::string(ShownTexts::text("onboarding.policy.notApplied"));
}

void Onboarding::PolicySync::schedule(const Context& context)
{
    auto& o = onboarding_;
    if (job_ || busy_) return;
    if (lastSync_ != distantPast && o.now() - lastSync_ < policySpacingMs) return;
    lastSync_ = o.now();
    auto job = std::make_shared<Job>();
    job->id = ++o.lastJob_;
    job->sync = true;
    job->context = context;
    job_ = job;
    busy_ = true;
    std::weak_ptr<Onboarding*> weak = o.self_;
    o.ports_.loop.after(std::chrono::milliseconds(0), [weak, job] {
        const auto strong = weak.lock();
        if (!strong || !*strong || !(*strong)->alive(job)) return;
        auto& self = **strong;
        auto& sync = *self.policySync_;
        if (auto ok = self.check(job); !ok) return sync.ended(job, ok.error());
        self.verifyOwner(job, [&self, &sync, job](std::expected<void, Error> owner) {
            if (!owner) return sync.ended(job, owner.error());
            self.request(job, std::string(policyPath), "GET", nlohmann::json::object(),
                         [&sync, job](std::expected<std::string, Error> body) {
                             if (!body) return sync.ended(job, body.error());
                             const auto server = ReceiverServerPolicy::decode(*body);
                             if (!server) return sync.ended(job, Decoding{});
                             if (!server->valid(job->context.accountID)) return sync.ended(job, Failure::rejected);
                             sync.relay(job, *server);
                         });
        });
    });
}

void Onboarding::PolicySync::relay(const JobPtr& job, const ReceiverServerPolicy& server)
{
    auto& o = onboarding_;
    if (auto ok = o.check(job); !ok) return ended(job, ok.error());
    auto local = o.localPolicy();
    if (!local) {
        // No policy written yet: nothing to compare, nothing to report.
        const auto* unreadable = std::get_if<LocalPolicyUnreadable>(&local.error());
        if (unreadable && unreadable->failure == ReceiverLocalPolicy::Failure::missing) return ended(job, std::nullopt);
        return ended(job, local.error());
    }
    const bool effective = server.effectiveReplies(&*local);
    status_.serverOffLocalOn = !server.automatic_replies && local->automaticReplies;
    if (effective == local->automaticReplies) return ended(job, std::nullopt);
    const auto generation = o.ports_.receiver.accountGeneration(job->context.accountID);
    if (!server.valid(job->context.accountID) || !generation) return ended(job, Failure::stale);
    auto id = Exchange::newRequestId();
    if (!id) return ended(job, Decoding{});
    job->requestId = *id;
    job->deadlineMs = o.now() + Exchange::requestLifetimeMs;
    Exchange::Envelope envelope{"policy", *id, job->context.instance, job->context.nonce, o.ports_.pid,
                                job->context.helperPID, job->context.accountID, o.ports_.receiver.consentEndpoint,
                                job->deadlineMs};
    auto json = envelope.json();
    json["generation"] = *generation;
    json["expectedRevision"] = local->revision;
    json["paused"] = local->paused;
    json["automaticReplies"] = effective;
    json["serverPolicy"] = server.acknowledgement();
    auto text = JsonWrite::sorted(json);
    if (!text) return ended(job, Decoding{});
    if (auto written = o.store_.write(Exchange::policyRequest, *text); !written) return ended(job, written.error());
    job->written = Pending{std::string(Exchange::policyRequest), *id, job->context.nonce};
    pending_ = job->written;
    await(job);
}

void Onboarding::PolicySync::await(const JobPtr& job)
{
    auto& o = onboarding_;
    if (!o.alive(job)) return;
    if (o.now() >= job->deadlineMs) return ended(job, Failure::timeout);
    if (auto ok = o.check(job); !ok) return ended(job, ok.error());
    auto bytes = o.store_.read(Exchange::policyResponse);
    if (!bytes) return ended(job, bytes.error());
    if (*bytes) {
        const auto response = Exchange::Response::decode(**bytes);
        if (response && response->answers(job->requestId, job->context.instance, job->context.nonce)) {
            return o.recheck(job, false, [this, job, status = response->status](std::expected<void, Error> ok) {
                if (!ok) return ended(job, ok.error());
                if (status != "applied") return ended(job, Failure::rejected);
                status_.serverOffLocalOn = false;
                status_.lastAppliedAtMs = onboarding_.now();
                ended(job, std::nullopt);
            });
        }
    }
    std::weak_ptr<Onboarding*> weak = o.self_;
    o.ports_.loop.after(std::chrono::milliseconds(pollMs), [weak, job] {
        const auto strong = weak.lock();
        if (!strong || !*strong || !(*strong)->alive(job)) return;
        (*strong)->policySync_->await(job);
    });
}

void Onboarding::PolicySync::ended(const JobPtr& job, std::optional<Error> error)
{
    auto& o = onboarding_;
    if (job->written) {
        o.withdraw(job->written);
        if (pending_ && pending_->requestId == job->written->requestId) pending_.reset();
        job->written.reset();
    }
    const bool current = job_ == job && !job->cancelled;
    if (job_ == job) {
        job_.reset();
        busy_ = false;
    }
    if (!current) return;
    const auto before = status_;
    if (error) {
        status_.consecutiveFailures += 1;
        if (!status_.failingSinceMs) status_.failingSinceMs = o.now();
        status_.lastError = *error;
    } else {
        status_.consecutiveFailures = 0;
        status_.failingSinceMs.reset();
        status_.lastError.reset();
        status_.serverOffLocalOn = false;
    }
    if (o.policySyncDidChange && (before.persistent() != status_.persistent() || before.serverOffLocalOn != status_.serverOffLocalOn
                                || before.consecutiveFailures != status_.consecutiveFailures)) {
        o.policySyncDidChange();
    }
}

void Onboarding::PolicySync::cancel()
{
    if (const auto job = job_) {
        job->cancelled = true;
        ended(job, std::nullopt);
    }
    job_.reset();
}

void Onboarding::PolicySync::withdrawRequest()
{
    onboarding_.withdraw(pending_);
    pending_.reset();
}

void Onboarding::PolicySync::forgetAccount()
{
    lastSync_ = distantPast;
    status_ = {};
}
