#pragma once

// The desktop app's self-update, wired: it owns the updater, its retries and
// hourly reads, the announcements of a found build, the person's own check
// and install, and every quit of the app (`DesktopQuitFlow` with the account
// hand-over, the recording guard, the update quit that first stops every
// receiver process, and a quit the system asks for). At the very end it
// hands a prepared update to the install helper.
//
// No Qt: time, timers, the worker thread and every dialog come in through
// `System` and `Ui`, so the app binds them to its loop and windows and tests
// to their own. Main thread only; `check` and `prepare` of the updater run
// through `System::background`, one at a time, and nothing else touches the
// updater meanwhile.

#include "desktop/login-item/DesktopUserDefaults.h"
#include "desktop/quit/DesktopQuitFlow.h"
#include "desktop/updates/DesktopUpdateFailureLog.h"
#include "desktop/updates/DesktopUpdateQuit.h"
#include "desktop/updates/DesktopUpdaterController.h"
#include "handshakes/DesktopUpdateOffer.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class ReceiverCoordinator;

class DesktopUpdates final : private DesktopQuitFlow::Host {
public:
    using Cancel = std::function<void()>;
    using Origin = DesktopQuitFlow::Origin;

    static constexpr std::string_view announcedKey = "MovraAnnouncedUpdateBuild";
    static constexpr std::string_view automaticCheckKey = "MovraUpdateAutomaticCheck";
    // How long an old build something still runs from waits for the next try.
    static constexpr std::chrono::seconds retiredRetry{60};

    struct System {
        std::function<std::int64_t()> nowMs;
        // A one-shot timer on the main thread that also fires under a modal dialog.
        std::function<Cancel(std::chrono::milliseconds, std::function<void()>)> schedule;
        // Runs `work` off the main thread, then `done` on the main thread.
        std::function<void(std::function<void()> work, std::function<void()> done)> background;
        pid_t pid = 0;
        // The environment handed to the install helper (and the relaunched
        // app), read when the helper starts, since a setenv may move it;
        // default: this process's own.
        std::function<char* const*()> environment;
        std::string defaultsFolder;         // the app's user defaults
    };

    // The app's windows and dialogs, seen from here; every member may stay empty.
    struct Ui {
        std::function<bool()> background;        // started hidden and not revealed since
        std::function<void()> showWindow;        // the web window, without loading
        std::function<bool()> windowVisible;
        std::function<bool()> sheetAttached;     // another sheet is up on the window
        std::function<bool()> recording;         // the web view captures the microphone
        std::function<bool()> mayShowInterface;
        std::function<bool()> regularActivation; // the app runs with its window, not hidden
        // The recording question: true for "계속".
        std::function<bool(std::string_view message, std::string_view detail)> confirm;
        // An announcement as a sheet; `done(true)` for its install button.
        std::function<void(const DesktopUpdateOffer::Announcement&, bool required, std::function<void(bool install)> done)>
            announce;
        // The update-quit question; true for "지금 종료".
        std::function<bool(const std::string& title, const std::string& detail)> askQuitAnyway;
        std::function<void(const std::string& title, const std::string& detail)> notice;
        // The quit went ahead: the app ends its loop now.
        std::function<void()> exit;
        std::function<void(std::string_view)> log;
    };

    // The account hand-over of a plain quit and the objects that stop with it;
    // wired by the onboarding side. Empty: no bridge, nothing to stop.
    struct HandOver {
        std::function<bool()> bridgeExists;
        std::function<std::unique_ptr<DesktopQuitFlow::HandOver>()> begin;
        std::function<void(DesktopQuitFlow::HandOver&)> finish;
        std::function<void()> stopBridge;
        std::function<void()> stopIdentityTimer;
        std::function<void()> stopOnboarding;
        std::function<std::optional<bool>()> paused; // the receiver's local pause flag, when read
        std::function<void()> handedOver;            // the quit is answered (e.g. release the logind lock)
    };

    // `updater` may be null (invalid update configuration): no reads, no
    // announcements, and no quit is an update quit. `coordinator` may be null.
    DesktopUpdates(System system, Ui ui, std::unique_ptr<DesktopUpdaterController> updater,
                   ReceiverCoordinator* coordinator);
    ~DesktopUpdates() override;
    DesktopUpdates(const DesktopUpdates&) = delete;
    DesktopUpdates& operator=(const DesktopUpdates&) = delete;

    HandOver handOver;

    bool hasUpdater() const { return updater_ != nullptr; }
    // The offer file goes into the receiver state root.
    void setOfferFolder(std::string stateRoot);
    // Once: clears leftovers, the first background read, the hourly reads.
    void start();

    // Menu: the offer item's title (empty: hidden), the person's check, the switch.
    std::string offerTitle() const;
    bool offerEnabled() const;
    bool canCheck() const { return updater_ && started_ && !busy_; }
    void personCheck();
    bool automaticCheck() const;
    void toggleChecks();
    // The person asked to install (menu, route, announcement, the receiver's row).
    void startUserUpdate();
    // The window became key: an announcement skipped earlier is tried again.
    void windowBecameKey();

    // Every quit of the app passes here.
    void quit(Origin origin);
    bool quitting() const { return flow_.preparing(); }
    // The loop ended by a path that did not ask first: the last words, and a prepared update installs.
    void ended() { end(); }

    // What the quit flow and the tests look at.
    const std::optional<DesktopUpdateOffer::Offer>& offer() const { return offer_; }
    std::optional<std::uint64_t> preparedBuild() const override { return preparedBuild_; }
    bool busy() const { return busy_; }
    const DesktopUpdateQuitWait& quitWait() const { return wait_; }
    // The helper spawned at the end, if any.
    std::optional<pid_t> installHelper() const { return helper_; }

private:
    void backgroundRead();
    using FeedResult = std::expected<std::optional<DesktopUpdateOffer::Offer>, DesktopUpdateError>;
    // Reads the feed on the worker; `done` runs on the app's thread while this object lives.
    void readFeed(std::function<void(FeedResult)> done);
    void scheduleHourly();
    // The old build an install left goes once nothing runs from it; tried
    // again a minute later while something does.
    void removeRetired();
    void checked(std::expected<std::optional<DesktopUpdateOffer::Offer>, DesktopUpdateError> result,
                 DesktopUpdateOffer::FeedRead read);
    void announceUpdate(const DesktopUpdateOffer::Offer& offer, DesktopUpdateOffer::FeedRead read);
    void install();
    void end();
    void log(std::string_view text) const;

    // DesktopQuitFlow::Host
    bool background() const override;
    void showWindow() override;
    void stopIdentityTimer() override;
    void stopOnboarding() override;
    void replyToPendingQuit(bool quit) override;
    void startPollTimer() override;
    void stopPollTimer() override;
    bool recording() const override;
    bool mayShowInterface() const override;
    bool confirm(std::string_view message, std::string_view detail) override;
    bool updateQuitWanted() const override;
    bool regularActivation() const override;
    std::optional<bool> paused() const override;
    std::optional<bool> beginUpdateTermination() override;
    bool waitForUpdateStop(std::function<void(bool stopped)> done) override;
    void cancelUpdateTermination(bool recoverStoppedReceiver) override;
    bool confirmUpdateQuit(DesktopQuitFlow::UpdateFailure failure, bool interactive) override;
    bool updaterRelaunches() const override { return installQuit_; }
    bool shouldRelaunch(bool systemQuit, bool receiverWasRunning, std::optional<bool> paused) const override;
    void spawnRelaunch(std::uint64_t build) override;
    bool bridgeExists() const override;
    std::unique_ptr<DesktopQuitFlow::HandOver> beginHandOver() override;
    void finishHandOver(DesktopQuitFlow::HandOver& attempt) override;
    void discardUpdateRecovery() override;
    void stopBridge() override;

    System system_;
    Ui ui_;
    std::shared_ptr<DesktopUpdaterController> updater_;
    ReceiverCoordinator* coordinator_;
    DesktopUserDefaults defaults_;
    DesktopUpdateRetry retry_;
    DesktopUpdateFailureLog failures_;
    DesktopQuitFlow flow_;
    DesktopUpdateQuitWait wait_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    bool started_ = false;
    bool busy_ = false;
    bool personCheck_ = false;
    bool installing_ = false;
    // The person asked to install while a feed read was under way.
    bool installAsked_ = false;
    std::optional<DesktopUpdateOffer::Offer> offer_;
    std::optional<std::uint64_t> preparedBuild_;
    Cancel hourly_;
    Cancel poll_;
    Cancel retired_;
    bool polling_ = false;

    // The update quit in flight.
    std::vector<ReceiverCoordinator::Application> stopApplications_;
    std::vector<DesktopUpdateOwnedProcess> stopProcesses_;
    std::set<std::string> stopExecutables_;
    bool installQuit_ = false; // the quit the person's install asked for: relaunch after it
    bool relaunch_ = false;    // the relaunch rules held for this quit
    Origin origin_ = Origin::person;
    bool ended_ = false;
    std::optional<pid_t> helper_;
};
