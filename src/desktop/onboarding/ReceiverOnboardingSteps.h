#pragma once

// The steps that a preparation (ReceiverAccountOnboarding) and a policy sync
// (ReceiverAccountPolicySync) both chain on the owning thread: the owner lease
// checked against the job's context, the coordinator's owner check on a
// worker, a web call through the signed-in page, and the confirmation of the
// account after every wait. Each answer reaches its `then` only while the
// job that asked still counts, as its owner tells through `alive`, and while
// these steps exist.

#include "desktop/onboarding/ReceiverAccountPolicy.h"
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverBootstrapProof.h"
#include "desktop/onboarding/ReceiverIdentityAccess.h"
#include "desktop/onboarding/ReceiverOnboardingPorts.h"
#include "desktop/onboarding/ReceiverPreparationDiagnostic.h"
#include "desktop/supervision/ReceiverConsentStore.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

class ReceiverOnboardingSteps final {
public:
    enum class Failure : std::uint8_t {
        stale, ownerUnavailable, ownerChanged, leaseInvalid, contextInvalid, rejected, generationMismatch, retry, timeout,
    };
    using IdentityAccess = ReceiverIdentityAccess<ReceiverBootstrapIdentity, ReceiverBootstrapKeychain::Failure>;
    struct Cancelled {
        bool operator==(const Cancelled&) const = default;
    };
    struct Decoding {
        bool operator==(const Decoding&) const = default;
    };
    struct LocalPolicyUnreadable {
        ReceiverLocalPolicy::Failure failure;
        bool operator==(const LocalPolicyUnreadable&) const = default;
    };
    using Error = std::variant<Failure, Cancelled, Decoding, ReceiverConsentStore::Unsafe, ReceiverBootstrapKeychain::Failure,
                               IdentityAccess::Failure, ReceiverConsentOwner::BootstrapOwnerFailure, ReceiverWebFailure,
                               ReceiverBootstrapProof::Invalid, LocalPolicyUnreadable>;
    template <typename T>
    using Then = std::function<void(std::expected<T, Error>)>;

    // The consent channel's confirmed account (none when it cannot confirm one).
    using RefreshIdentity = std::function<void(std::function<void(std::optional<ReceiverShellAccount>)>)>;

    // What the steps read: the loop (`after` with 0 must also work from other
    // threads; `work` runs the owner check), the coordinator's checks, the
    // page's web call, the account's confirmation and this process's pid.
    struct Ports {
        ReceiverOnboardingLoop loop;
        ReceiverCoordinatorPorts receiver;
        ReceiverWebCall web;
        RefreshIdentity refreshIdentity;
        std::int32_t pid = 0;
    };

    // The owner lease and the account one job runs under.
    struct Context {
        std::string accountID;
        std::string instance;
        std::string nonce;
        std::int32_t helperPID = 0;
        std::uint64_t epoch = 0;
    };
    // One preparation or one policy sync; each owner adds what its job learns.
    struct Job {
        Context context;
        bool cancelled = false;
    };
    using JobPtr = std::shared_ptr<Job>;
    // A request file this process wrote, to be removed while it still holds this request.
    struct Pending {
        std::string name;
        std::string requestId;
        std::string nonce;
    };

    static constexpr std::int64_t pollMs = 100;

    ReceiverOnboardingSteps(Ports ports, std::function<bool(const Job&)> alive);
    ReceiverOnboardingSteps(const ReceiverOnboardingSteps&) = delete;
    ReceiverOnboardingSteps& operator=(const ReceiverOnboardingSteps&) = delete;

    const Ports& ports() const { return ports_; }
    const ReceiverConsentStore& store() const { return store_; }
    std::int64_t now() const { return ports_.loop.nowMs(); }

    // The owner lease as it stands now, for this account.
    std::expected<Context, Error> capture(const std::string& accountID, std::uint64_t epoch) const;
    // The job still counts and the lease still is the one it started under.
    std::expected<void, Error> check(const JobPtr& job) const;
    // `check`, then the account confirmed by the consent channel, then `check`
    // again; `staged`, when given, hears each of these stages as it begins.
    void recheck(const JobPtr& job, Then<void> then,
                 std::function<void(ReceiverPreparationDiagnostic::Stage)> staged = nullptr);
    // A web call in the signed-in page, followed by `recheck`.
    void request(const JobPtr& job, const std::string& path, const std::string& method, nlohmann::json payload,
                 Then<std::string> then);
    // The coordinator's owner check of the job's receiver app, on a worker:
    // it reads both bundles in full, seconds for a large one.
    void verifyOwner(const JobPtr& job, Then<void> then);
    // The receiver's local policy of the account.
    std::expected<ReceiverLocalPolicy, Error> localPolicy(const std::string& accountID) const;
    // Removes the request file while it still holds this request. Only a
    // removal the store refused keeps it in `leftovers`, to be tried again.
    void withdraw(const std::optional<Pending>& pending, std::vector<Pending>& leftovers) const;

private:
    Ports ports_;
    ReceiverConsentStore store_;
    std::function<bool(const Job&)> alive_;
    // Answers that outlive these steps find it expired.
    std::shared_ptr<bool> exists_ = std::make_shared<bool>(true);
};
