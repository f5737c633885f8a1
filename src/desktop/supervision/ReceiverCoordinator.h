#pragma once

// The desktop app's one object that keeps its embedded receiver app running.
// It owns the roles that do the work and forwards to them: the process
// finder (`ReceiverProcessFinder`), the strays at start and during an update
// (`ReceiverStrays`), the launch-or-reuse decision with its launch and reveal
// (`ReceiverLaunchDecision`) and the stop for an update (`ReceiverUpdateStop`).
// Itself it keeps the state word and the receiver it follows: it watches
// that one's end through a pidfd and opens it again after a growing delay.
//
// Main thread only and free of any toolkit: time, timers, descriptor
// watches and the worker of the slow owner check come in through `System`, so
// the app shell binds them to its event loop and tests to a loop of their own.

#include "desktop/supervision/ReceiverCoordination.h"
#include "desktop/supervision/ReceiverLaunchDecision.h"
#include "desktop/supervision/ReceiverLifecyclePolicy.h"
#include "desktop/supervision/ReceiverProcessFinder.h"
#include "desktop/supervision/ReceiverStrays.h"
#include "desktop/supervision/ReceiverUpdateStop.h"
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

class ReceiverCoordinator final : private ReceiverLaunchDecision::Host, private ReceiverUpdateStop::Host {
public:
    using Cancel = ReceiverCoordination::Cancel;
    using Milliseconds = ReceiverCoordination::Milliseconds;
    using Failure = ReceiverCoordination::Failure;
    using Mode = ReceiverCoordination::Mode;
    using Configuration = ReceiverCoordination::Configuration;
    using System = ReceiverCoordination::System;
    using Application = ReceiverCoordination::Application;
    using Blocker = ReceiverCoordination::Blocker;
    using DiagnosticProcesses = ReceiverProcessFinder::DiagnosticProcesses;
    static std::string_view word(Mode mode) { return ReceiverCoordination::word(mode); }
    static std::string_view describe(Blocker::Reason reason) { return ReceiverCoordination::describe(reason); }

    static constexpr std::string_view failureText =
        "수신 연결을 시작하지 못했습니다. 다른 환경의 Receiver나 이전 연결 상태를 확인해 주세요. 기존 연결은 변경하지 않았습니다.";
    static constexpr std::string_view embeddedName = ReceiverCoordination::embeddedName;
    static constexpr std::string_view retiredSuffix = ReceiverCoordination::retiredSuffix;

    ReceiverCoordinator(Configuration configuration, System system);
    ~ReceiverCoordinator() override;
    ReceiverCoordinator(const ReceiverCoordinator&) = delete;
    ReceiverCoordinator& operator=(const ReceiverCoordinator&) = delete;

    bool enabled() const { return configuration_.enabled; }
    std::string embeddedPath() const { return finder_.embeddedPath(); }
    const std::string& callbackScheme() const { return configuration_.callbackScheme; }
    const std::string& stateRoot() const { return finder_.stateRoot(); }
    std::string receiverScheme() const { return launch_.receiverScheme(); }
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
    DiagnosticProcesses diagnosticProcesses() const { return finder_.diagnosticProcesses(); }
    // Running applications with the receiver's bundle identifier; see the finder.
    std::expected<std::vector<Application>, Failure> runningReceivers() const { return finder_.runningReceivers(); }

    // The update stop, driven by the quit flow.
    bool beginUpdateTermination();
    DesktopUpdateGateStart::Plan updatePlan() const { return updateStop_.plan(); }
    bool updateTerminationUnderWay() const { return updateStop_.underWay(); }
    bool updateRecoveryPending() const { return updateStop_.recoveryPending(); }
    bool updateFoundStaleReceiver() const { return updateStop_.foundStaleReceiver(); }
    const std::optional<ReceiverUpdateTermination::Attempt>& updateAttempt() const { return updateStop_.attempt(); }
    bool updateLaunchInFlight() const { return launch_.inFlight(); }
    bool updateOwnerCheckPending() const { return updateStop_.ownerCheckPending(); }
    void failPendingUpdateOwnerCheck() { updateStop_.failPendingOwnerCheck(); }
    bool updateStopReady() { return updateStop_.ready(); }
    bool advanceUpdateStop() { return updateStop_.advance(); }
    bool requestUpdateStop(std::int32_t pid) { return updateStop_.request(pid); }
    void cancelUpdateTermination(bool recoverStoppedReceiver) { updateStop_.cancel(recoverStoppedReceiver); }
    void discardUpdateRecovery() { updateStop_.discardRecovery(); }
    bool terminateStrayReceiver(std::int32_t pid);
    std::expected<std::vector<Application>, Failure> updateTerminationApplications() { return updateStop_.applications(); }
    std::expected<std::vector<DesktopUpdateOwnedProcess>, Failure> updateTerminationProcesses()
    {
        return updateStop_.processes();
    }
    std::expected<std::set<std::string>, Failure> updateTerminationExecutables() const
    {
        return updateStop_.executables();
    }
    std::expected<std::set<std::int32_t>, Failure> updateProtectedPIDs() { return updateStop_.protectedPIDs(); }

private:
    // ReceiverLaunchDecision::Host
    void fail(Blocker blocker) override;
    void note(Blocker blocker) override { blocker_ = std::move(blocker); }
    const std::optional<Blocker>& noted() const override { return blocker_; }
    void setMode(Mode mode) override;
    void settle(Mode mode) override;
    void changed() override;
    void follow(const Application& application) override;
    void reached(const Application& application) override;
    void ended(std::int32_t pid) override { observeTermination(pid); }
    void reopen(bool show, bool userInitiated) override { open(show, userInitiated); }
    bool stopping() const override { return updateStop_.underWay(); }
    // ReceiverUpdateStop::Host
    std::vector<Application> followed() const override;
    bool launchInFlight() const override { return launch_.inFlight(); }
    bool reopenAfterUpdate(std::int32_t pid) override { return lifecycle_.reopenAfterUpdate(pid); }
    void openAgain() override { open(false, false); }

    void track(const Application& application);
    void observeTermination(std::int32_t pid);
    void scheduleReopen(std::chrono::seconds delay);

    Configuration configuration_;
    System system_;
    ReceiverProcessFinder finder_;
    ReceiverLaunchDecision launch_;
    ReceiverStrays strays_;
    ReceiverUpdateStop updateStop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    std::optional<Application> tracked_;
    Mode lastMode_ = Mode::idle;
    std::optional<std::string> lastError_;
    std::optional<Blocker> blocker_;

    ReceiverLifecyclePolicy lifecycle_;
    ReceiverReopenRetry reopenRetry_;
    Cancel reopenTimer_;
    bool reopenPending_ = false;
    Cancel terminationWatch_;
    std::uint64_t watchGeneration_ = 0;
};
