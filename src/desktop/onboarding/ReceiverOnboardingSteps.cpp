/*
 * Chains the waits of a job so that no answer is used under a changed lease or account. `capture`
 * turns the lease file into a context, and `check` captures again and compares it with the one the
 * job started under. `recheck` puts an account confirmation between two checks, and `request` runs
 * a web call between a check and a full recheck. `verifyOwner` leaves the owning thread for its
 * slow work and returns through the loop before it touches any member.
 */
#include "desktop/onboarding/ReceiverOnboardingSteps.h"

#include "common/Crypto.h"
#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/onboarding/ReceiverOwnerLease.h"

#include <thread>

using Steps = ReceiverOnboardingSteps;
using Stage = ReceiverPreparationDiagnostic::Stage;

Steps::ReceiverOnboardingSteps(Ports ports, std::function<bool(const Job&)> alive)
    : ports_(std::move(ports)), store_(ports_.receiver.consentStateRoot), alive_(std::move(alive))
{
}

std::expected<Steps::Context, Steps::Error> Steps::capture(const std::string& accountID, std::uint64_t epoch) const
{
    auto bytes = store_.read(ReceiverOwnerLease::file);
    // Two layers: a refused read passes on the store's error, while a successful read without
    // content means there is no lease and becomes `ownerUnavailable` below.
    if (!bytes) return std::unexpected(bytes.error());
    const auto helper = ports_.receiver.currentConsentProcessIdentifier();
    if (!*bytes || !helper) return std::unexpected(Failure::ownerUnavailable);
    const auto owner = ReceiverOwnerLease::decode(**bytes);
    if (!owner) return std::unexpected(Decoding{});
    const auto at = now();
    // The expiry must lie within one lifetime ahead: at 1000000 the accepted values run from
    // 1000001 to 1030000. A later one cannot come from a write made at or before this clock
    // reading, for instance after the clock was set back.
    if (owner->expiresAt <= at || owner->expiresAt > at + ReceiverOwnerLease::lifetimeMs) {
        return std::unexpected(Failure::leaseInvalid);
    }
    // Tested before the other fields, so a lease held by another process is reported as a change
    // of owner and not as a malformed context.
    if (owner->appPid != ports_.pid) return std::unexpected(Failure::ownerChanged);
    // A locked lease has no account, and an empty optional never equals `accountID`, so it fails
    // here even apart from its phase.
    if (owner->version != 2 || owner->phase != "active" || owner->accountId != accountID
        || owner->endpoint != ports_.receiver.consentEndpoint || !Crypto::isLowercaseUuid(owner->appInstanceId)
        || owner->nonce.size() < 32 || owner->nonce.size() > 128) {
        return std::unexpected(Failure::contextInvalid);
    }
    return Context{accountID, owner->appInstanceId, owner->nonce, *helper, epoch};
}

std::expected<void, Steps::Error> Steps::check(const JobPtr& job) const
{
    if (!job || !alive_(*job)) return std::unexpected(Cancelled{});
    const auto& c = job->context;
    auto again = capture(c.accountID, c.epoch);
    if (!again) return std::unexpected(again.error());
    // The expiry is left out because each renewal moves it. The account was already compared
    // inside `capture`, and the epoch is merely handed through, so comparing it would prove
    // nothing.
    if (again->instance != c.instance || again->nonce != c.nonce || again->helperPID != c.helperPID) {
        return std::unexpected(Failure::stale);
    }
    return {};
}

void Steps::recheck(const JobPtr& job, Then<void> then, std::function<void(Stage)> staged)
{
    if (staged) staged(Stage::readyOwnerRecheck);
    if (auto ok = check(job); !ok) return then(std::unexpected(ok.error()));
    if (staged) staged(Stage::readyAccountRefresh);
    std::weak_ptr<bool> exists = exists_;
    ports_.refreshIdentity([this, exists, job, staged, then](std::optional<ReceiverShellAccount> account) {
        // `exists` must come first: once the steps are destroyed, `this` dangles and even reading
        // `alive_` would be invalid. A job that ended during the wait is dropped without calling
        // `then`, whereas a dead job found by `check` is answered with `Cancelled`.
        if (exists.expired() || !alive_(*job)) return;
        if (staged) staged(Stage::readyOwnerRecheck);
        // The lease may have changed while the account was being confirmed. This runs before the
        // account is judged, so a lease error takes precedence over an account mismatch.
        if (auto ok = check(job); !ok) return then(std::unexpected(ok.error()));
        const auto id = account ? std::optional<std::string>(account->id) : std::nullopt;
        switch (ReceiverAccountContinuity::recheck(id, job->context.accountID)) {
        case ReceiverAccountContinuity::Recheck::confirmed: return then({});
        case ReceiverAccountContinuity::Recheck::unconfirmed: return then(std::unexpected(Failure::retry));
        case ReceiverAccountContinuity::Recheck::otherAccount: return then(std::unexpected(Failure::stale));
        }
    });
}

void Steps::request(const JobPtr& job, const std::string& path, const std::string& method, nlohmann::json payload,
                    Then<std::string> then)
{
    if (auto ok = check(job); !ok) return then(std::unexpected(ok.error()));
    std::weak_ptr<bool> exists = exists_;
    ports_.web(path, method, payload, [this, exists, job, then](std::expected<std::string, ReceiverWebFailure> answer) {
        if (exists.expired() || !alive_(*job)) return;
        // The recheck also runs when the web call failed, so a stale lease or account is reported
        // in place of the web failure, and a body is passed on only after both were confirmed.
        recheck(job, [answer = std::move(answer), then](std::expected<void, Error> ok) {
            if (!ok) return then(std::unexpected(ok.error()));
            if (!answer) return then(std::unexpected(Error(answer.error())));
            then(*answer);
        });
    });
}

// The owner check reads both bundles in full, seconds for a large one: it runs
// on a worker, and its answer counts only while its job is still alive.
void Steps::verifyOwner(const JobPtr& job, Then<void> then)
{
    std::weak_ptr<bool> exists = exists_;
    // The check, the post function and the pid are copied now because the steps may be gone by the
    // time the worker runs. `this` is carried along but used only after the hop back, behind the
    // `exists` test.
    auto work = [this, verify = ports_.receiver.verifyBootstrapOwner, post = ports_.loop.after,
                 pid = job->context.helperPID, exists, job, then = std::move(then)]() mutable {
        auto owner = verify(pid);
        post(std::chrono::milliseconds(0), [this, exists, job, then = std::move(then), owner] {
            if (exists.expired() || !alive_(*job)) return;
            if (!owner) return then(std::unexpected(Error(owner.error())));
            then({});
        });
    };
    if (ports_.loop.work) ports_.loop.work(std::move(work));
    else std::thread(std::move(work)).detach();
}

std::expected<ReceiverLocalPolicy, Steps::Error> Steps::localPolicy(const std::string& accountID) const
{
    if (auto ok = store_.prepare(); !ok) return std::unexpected(ok.error());
    auto local = ReceiverLocalPolicy::read(store_.root(), accountID, ports_.receiver.consentEndpoint);
    if (!local) return std::unexpected(LocalPolicyUnreadable{local.error()});
    return std::move(*local);
}

void Steps::withdraw(const std::optional<Pending>& pending, std::vector<Pending>& leftovers) const
{
    if (!pending) return;
    // The id and the nonce go along with the name, so a newer request stored under the same name
    // is not removed.
    const auto removed = store_.remove(pending->name, {{"requestId", pending->requestId}, {"nonce", pending->nonce}});
    auto same = [&](const Pending& p) { return p.name == pending->name && p.requestId == pending->requestId; };
    // Dropping the old entry first keeps the list free of duplicates: a request refused three
    // times is still listed once. As this changes `leftovers`, a caller must not be iterating over
    // that same vector.
    std::erase_if(leftovers, same);
    // Only a removal the store refused keeps it listed; `false` means the file now holds another request.
    if (!removed) leftovers.push_back(*pending);
}
