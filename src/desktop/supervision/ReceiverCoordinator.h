#pragma once

// The desktop app's one object that keeps its embedded receiver app running:
// it ends stray receivers at start, decides whether to reuse a running
// receiver, launch the embedded one or stay blocked, reveals the receiver's
// pages, follows the receiver's end through a pidfd and opens it again after a
// growing delay, and runs the desktop side of the stop-for-update handshake.
//
// Main thread only and free of any toolkit: time, timers, descriptor
// watches and the worker of the slow owner check come in through `System`, so
// the app shell binds them to its event loop and tests to a loop of their own.

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "desktop/supervision/ReceiverConsentOwner.h"
#include "desktop/supervision/ReceiverLifecyclePolicy.h"
#include "desktop/supervision/ReceiverPolicy.h"
#include "desktop/supervision/ReceiverPrivateFiles.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/RunningApplications.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class Bundle;

namespace DesktopUpdateGateStart {
enum class Plan : std::uint8_t { none, attempt, end };
Plan plan(bool running, bool stale, bool verified);
bool receiverWasRunning(Plan plan, int foundReceivers);
} // namespace DesktopUpdateGateStart

class ReceiverCoordinator final {
public:
    using Cancel = std::function<void()>;
    using Milliseconds = std::chrono::milliseconds;

    enum class Failure : std::uint8_t { invalid, conflict };
    enum class Mode : std::uint8_t { idle, owned, reused, replacing, started, stopped, reopening, lockLost, blocked };
    static std::string_view word(Mode mode);

    static constexpr std::string_view failureText =
        "수신 연결을 시작하지 못했습니다. 다른 환경의 Receiver나 이전 연결 상태를 확인해 주세요. 기존 연결은 변경하지 않았습니다.";
    static constexpr std::string_view embeddedName = "Contents/Helpers/Movra Desktop Receiver.app";
    // Where a self-update keeps the replaced bundle, beside the new one: a
    // receiver still running from there is this installation's, and stale.
    static constexpr std::string_view retiredSuffix = ".retired";
    static constexpr Milliseconds strayPoll{100};
    static constexpr Milliseconds recoveryPoll{100};
    static constexpr std::chrono::seconds strayWaitLimit{5};
    static constexpr std::chrono::seconds staleExitLimit{20};
    static constexpr std::int64_t attemptLifetimeMs = 90000;

    // What the information keys of the desktop app's bundle say.
    struct Configuration {
        bool enabled = false;
        std::string bundlePath;        // the desktop app's bundle
        std::string desktopIdentifier; // its CFBundleIdentifier
        std::string endpoint;
        std::string identifier;        // the receiver's bundle identifier
        std::string callbackScheme;
        std::string stateDirectoryName = "Movra Receiver Invalid";
        static Configuration from(const Bundle& bundle);
    };

    // Everything the coordinator asks of the system. `live` binds the real
    // look-ups; the caller still supplies the three loop hooks.
    struct System {
        std::function<std::int64_t()> nowMs;    // wall clock, milliseconds since 1970
        std::function<double()> bootSeconds;    // seconds since boot, the clock of process start times
        // A one-shot timer on the main thread; the result cancels it.
        std::function<Cancel(Milliseconds, std::function<void()>)> schedule;
        // Calls back on the main thread whenever `fd` is readable, until cancelled.
        std::function<Cancel(int fd, std::function<void()>)> watchReadable;
        std::function<std::expected<std::vector<RunningApplications::Application>, RunningApplications::Error>(
            const RunningApplications::Filter&)>
            scan;
        // Starts a new instance of the bundle; the new process's pid.
        std::function<std::optional<std::int32_t>(const std::string& bundle, const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment)>
            launch;
        ReceiverLaunchEnvironment::Variables environment; // the desktop app's own
        std::optional<std::string> systemUserHome;
        std::string home;          // the person's home, where the state root lies
        std::string ownExecutable; // the desktop app's executable
        std::int32_t ownPid = 0;
        ReceiverUpdateTermination::TrustCheck trust;
        std::function<std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure>(std::int32_t)> verifyOwner;
        std::function<std::optional<std::string>()> newAttemptId;
        DesktopUpdateHostOwnership::Probe ownership;
        // The owner check of an update stop reads both bundles in full, seconds
        // under load: `work` runs it off the main thread and `post` brings its
        // answer back, from any thread, to the main thread (nowhere once that
        // loop has gone). Without both the check runs in place.
        std::function<void(std::function<void()>)> work;
        std::function<void(std::function<void()>)> post;

        static System live();
    };

    // A running receiver app, pinned by a pidfd so that signals and the end
    // watch reach this very process.
    struct Application {
        RunningApplications::Application process;
        std::shared_ptr<const RunningApplications::Handle> handle;
        // When this coordinator launched it, on the clock of `System::bootSeconds`.
        std::optional<double> launchedAt;
        std::int32_t pid() const { return process.pid; }
        bool terminated() const { return !handle || handle->ended(); }
    };

    // Why the receiver is blocked, with the process that holds it when there
    // is one: shown by the settings window and the diagnostics.
    struct Blocker {
        enum class Reason : std::uint8_t {
            invalidBundle,       // the embedded bundle is missing or names another identifier or endpoint
            unreadableState,     // the service lock or the account file cannot be read
            foreignExecutable,   // a running receiver whose executable is not its own bundle's
            unexplainedLiveLock, // the live service belongs to no receiver app of this bundle
            accountEndpoint,     // the account file names another endpoint
            argumentsUnknown,    // a running receiver whose arguments cannot be read, or one without a lock
            processesUnlisted,   // the running processes cannot be listed
            otherEndpoint,       // the running receiver uses another endpoint
            several,             // more than one running receiver
            couldNotEnd,         // a stale receiver refused to end
            invalidEnvironment,  // CODEX_HOME is not an absolute, existing folder
            launchFailed,        // the embedded receiver did not start
            revealFailed,        // a page could not be handed to the receiver
        };
        Reason reason = Reason::launchFailed;
        std::optional<std::int32_t> pid;
        std::string executable;
        bool operator==(const Blocker&) const = default;
    };
    static std::string_view describe(Blocker::Reason reason);

    ReceiverCoordinator(Configuration configuration, System system);
    ~ReceiverCoordinator();
    ReceiverCoordinator(const ReceiverCoordinator&) = delete;
    ReceiverCoordinator& operator=(const ReceiverCoordinator&) = delete;

    bool enabled() const { return configuration_.enabled; }
    std::string embeddedPath() const;
    const std::string& callbackScheme() const { return configuration_.callbackScheme; }
    const std::string& stateRoot() const { return stateRoot_; }
    std::string receiverScheme() const;
    Mode lastMode() const { return lastMode_; }
    const std::optional<std::string>& lastError() const { return lastError_; }
    const std::optional<Blocker>& blocker() const { return blocker_; }
    std::optional<std::int32_t> trackedPID() const;
    // Called after every change of the state word.
    std::function<void()> didChange;

    // Start-up: ends stale strays, waits for them, then opens.
    void openAtLaunch();
    void open(bool show, bool userInitiated);
    void openConnectionWizard();
    bool openConnectionList(ReceiverConnectionWizard::Host host);
    bool requestNotificationBanner();
    struct DiagnosticProcesses {
        bool helper = false;
        bool worker = false;
    };
    DiagnosticProcesses diagnosticProcesses();

    // The update stop, driven by the quit flow.
    bool beginUpdateTermination();
    DesktopUpdateGateStart::Plan updatePlan() const { return updatePlan_; }
    bool updateTerminationUnderWay() const { return updateTermination_; }
    bool updateRecoveryPending() const { return updateRecoveryPending_; }
    bool updateFoundStaleReceiver() const { return updateFoundStaleReceiver_; }
    const std::optional<ReceiverUpdateTermination::Attempt>& updateAttempt() const { return updateAttempt_; }
    bool updateLaunchInFlight() const { return starting_ || revealing_ > 0; }
    // The receiver's owner check still runs: no attempt yet, and the plan is
    // that of a failed check until it answers true.
    bool updateOwnerCheckPending() const { return updateCheckedPID_.has_value(); }
    // The quit's wait ran out: a check that has not answered counts as failed.
    void failPendingUpdateOwnerCheck();
    bool updateStopReady();
    bool advanceUpdateStop();
    bool requestUpdateStop(std::int32_t pid);
    void cancelUpdateTermination(bool recoverStoppedReceiver);
    void discardUpdateRecovery();
    bool terminateStrayReceiver(std::int32_t pid);
    std::expected<std::vector<Application>, Failure> updateTerminationApplications();
    std::expected<std::vector<DesktopUpdateOwnedProcess>, Failure> updateTerminationProcesses();
    std::expected<std::set<std::string>, Failure> updateTerminationExecutables() const;
    std::expected<std::set<std::int32_t>, Failure> updateProtectedPIDs();

    // Running applications with the receiver's bundle identifier, in /proc's
    // order; a failure when /proc cannot be listed, never taken for none.
    std::expected<std::vector<Application>, Failure> runningReceivers() const;

private:
    struct Paths;
    struct Survey;
    std::optional<Paths> paths() const;
    bool ours(const Application& application, const Paths& paths) const;
    bool stale(const Application& application, const Paths& paths) const;
    std::optional<Application> updateReceiver(const Paths& found) const;
    ReceiverPrivateFiles privateFiles() const;
    ReceiverConsentOwner consentOwner() const;
    std::optional<std::int32_t> processParent(std::int32_t pid) const;
    std::optional<std::chrono::duration<double>> age(const Application& application) const;
    void setMode(Mode mode);
    void fail(Blocker blocker);
    bool checkEmbedded(Blocker& blocker) const;
    void decideAndAct(bool show, bool userInitiated);
    std::expected<Survey, Blocker> survey(const Paths& found, std::optional<std::int32_t> lock,
                                          std::optional<std::int32_t> lockParent);
    Blocker blockerFor(ReceiverDecision::Reason reason, std::optional<std::int32_t> lock, const Survey& running) const;
    void reuse(const Application& application, const Paths& found, bool show, bool userInitiated);
    void launch(bool show);
    void reveal(const std::optional<ReceiverConnectionWizard::Host>& host, const std::optional<std::string>& page);
    std::optional<Application> installedHelper() const;
    void track(const Application& application);
    void observeTermination(std::int32_t pid);
    void scheduleReopen(std::chrono::seconds delay);
    std::vector<Application> terminateStrayReceiversAtLaunch();
    void scheduleStrayPoll();
    void pollStrayExits();
    void startUpdateOwnerCheck(std::int32_t pid);
    void answerUpdateOwnerCheck(std::uint64_t generation, bool verified);
    void scheduleRecoveryPoll();
    void pollUpdateRecovery();
    void giveUpRecovery();
    std::optional<std::string> expectedExecutable() const;
    std::vector<std::string> launchEnvironment(std::optional<Blocker>& failure) const;

    Configuration configuration_;
    System system_;
    std::string stateRoot_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::optional<Application> owned_;
    std::optional<Application> tracked_;
    Mode lastMode_ = Mode::idle;
    std::optional<std::string> lastError_;
    std::optional<Blocker> blocker_;
    bool starting_ = false;
    int revealing_ = 0;
    bool pendingShow_ = false;
    bool pendingWizard_ = false;

    std::vector<Application> strayExits_;
    double strayDeadline_ = 0; // boot seconds
    Cancel strayTimer_;
    std::set<std::int32_t> askedStalePIDs_;
    bool strayForced_ = false;
    int staleReplacements_ = 0;
    Cancel replaceTimer_;

    ReceiverLifecyclePolicy lifecycle_;
    ReceiverReopenRetry reopenRetry_;
    Cancel reopenTimer_;
    bool reopenPending_ = false;
    Cancel terminationWatch_;
    std::uint64_t watchGeneration_ = 0;

    bool updateTermination_ = false;
    std::optional<ReceiverUpdateTermination::Attempt> updateAttempt_;
    bool updateStopRequested_ = false;
    bool updateReceiptVerified_ = false;
    Cancel updateRecoveryTimer_;
    bool updateRecoveryPending_ = false;
    DesktopUpdateHostOwnership updateHostOwnership_;
    DesktopUpdateGateStart::Plan updatePlan_ = DesktopUpdateGateStart::Plan::none;
    bool updateFoundStaleReceiver_ = false;
    // Each update stop, and each end of one, counts up: an owner check's
    // answer is taken only for the stop it was started for.
    std::uint64_t updateGeneration_ = 0;
    std::optional<std::int32_t> updateCheckedPID_;
};
