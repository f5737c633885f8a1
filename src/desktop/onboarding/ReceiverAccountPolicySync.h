#pragma once

// The automatic-reply policy sync of ReceiverAccountOnboarding: once the
// receiver is prepared, at most every `policySpacingMs`, it reads the
// service's policy through the signed-in page, compares it with the
// receiver's local one, and when they differ hands the receiver an
// "account-policy-request.json" and waits for its answer. Failures are
// counted, not dropped, so the settings window can show a persistent one.
//
// A part of the onboarding, on its thread: it runs as one of the
// onboarding's jobs, through the same lease and account checks and web
// calls, and is cancelled with it.

#include "desktop/onboarding/ReceiverAccountOnboarding.h"

// One preparation or one policy sync: its context and what it learned so far.
struct ReceiverAccountOnboarding::Job {
    std::uint64_t id = 0;
    bool sync = false;
    bool cancelled = false;
    Context context;
    bool userInitiated = false;
    bool waitingForIdentity = false;
    std::optional<ReceiverBootstrapIdentity> identity;
    std::string challenge;
    std::string answer;
    std::optional<ReceiverBootstrapCredential> credential;
    std::optional<Pending> written;
    std::int64_t deadlineMs = 0;
    std::string requestId;
};

class ReceiverAccountOnboarding::PolicySync final {
public:
    explicit PolicySync(ReceiverAccountOnboarding& onboarding) : onboarding_(onboarding) {}

    const PolicySyncStatus& status() const { return status_; }
    bool current(const JobPtr& job) const { return job_ == job; }
    // Whether a request file with this id is the running sync's own.
    bool pending(const std::string& requestId) const { return pending_ && pending_->requestId == requestId; }

    // Starts a sync for the prepared context unless one runs or the last was too recent.
    void schedule(const Context& context);
    // Ends the running sync without counting it.
    void cancel();
    void withdrawRequest();
    // Another account: the spacing and the failures start again.
    void forgetAccount();

private:
    void relay(const JobPtr& job, const ReceiverServerPolicy& server);
    void await(const JobPtr& job);
    void ended(const JobPtr& job, std::optional<Error> error);

    ReceiverAccountOnboarding& onboarding_;
    JobPtr job_;
    std::optional<Pending> pending_;
    bool busy_ = false;
    std::int64_t lastSync_ = distantPast;
    PolicySyncStatus status_;
};
