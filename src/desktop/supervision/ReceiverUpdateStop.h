#pragma once

// The desktop side of the stop-for-update handshake: the receiver's owner
// check (on a worker), the attempt, the stop and exit requests through
// `ReceiverUpdateTermination::Store`, the lists of what must end before the
// app quits for an update, and, when the update is called off, the recovery
// of a receiver that had already stopped its service.
//
// Main thread only; time, the timer and the worker come in through the system.

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "desktop/supervision/ReceiverCoordination.h"
#include "desktop/supervision/ReceiverProcessFinder.h"
#include "handshakes/ReceiverUpdateTermination.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace DesktopUpdateGateStart {
enum class Plan : std::uint8_t { none, attempt, end };
Plan plan(bool running, bool stale, bool verified);
bool receiverWasRunning(Plan plan, int foundReceivers);
} // namespace DesktopUpdateGateStart

class ReceiverUpdateStop final {
public:
    using Application = ReceiverCoordination::Application;
    using Failure = ReceiverCoordination::Failure;

    static constexpr ReceiverCoordination::Milliseconds recoveryPoll{100};
    static constexpr std::int64_t attemptLifetimeMs = 90000;

    class Host {
    public:
        virtual ~Host() = default;
        // The receivers the coordinator launched and follows, either may be none.
        virtual std::vector<Application> followed() const = 0;
        // A launch or a reveal is running.
        virtual bool launchInFlight() const = 0;
        // Whether the receiver the stop was for is to be opened again, and the open.
        virtual bool reopenAfterUpdate(std::int32_t pid) = 0;
        virtual void openAgain() = 0;
    };

    ReceiverUpdateStop(const ReceiverCoordination::Configuration& configuration,
                       const ReceiverCoordination::System& system, const ReceiverProcessFinder& finder, Host& host);
    ~ReceiverUpdateStop();
    ReceiverUpdateStop(const ReceiverUpdateStop&) = delete;
    ReceiverUpdateStop& operator=(const ReceiverUpdateStop&) = delete;

    bool begin();
    bool underWay() const { return underWay_; }
    DesktopUpdateGateStart::Plan plan() const { return plan_; }
    bool recoveryPending() const { return recoveryPending_; }
    bool foundStaleReceiver() const { return foundStaleReceiver_; }
    const std::optional<ReceiverUpdateTermination::Attempt>& attempt() const { return attempt_; }
    // The receiver's owner check still runs: no attempt yet, and the plan is
    // that of a failed check until it answers true.
    bool ownerCheckPending() const { return checkedPID_.has_value(); }
    // The quit's wait ran out: a check that has not answered counts as failed.
    void failPendingOwnerCheck();
    bool ready();
    bool advance();
    bool request(std::int32_t pid);
    void cancel(bool recoverStoppedReceiver);
    void discardRecovery();
    std::expected<std::vector<Application>, Failure> applications();
    std::expected<std::vector<DesktopUpdateOwnedProcess>, Failure> processes();
    std::expected<std::set<std::string>, Failure> executables() const;
    std::expected<std::set<std::int32_t>, Failure> protectedPIDs();

private:
    std::optional<Application> stoppingReceiver(const ReceiverProcessFinder::Paths& found) const;
    void startOwnerCheck(std::int32_t pid);
    void answerOwnerCheck(std::uint64_t generation, bool verified);
    void scheduleRecoveryPoll();
    void pollRecovery();
    void giveUpRecovery();

    const ReceiverCoordination::Configuration& configuration_;
    const ReceiverCoordination::System& system_;
    const ReceiverProcessFinder& finder_;
    Host& host_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool underWay_ = false;
    std::optional<ReceiverUpdateTermination::Attempt> attempt_;
    bool stopRequested_ = false;
    bool receiptVerified_ = false;
    ReceiverCoordination::Cancel recoveryTimer_;
    bool recoveryPending_ = false;
    DesktopUpdateHostOwnership hostOwnership_;
    DesktopUpdateGateStart::Plan plan_ = DesktopUpdateGateStart::Plan::none;
    bool foundStaleReceiver_ = false;
    // Each update stop, and each end of one, counts up: an owner check's
    // answer is taken only for the stop it was started for.
    std::uint64_t generation_ = 0;
    std::optional<std::int32_t> checkedPID_;
};
