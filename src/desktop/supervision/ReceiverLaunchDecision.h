#pragma once

// Whether to reuse a running receiver, launch the embedded one or stay
// blocked, decided from the live lock, "account.json" and the running
// receivers; the launch itself, the replacement of a reused receiver that
// runs outdated code, and the reveal of the receiver's pages by a second
// start with the URL. It keeps the receiver it launched and the page asked
// for while a launch or the strays' wait is under way.
//
// Main thread only. What it decides it reports to its `Host`, the
// coordinator, which keeps the state word and follows the receiver.

#include "desktop/supervision/ReceiverCoordination.h"
#include "desktop/supervision/ReceiverProcessFinder.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class ReceiverLaunchDecision final {
public:
    using Application = ReceiverCoordination::Application;
    using Blocker = ReceiverCoordination::Blocker;
    using Mode = ReceiverCoordination::Mode;

    class Host {
    public:
        virtual ~Host() = default;
        // Blocked: the state word says so and `blocker` says why.
        virtual void fail(Blocker blocker) = 0;
        // A blocker to show without a change of the state word, and the one shown.
        virtual void note(Blocker blocker) = 0;
        virtual const std::optional<Blocker>& noted() const = 0;
        // The state word, told at once.
        virtual void setMode(Mode mode) = 0;
        // The receiver runs (owned, reused or started): no blocker, the state
        // word `mode`, told by the `changed` that follows.
        virtual void settle(Mode mode) = 0;
        virtual void changed() = 0;
        // Follow `application` from now on (its end is watched).
        virtual void follow(const Application& application) = 0;
        // The receiver a reveal reached, when it is another than the one followed.
        virtual void reached(const Application& application) = 0;
        // A launched receiver that had ended before it could be followed.
        virtual void ended(std::int32_t pid) = 0;
        // Open again (a replaced receiver had time to go).
        virtual void reopen(bool show, bool userInitiated) = 0;
        // An update stop is under way: nothing is launched nor revealed.
        virtual bool stopping() const = 0;
    };

    ReceiverLaunchDecision(const ReceiverCoordination::Configuration& configuration,
                           const ReceiverCoordination::System& system, const ReceiverProcessFinder& finder, Host& host);
    ~ReceiverLaunchDecision();
    ReceiverLaunchDecision(const ReceiverLaunchDecision&) = delete;
    ReceiverLaunchDecision& operator=(const ReceiverLaunchDecision&) = delete;

    // The open after the coordinator's gates: checks the embedded bundle,
    // keeps to the receiver it launched, or decides and acts.
    void open(bool show, bool userInitiated);
    // Shows the receiver: its start page, its connection list or `page`.
    void reveal(const std::optional<ReceiverConnectionWizard::Host>& host, const std::optional<std::string>& page);
    // The scheme the receiver's pages are reached by.
    std::string receiverScheme() const;

    // A page asked for while a launch or the strays' wait runs, shown once it is over.
    void holdShow(bool show) { pendingShow_ = pendingShow_ || show; }
    bool takeHeldShow() { return std::exchange(pendingShow_, false); }
    // The next reveal opens the connection wizard rather than the start page.
    void askWizard() { pendingWizard_ = true; }
    // An update stop begins: no page waits any more.
    void forgetPages();

    bool starting() const { return starting_; }
    bool inFlight() const { return starting_ || revealing_ > 0; }
    const std::optional<Application>& owned() const { return owned_; }

private:
    // The running receivers as the decision sees them.
    struct Survey {
        std::vector<ReceiverCandidate> candidates;
        std::map<std::string, Application> remembered; // by bundle path, the candidates to reuse
    };
    bool checkEmbedded(Blocker& blocker) const;
    void decideAndAct(bool show, bool userInitiated);
    std::expected<Survey, Blocker> survey(const ReceiverProcessFinder::Paths& found, std::optional<std::int32_t> lock,
                                          std::optional<std::int32_t> lockParent);
    Blocker blockerFor(ReceiverDecision::Reason reason, std::optional<std::int32_t> lock, const Survey& running) const;
    void reuse(const Application& application, const ReceiverProcessFinder::Paths& found, bool show,
               bool userInitiated);
    void launch(bool show);
    std::vector<std::string> launchEnvironment(std::optional<Blocker>& failure) const;

    const ReceiverCoordination::Configuration& configuration_;
    const ReceiverCoordination::System& system_;
    const ReceiverProcessFinder& finder_;
    Host& host_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<Application> owned_;
    bool starting_ = false;
    int revealing_ = 0;
    bool pendingShow_ = false;
    bool pendingWizard_ = false;
    int staleReplacements_ = 0;
    ReceiverCoordination::Cancel replaceTimer_;
};
