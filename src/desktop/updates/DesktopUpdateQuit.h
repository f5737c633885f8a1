#pragma once

// The wait of an update quit: every receiver application is asked to stop
// once (not before the receiver's owner check has answered), every 0.1 s the receivers and this installation's processes are
// looked at again; after 30 s what still runs is ended by force (relay
// watchers never) and 5 s more are given. The outcome says what remained.
// `DesktopUpdateQuitNotice` turns a failed outcome into the question put to
// the person. Main thread only, no Qt: time and the poll timer come in.

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "desktop/supervision/ReceiverCoordinator.h"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

struct DesktopUpdateQuitRemaining {
    int receivers = 0;
    int workers = 0;
    int bridges = 0;
    int relays = 0;
    int others = 0;
    bool stopPending = false;
    bool operator==(const DesktopUpdateQuitRemaining&) const = default;
};

struct DesktopUpdateQuitOutcome {
    enum class Kind : std::uint8_t { timedOut, failed, ready };
    Kind kind = Kind::ready;
    DesktopUpdateQuitRemaining remaining{}; // timedOut
    std::string reason;                     // failed: "applications", "processes", "start"
    bool operator==(const DesktopUpdateQuitOutcome&) const = default;

    static DesktopUpdateQuitOutcome failed(std::string reason) { return {Kind::failed, {}, std::move(reason)}; }
};

// Phases of the wait, in milliseconds of the caller's clock.
struct DesktopUpdateQuitPolicy {
    bool waiting = false;
    std::int64_t deadlineMs = 0;
    std::int64_t limitMs = 30'000;
    std::int64_t forceGraceMs = 5'000;
    bool forced = false;

    bool begin(std::int64_t nowMs);
    // None: keep waiting; true: everything ended; false: time is up.
    std::optional<bool> poll(std::int64_t nowMs, bool anyLive, bool launchInFlight);
};

namespace DesktopUpdateQuitNotice {

inline constexpr std::string_view quitNow = "지금 종료";
inline constexpr std::string_view keepUsing = "계속 사용";

struct Decision {
    bool ask = false;
    std::string title;
    std::string detail;
    bool operator==(const Decision&) const = default;
};

Decision decide(const DesktopUpdateQuitOutcome& outcome, bool interactive);

} // namespace DesktopUpdateQuitNotice

class DesktopUpdateQuitWait final {
public:
    using Application = ReceiverCoordinator::Application;
    using Failure = ReceiverCoordinator::Failure;
    using Cancel = std::function<void()>;
    static constexpr std::chrono::milliseconds pollInterval{100};

    struct System {
        std::function<std::int64_t()> nowMs;
        // One-shot timer on the main thread (it must also fire under a modal dialog).
        std::function<Cancel(std::chrono::milliseconds, std::function<void()>)> schedule;
        // Whether a process is a relay watcher (never killed); default: none is.
        std::function<bool(std::int32_t pid, const std::string& executable)> relayRole;
        // The forced end of one process; default: `DesktopUpdateOwnedProcess::forceEnd`.
        std::function<void(const DesktopUpdateOwnedProcess&)> forceEnd;
    };

    struct Begin {
        std::vector<Application> applications;
        std::vector<DesktopUpdateOwnedProcess> processes;
        std::set<std::string> expectedExecutables;
        std::function<bool()> launchInFlight;
        std::function<std::expected<std::vector<Application>, Failure>()> currentApplications;
        std::function<std::expected<std::vector<DesktopUpdateOwnedProcess>, Failure>()> currentProcesses;
        // Asks one application to stop through the handshake; false: it gets SIGTERM instead.
        std::function<bool(std::int32_t pid)> requestApplicationStop;
        // While true nobody is asked to stop yet: the receiver's owner check
        // still runs, and a stop asked now would be a signal, not the handshake.
        std::function<bool()> holdStops;
        // Called once when the first phase runs out, before anything is forced.
        std::function<void()> deadlinePassed;
        std::function<void(bool proceed)> completion;

        // The closures over the coordinator's update stop, as the quit flow wires them.
        static Begin over(ReceiverCoordinator& coordinator);
    };

    explicit DesktopUpdateQuitWait(System system, std::int64_t limitMs = 30'000);
    ~DesktopUpdateQuitWait();
    DesktopUpdateQuitWait(const DesktopUpdateQuitWait&) = delete;
    DesktopUpdateQuitWait& operator=(const DesktopUpdateQuitWait&) = delete;

    // False (and the completion is never called) while a wait already runs.
    bool begin(Begin begin);
    const std::optional<DesktopUpdateQuitOutcome>& lastOutcome() const { return lastOutcome_; }
    bool waiting() const { return policy_.waiting; }

    // Counts what remains by kind (the last path component of each executable).
    DesktopUpdateQuitRemaining remaining(const std::set<std::int32_t>& liveApplications,
                                         const std::vector<DesktopUpdateOwnedProcess>& processes,
                                         bool stopPending) const;

private:
    void schedulePoll();
    void poll();
    void endByForce(const std::vector<Application>& applications,
                    const std::vector<DesktopUpdateOwnedProcess>& processes);
    void finish(bool proceed, DesktopUpdateQuitOutcome outcome);

    System system_;
    DesktopUpdateQuitPolicy policy_;
    const DesktopUpdateQuitPolicy initial_;
    Begin current_;
    std::set<std::int32_t> requestedStops_;
    bool endedByForce_ = false;
    Cancel timer_;
    std::optional<DesktopUpdateQuitOutcome> lastOutcome_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
