#pragma once

// Receivers of this installation that the coordinator did not start and may
// end: at start, the strays the rules end (a stale one by force when it will
// not go) and the wait for them; during an update stop, the one receiver
// the quit flow could not ask through the handshake.
//
// Main thread only; its timer comes in through the system's `schedule`.

#include "desktop/supervision/ReceiverCoordination.h"
#include "desktop/supervision/ReceiverProcessFinder.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class ReceiverStrays final {
public:
    using Application = ReceiverCoordination::Application;
    using Blocker = ReceiverCoordination::Blocker;

    static constexpr ReceiverCoordination::Milliseconds poll{100};
    static constexpr std::chrono::seconds waitLimit{5};
    static constexpr std::chrono::seconds staleExitLimit{20};

    ReceiverStrays(const ReceiverProcessFinder& finder, const ReceiverCoordination::System& system);
    ~ReceiverStrays();
    ReceiverStrays(const ReceiverStrays&) = delete;
    ReceiverStrays& operator=(const ReceiverStrays&) = delete;

    // A stray that would not end, to show; the coordinator's state word stays.
    std::function<void(Blocker)> couldNotEnd;
    // The strays asked at start have ended, or the wait for them is over.
    std::function<void()> ended;

    // Start-up: asks the strays the rules end to go (none unless `allowed`);
    // true when it waits for them, and then `ended` follows.
    bool endAtLaunch(bool allowed);
    bool waiting() const { return static_cast<bool>(timer_); }
    // During an update stop: ends `pid` when it is a stray of ours the rules
    // end, `attemptPID` being the receiver the handshake asks.
    bool endDuringUpdate(std::int32_t pid, std::optional<std::int32_t> attemptPID);

private:
    std::vector<Application> askAtLaunch();
    void schedulePoll();
    void pollExits();

    const ReceiverProcessFinder& finder_;
    const ReceiverCoordination::System& system_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Application> exits_;
    double deadline_ = 0; // boot seconds
    ReceiverCoordination::Cancel timer_;
    std::set<std::int32_t> askedStalePIDs_;
    bool forced_ = false;
};
