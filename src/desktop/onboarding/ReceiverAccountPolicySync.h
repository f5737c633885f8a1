#pragma once

// The automatic-reply policy sync: once the receiver is prepared, at most
// every `spacingMs`, it reads the service's policy through the signed-in
// page, compares it with the receiver's local one, and when they differ hands
// the receiver an "account-policy-request.json" and waits for its answer.
// Failures are counted, not dropped, so the settings window can show a
// persistent one.
//
// The onboarding owns it and starts it for a prepared context; it runs on the
// onboarding's thread through the same steps (lease, owner check, web call,
// account confirmation) and is cancelled with the onboarding's preparation.
// Its own request file, and a removal of it the store refused, are its own.

#include "desktop/onboarding/ReceiverOnboardingSteps.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ReceiverAccountPolicySync final {
public:
    using Steps = ReceiverOnboardingSteps;
    using Context = Steps::Context;
    using Error = Steps::Error;

    // Whether the receiver follows the service's automatic-reply policy. Once
    // failures persist (three in a row), the settings window and the
    // diagnostics can show them.
    struct Status {
        int consecutiveFailures = 0;
        std::optional<std::int64_t> failingSinceMs;
        std::optional<Error> lastError;
        bool serverOffLocalOn = false; // the service says off and the receiver still answers on its own
        std::optional<std::int64_t> lastAppliedAtMs;
        static constexpr int persistentAfter = 3;
        bool persistent() const { return consecutiveFailures >= persistentAfter; }
        // The line the settings window shows; absent while nothing persists.
        std::optional<std::string> message() const;
    };

    static constexpr std::int64_t spacingMs = 15000;

    explicit ReceiverAccountPolicySync(Steps::Ports ports);
    ReceiverAccountPolicySync(const ReceiverAccountPolicySync&) = delete;
    ReceiverAccountPolicySync& operator=(const ReceiverAccountPolicySync&) = delete;

    const Status& status() const { return status_; }
    // Whether a request file with this id is the running sync's own.
    bool pending(const std::string& requestId) const { return pending_ && pending_->requestId == requestId; }

    // Starts a sync for the prepared context unless one runs or the last was too recent.
    void schedule(const Context& context);
    // Ends the running sync without counting it.
    void cancel();
    void withdrawRequest();
    // Tries again the removals of its request files that the store refused.
    void retryWithdrawals();
    // Another account: the spacing and the failures start again.
    void forgetAccount();

    // Called when the status changes in what the settings window shows.
    std::function<void()> didChange;

private:
    struct Job : Steps::Job {
        std::optional<Steps::Pending> written;
        std::int64_t deadlineMs = 0;
        std::string requestId;
    };
    using JobPtr = std::shared_ptr<Job>;
    static constexpr std::int64_t never = std::numeric_limits<std::int64_t>::min();

    bool alive(const Steps::Job& job) const { return !job.cancelled && job_.get() == &job; }
    void relay(const JobPtr& job, const ReceiverServerPolicy& server);
    void await(const JobPtr& job);
    void ended(const JobPtr& job, std::optional<Error> error);

    Steps steps_;
    JobPtr job_;
    std::optional<Steps::Pending> pending_;
    std::vector<Steps::Pending> leftovers_;
    bool busy_ = false;
    std::int64_t lastSync_ = never;
    Status status_;
    // Timers that outlive the sync find it expired.
    std::shared_ptr<bool> exists_ = std::make_shared<bool>(true);
};
