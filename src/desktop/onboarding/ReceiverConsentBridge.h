#pragma once

// The desktop app's side of the file channel with the receiver service in
// "integrated-auth": the owner lease "app.json" (renewed every 5 seconds,
// void 30 seconds after each write), the signed-in account it names and the
// owner identity (instance and nonce) renewed on every account change, and the
// consent requests of "request.json", shown in a consent window and answered
// in "response.json".
//
// Runs on the owning thread, driven by the app's word that "request.json" may
// have changed (a watch on the folder), timers at the next heartbeat and at an
// open request's expiry, the web window's account checks and the app's calls.
// Only while a request is open, waits on a receiver that is not current yet,
// or the lease write fails does it check every 0.25 seconds; without a watch it
// reads the request once a second.

#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/onboarding/ReceiverConsentRequest.h"
#include "desktop/onboarding/ReceiverOnboardingPorts.h"
#include "desktop/onboarding/ReceiverOwnerLease.h"
#include "desktop/supervision/ReceiverConsentStore.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// "request.json" as the receiver service writes it: exactly ten keys.
struct ReceiverConsentEnvelope {
    std::int64_t version = 0;
    std::string appInstanceId;
    std::string nonce;
    std::string requestId;
    std::int32_t receiverPid = 0;
    std::string authorizationURL;
    std::string redirectURI;
    std::string state;
    std::string resource;
    double expiresAt = 0; // milliseconds since 1970

    static constexpr std::string_view file = "request.json";
    static std::optional<ReceiverConsentEnvelope> decode(std::string_view bytes);
};

class ReceiverTerminationAttempt;

class ReceiverConsentBridge final {
public:
    struct AccountCheck {
        enum class Kind : std::uint8_t { account, signedOut, unknown };
        Kind kind = Kind::unknown;
        ReceiverShellAccount account;
    };
    // The consent window: `canReturn` is asked before the loopback redirect may
    // be followed; `ended` reports how the window ended.
    struct ConsentWindow {
        std::function<void(std::function<void(bool)>)> canReturn;
        std::function<void(ReceiverConsentOutcome)> ended;
    };

    struct Ports {
        ReceiverOnboardingLoop loop;
        ReceiverCoordinatorPorts receiver;
        std::string home;             // the web app's home page
        std::int32_t pid = 0;         // this process
        std::function<void(std::function<void(AccountCheck)>)> accountCheck;
        std::function<void(const ReceiverConsentRequest&, const ReceiverShellAccount&, ConsentWindow)> presentConsent;
        std::function<void()> closeConsent;
        std::function<void()> showHome; // the web-app window to the front, loading its home page
        ReceiverOwnerLease::ProcessExists processExists = ReceiverOwnerLease::processExists;
    };

    static constexpr std::int64_t tickMs = 250;
    static constexpr std::int64_t unwatchedPollMs = 1000;
    static constexpr std::int64_t heartbeatMs = 5000;

    explicit ReceiverConsentBridge(Ports ports);
    ~ReceiverConsentBridge();
    ReceiverConsentBridge(const ReceiverConsentBridge&) = delete;
    ReceiverConsentBridge& operator=(const ReceiverConsentBridge&) = delete;

    void start();
    // "request.json" may have changed; `watched` says whether later changes
    // will be reported too (else the bridge polls for them).
    void requestMayHaveChanged(bool watched);
    // False while the app runs in the background; a request that waited for
    // the person to bring the app forward is read when this turns true.
    void setAllowsPresentation(bool allowed);
    bool allowsPresentation() const { return allowsPresentation_; }
    // Runs an account check; `done` gets the account kept afterwards.
    void refreshAccount(std::function<void(std::optional<ReceiverShellAccount>)> done);
    // The same, but an account only when the check itself confirmed it.
    void confirmedAccount(std::function<void(std::optional<ReceiverShellAccount>)> done);
    void accountUncertain();
    void invalidateAccount();
    void stop();
    // The account hand-over on quit: an attempt for the quit flow to start and
    // poll, or none (stopped, already quitting, or no receiver app to hand to).
    std::unique_ptr<ReceiverTerminationAttempt> beginTermination();
    void finishTermination(const ReceiverTerminationAttempt& attempt);

    const std::optional<ReceiverShellAccount>& account() const { return account_; }
    const std::string& instance() const { return instance_; }
    const std::string& nonce() const { return nonce_; }
    bool presenting() const { return active_.has_value(); }
    bool started() const { return started_; }
    bool quitting() const { return quitting_; }
    bool terminationPrepared() const { return terminationPrepared_; }

    std::function<void(const std::optional<ReceiverShellAccount>&)> accountDidChange;
    std::function<void()> consentWillOpen;
    std::function<void()> consentDidEnd;

private:
    using Checked = std::function<void(std::optional<ReceiverShellAccount> kept, std::optional<ReceiverShellAccount> confirmed)>;

    std::int64_t now() const { return ports_.loop.nowMs(); }
    void renewIdentity();
    void publish();
    void arm();
    std::int64_t nextWakeMs() const;
    void wake();
    void poll();
    void consume(ReceiverConsentEnvelope envelope);
    void respond(const ReceiverConsentEnvelope& envelope, std::string_view status, bool reject);
    void cancelActive(std::string_view status);
    void ended(const std::string& id, ReceiverConsentOutcome outcome);
    void checkAccount(Checked done);
    void accountChecked(std::uint64_t epoch, AccountCheck check);
    void removeLease();

    Ports ports_;
    ReceiverConsentStore store_;
    std::optional<ReceiverShellAccount> account_;
    std::string instance_;
    std::string nonce_;
    std::int64_t heartbeat_ = std::numeric_limits<std::int64_t>::min();
    ReceiverConsentLease lease_;
    std::optional<ReceiverConsentEnvelope> active_;
    std::optional<ReceiverShellAccount> activeAccount_;
    bool processing_ = false;
    bool allowsPresentation_ = true;
    bool watched_ = false;
    bool readOwed_ = true;
    // A request on disk waits for something other than a change of the file:
    // the presentation, the end of the one in hand, or its receiver becoming current.
    bool waitingRequest_ = false;
    std::uint64_t wakeGeneration_ = 0;
    // The request refused or ended last: answered once, never picked up again.
    std::optional<std::string> rejected_;
    bool started_ = false;
    bool stopped_ = false;
    bool quitting_ = false;
    bool terminationPrepared_ = false;
    // The owner pair the hand-over was asked for.
    std::string handOverInstance_;
    std::string handOverNonce_;
    std::int64_t identityEpoch_ = 0;
    std::uint64_t accountTask_ = 0;
    std::uint64_t lastTask_ = 0;
    std::vector<Checked> waiting_;
    std::shared_ptr<ReceiverConsentBridge*> self_;
};
