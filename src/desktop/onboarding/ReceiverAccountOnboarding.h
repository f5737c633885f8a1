#pragma once

// Prepares the embedded receiver for the account signed in to the web app:
// checks the owner lease and the receiver's signatures, reads the device key,
// has the signed-in page fetch and answer a challenge and obtain a session
// credential, hands it to the receiver service in
// "account-bootstrap-request.json", waits for the answer and commits only when
// the receiver's account generation matches. Once prepared it has its policy
// sync (`ReceiverAccountPolicySync`, which it owns and starts) keep the
// receiver's automatic-reply policy in step with the service.
//
// Everything runs on the owning thread (the app's event loop) but the keychain
// read and the owner check (the signatures), which run on workers and hand
// their results back. A preparation is a chain of steps joined by callbacks
// from the ports (`ReceiverOnboardingSteps`); every callback first checks that
// its attempt is still the current one, and every step after a wait checks the
// lease and the account again.
//
// The request file carries the session's access and refresh tokens: it is
// removed on every way out of a preparation (commit, failure, cancel, stop),
// a removal that fails is retried on every later `update`, and `start`
// removes the files a desktop app that is gone left behind.

#include "desktop/onboarding/ReceiverAccountPolicySync.h"
#include "desktop/onboarding/ReceiverBootstrapExchange.h"
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverIdentityAccess.h"
#include "desktop/onboarding/ReceiverOnboardingSteps.h"
#include "desktop/onboarding/ReceiverPreparationDiagnostic.h"
#include "desktop/supervision/ReceiverConsentStore.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReceiverRepairGrace {
    static constexpr int failureCount = 3;
    static constexpr std::int64_t intervalMs = 120000;
    int failures = 0;
    std::optional<std::int64_t> sinceMs;

    bool failed(std::int64_t nowMs)
    {
        failures += 1;
        if (!sinceMs) sinceMs = nowMs;
        return failures >= failureCount && nowMs - *sinceMs >= intervalMs;
    }
    void reset() { *this = {}; }
};

struct ReceiverConnectionStartPolicy {
    bool requested = false;
    bool deferred = false;

    void request() { requested = true, deferred = false; }
    void cancel() { requested = false, deferred = true; }
    void reset() { requested = false, deferred = false; }
    bool begin()
    {
        const bool was = requested;
        requested = false;
        return was;
    }
    bool requiresAction(bool hasExistingConnection) const { return deferred || (!requested && !hasExistingConnection); }

    static const char* actionTitle(bool hasExistingConnection);
    static const char* explanation(bool hasExistingConnection);
};

class ReceiverAccountOnboarding final {
public:
    using Steps = ReceiverOnboardingSteps;
    using Failure = Steps::Failure;
    using IdentityAccess = Steps::IdentityAccess;
    using Cancelled = Steps::Cancelled;
    using Decoding = Steps::Decoding;
    using LocalPolicyUnreadable = Steps::LocalPolicyUnreadable;
    using Error = Steps::Error;
    using RefreshIdentity = Steps::RefreshIdentity;

    // The steps' ports and the keychain read.
    struct Ports : Steps::Ports {
        IdentityAccess::Read readIdentity; // the blocking keychain read
    };

    using PolicySyncStatus = ReceiverAccountPolicySync::Status;

    static constexpr std::int64_t distantPast = std::numeric_limits<std::int64_t>::min();
    static constexpr std::int64_t distantFuture = std::numeric_limits<std::int64_t>::max();
    static constexpr std::int64_t policySpacingMs = ReceiverAccountPolicySync::spacingMs;
    static constexpr std::int64_t pollMs = Steps::pollMs;
    static constexpr std::int64_t confirmationDelayMs = 650;

    explicit ReceiverAccountOnboarding(Ports ports);
    ~ReceiverAccountOnboarding();
    ReceiverAccountOnboarding(const ReceiverAccountOnboarding&) = delete;
    ReceiverAccountOnboarding& operator=(const ReceiverAccountOnboarding&) = delete;

    // Removes the request files that a desktop app no longer running, or a
    // deadline long past, left in the shared folder; publishes a fresh record.
    void start();
    void update(const std::optional<ReceiverShellAccount>& account, bool userInitiated = false);
    void retry();
    void cancelPreparation();
    void resume() { update(account_, false); }
    void consentEnded() { update(account_, false); }
    void stop();

    std::string_view state() const { return state_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const ReceiverPreparationDiagnostic& diagnostic() const { return diagnostic_; }
    const PolicySyncStatus& policySyncStatus() const { return policySync_.status(); }
    bool identityPending() const { return access_->workerRunning(); }
    bool canRepair() const;
    bool canCancelPreparation() const { return attempt_ != nullptr || startPolicy_.requested; }
    bool hasExistingConnection() const;
    const char* connectionActionTitle() const { return ReceiverConnectionStartPolicy::actionTitle(hasExistingConnection()); }
    const char* connectionExplanation() const { return ReceiverConnectionStartPolicy::explanation(hasExistingConnection()); }
    bool showsConnectionProgress() const;
    bool preparing() const { return attempt_ != nullptr; }

    // The receiver's local policy for the current account.
    std::expected<ReceiverLocalPolicy, Error> localPolicy() const;

    std::function<void()> accountDidChange;
    std::function<void()> preparationDidChange;
    std::function<void()> connectionHelpNeeded;
    std::function<void()> didPrepare;
    std::function<void()> policySyncDidChange;

private:
    using Context = Steps::Context;
    using Pending = Steps::Pending;
    // One preparation: its context and what it learned so far.
    struct Job;
    using JobPtr = std::shared_ptr<Job>;
    template <typename T>
    using Then = Steps::Then<T>;
    struct Prepared {
        std::string instance;
        std::int32_t helperPID = 0;
        std::string generation;
    };

    std::int64_t now() const { return ports_.loop.nowMs(); }
    bool alive(const Steps::Job& job) const;
    void setState(std::string_view state);
    void setLastError(std::optional<std::string> error);
    static std::string_view needsWord(bool existing);
    std::string_view needsWord() const;
    bool noteExistingConnection();
    void offerHelp();
    void publish(bool notify);
    void setStage(const JobPtr& job, ReceiverPreparationDiagnostic::Stage stage);
    void recordFailure(const Error& error);

    std::expected<Context, Error> capture(const std::string& accountID) const;
    void identity(const JobPtr& job, Then<ReceiverBootstrapIdentity> then);

    void begin(const Context& context);
    void afterOwner(const JobPtr& job);
    void afterIdentity(const JobPtr& job);
    void challenge(const JobPtr& job);
    void sign(const JobPtr& job, bool again);
    void session(const JobPtr& job);
    void deliver(const JobPtr& job);
    void await(const JobPtr& job);
    void matched(const JobPtr& job, const ReceiverBootstrapExchange::Response& response);
    void commit(const JobPtr& job, const std::string& generation);
    void failed(const JobPtr& job, Error error);
    void ended(const JobPtr& job);
    void observeConfirmationWait(const JobPtr& job);

    void cancel();
    void removeLeftovers();

    Ports ports_;
    ReceiverConsentStore store_;
    Steps steps_;
    std::unique_ptr<IdentityAccess> access_;
    std::optional<ReceiverShellAccount> account_;
    std::uint64_t epoch_ = 1;
    std::uint64_t lastJob_ = 0;
    JobPtr attempt_;
    std::optional<Pending> pending_;
    std::vector<Pending> leftovers_; // request files whose removal failed; retried
    std::optional<Prepared> prepared_;
    std::int64_t nextAttempt_ = distantPast;
    int failures_ = 0;
    ReceiverRepairGrace repairGrace_;
    ReceiverConnectionStartPolicy startPolicy_;
    std::optional<std::string> helpOfferedForAccount_;
    bool stopped_ = false;
    ReceiverPreparationDiagnostic diagnostic_;
    std::uint64_t progressDelay_ = 0;
    bool confirmationDelayed_ = false;
    std::string state_ = "signedOut";
    std::optional<bool> shownExisting_;
    std::optional<std::string> lastError_;
    std::shared_ptr<ReceiverAccountOnboarding*> self_;
    ReceiverAccountPolicySync policySync_;
};
