/*
 * Decides when the feed is read, when an offer is shown and how a prepared update leads to
 * quitting the app. Reads and installs go through system_.background: the first function touches
 * only the shared updater and a shared result, and the second brings that result back into this
 * object. busy_ keeps reads and installs from overlapping, which the updater needs. A prepared
 * build sets preparedBuild_, which stops background reads until the app quits. The quit runs
 * through flow_, which calls back into the host methods near the end, and finishes in end(), where
 * the helper is started before the app exits.
 */
#include "desktop/updates/DesktopUpdates.h"

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "desktop/supervision/ReceiverCoordinator.h"
#include "platform/UpdateRelaunch.h"

#include <filesystem>
#include <utility>

extern char** environ;

using namespace std::chrono_literals;
using DesktopUpdateOffer::FeedRead;

// defaults_ and wait_ are built from the member system_, not from the parameter that was moved
// away, so system_ has to be initialized before them.
DesktopUpdates::DesktopUpdates(System system, Ui ui, std::unique_ptr<DesktopUpdaterController> updater,
                               ReceiverCoordinator* coordinator)
    : system_(std::move(system))
    , ui_(std::move(ui))
    , updater_(std::move(updater))
    , coordinator_(coordinator)
    , defaults_(system_.defaultsFolder)
    , retry_([this](int seconds, std::function<void()> action) {
        return system_.schedule(std::chrono::seconds(seconds), std::move(action));
    })
    , flow_(*this)
    , wait_({system_.nowMs, system_.schedule, [](std::int32_t pid, const std::string& executable) {
                 return DesktopUpdateHostOwnership::relayWatch(pid, executable);
             }, {}})
{
    // Asked when a retry's delay has run out. backgroundRead() tests the same state again and also
    // whether a quit is being prepared.
    retry_.mayCheck = [this] { return started_ && automaticCheck() && !busy_ && !preparedBuild_; };
    retry_.check = [this] { backgroundRead(); };
}

// Timers can be cancelled here, but background work cannot. Its completions hold a weak_ptr to
// alive_ and return once that member is gone.
DesktopUpdates::~DesktopUpdates()
{
    *alive_ = false;
    if (auto cancel = std::exchange(hourly_, nullptr)) cancel();
    if (auto cancel = std::exchange(poll_, nullptr)) cancel();
    if (auto cancel = std::exchange(retired_, nullptr)) cancel();
}

void DesktopUpdates::log(std::string_view text) const
{
    if (ui_.log) ui_.log(text);
}

void DesktopUpdates::setOfferFolder(std::string stateRoot)
{
    // check() reads the folder on the background side, so a call during a read or an install is
    // dropped, not queued. Set the folder before start().
    if (updater_ && !busy_) updater_->setOfferFolder(std::move(stateRoot));
}

void DesktopUpdates::start()
{
    if (!updater_ || started_) return;
    // Set before backgroundRead(), which does nothing until it is true.
    started_ = true;
    // Old staging folders are cleared before any read or install can begin, so the clearing cannot
    // meet a folder made by this run.
    updater_->start();
    backgroundRead();
    scheduleHourly();
    removeRetired();
}

void DesktopUpdates::removeRetired()
{
    // This may be the call made by the retry timer, whose cancel function is then spent.
    retired_ = nullptr;
    // Most starts follow no install: no thread for them.
    std::error_code error;
    const auto tree = UpdateInstall::retiredPath(updater_->bundlePath());
    // symlink_status() does not follow a link, so even a dangling one counts as present and
    // reaches the foreign case. A failed lookup counts as absent.
    if (!std::filesystem::exists(std::filesystem::symlink_status(tree, error))) return;
    auto updater = updater_;
    // Empty until the work ran: a job that never ran found nothing to report.
    auto outcome = std::make_shared<std::optional<UpdateInstall::Retirement>>();
    std::weak_ptr<bool> alive = alive_;
    system_.background([updater, outcome] { *outcome = updater->removeRetired(); },
                       [this, alive, outcome, tree] {
                           if (!alive.lock() || !*outcome) return;
                           using UpdateInstall::Retirement;
                           switch (**outcome) {
                           case Retirement::absent: return;
                           case Retirement::removed: log("removed the build the last update replaced: " + tree); return;
                           case Retirement::foreign:
                               log("left alone: " + tree + " is no build an update replaced (not a folder)");
                               return;
                           case Retirement::failed: log("could not remove the build the last update replaced: " + tree); return;
                           case Retirement::inUse:
                               // Some process still runs from the old tree. The whole method runs
                               // again after the pause, and keeps doing so until another outcome
                               // comes back.
                               retired_ = system_.schedule(retiredRetry, [this, alive] {
                                   if (alive.lock()) removeRetired();
                               });
                               return;
                           }
                       });
}

// Each timer fires once and sets the next. The chain goes on when backgroundRead() skips its turn,
// so switching checks off and on needs no new timer.
void DesktopUpdates::scheduleHourly()
{
    std::weak_ptr<bool> alive = alive_;
    std::chrono::seconds interval(DesktopUpdateOffer::interval);
    // An interval in the policy takes the place of the built-in one.
    if (updater_ && updater_->policy().checkInterval) interval = std::chrono::seconds(*updater_->policy().checkInterval);
    hourly_ = system_.schedule(interval, [this, alive] {
        if (!alive.lock()) return;
        backgroundRead();
        scheduleHourly();
    });
}

bool DesktopUpdates::automaticCheck() const
{
    const auto stored = defaults_.value(automaticCheckKey);
    // Checks are on by default: a missing value, or one that is not a boolean, counts as true.
    return stored && stored->is_boolean() ? stored->get<bool>() : true;
}

void DesktopUpdates::toggleChecks()
{
    const bool now = !automaticCheck();
    defaults_.set(automaticCheckKey, now);
    // Switching on reads at once instead of waiting for the next timer. Switching off cancels
    // nothing, as backgroundRead() looks at the setting each time.
    if (now && started_) backgroundRead();
}

void DesktopUpdates::backgroundRead()
{
    // The app drives every read; a prepared update or a read under way waits.
    if (!started_ || !automaticCheck() || busy_ || preparedBuild_ || flow_.preparing()) return;
    readFeed([this](FeedResult result) {
        // Has to come before the next line, which moves the result away. A transient failure
        // schedules its retry here.
        retry_.finished(true, result.has_value() ? std::nullopt : std::optional(result.error()));
        checked(std::move(result), FeedRead::hourly);
    });
}

// Callers make sure that busy_ is false. The updater is held by a shared pointer, so it outlives
// this object if the read is still running when the app's side goes away.
void DesktopUpdates::readFeed(std::function<void(FeedResult)> done)
{
    busy_ = true;
    auto updater = updater_;
    auto result = std::make_shared<FeedResult>();
    std::weak_ptr<bool> alive = alive_;
    system_.background([updater, result] { *result = updater->check(); },
                       [this, alive, result, done = std::move(done)] {
                           if (!alive.lock()) return;
                           // Cleared before done runs, because done may show a sheet whose answer
                           // starts an install, and startUserUpdate() would only postpone that
                           // while busy_ is set.
                           busy_ = false;
                           done(std::move(*result));
                           // A request made during the read starts now, after done has stored the
                           // new offer. If done already started an install, startUserUpdate()
                           // ignores this one.
                           if (std::exchange(installAsked_, false)) startUserUpdate();
                       });
}

void DesktopUpdates::personCheck()
{
    if (!canCheck()) return;
    personCheck_ = true;
    readFeed([this](FeedResult result) {
        personCheck_ = false;
        // A read the person started is never retried (a read that reached
        // the feed allows three retries again); the answer is shown instead.
        const bool failed = !result.has_value();
        retry_.finished(false, failed ? std::optional(result.error()) : std::nullopt);
        if (failed) log("update check failed: " + result.error().detail);
        checked(result, FeedRead::personCheck);
        if (failed) {
            if (ui_.notice) ui_.notice("업데이트를 확인하지 못했습니다", "잠시 뒤에 다시 확인해 주세요.");
        } else if (offer_) {
            // Shown without looking at announcedKey, so a person who asks sees the offer even if
            // that build was announced before.
            if (ui_.announce) {
                std::weak_ptr<bool> alive = alive_;
                ui_.announce(DesktopUpdateOffer::announcement(*offer_), false, [this, alive](bool install) {
                    if (alive.lock() && install) startUserUpdate();
                });
            }
        } else if (ui_.notice) {
            ui_.notice("모브라가 최신 판입니다", "");
        }
    });
}

// A failed read keeps the offer already known, while a successful read that found none clears it.
// The failures_ tracker decides which outcomes give a log line.
void DesktopUpdates::checked(std::expected<std::optional<DesktopUpdateOffer::Offer>, DesktopUpdateError> result,
                             FeedRead read)
{
    if (!result) {
        if (auto line = failures_.failed(result.error())) log(*line);
        return;
    }
    if (auto line = failures_.succeeded()) log(*line);
    offer_ = *result;
    if (offer_) announceUpdate(*offer_, read);
}

void DesktopUpdates::announceUpdate(const DesktopUpdateOffer::Offer& offer, FeedRead read)
{
    using Step = DesktopUpdateOffer::AnnounceStep;
    const auto stored = defaults_.value(announcedKey);
    // The build is stored as text. A value that is missing, not a string or not a valid build
    // counts as nothing announced yet.
    const auto announced =
        stored && stored->is_string() ? DesktopUpdatePolicy::build(stored->get<std::string>()) : std::nullopt;
    const Step step = DesktopUpdateOffer::announceStep(offer, announced, updater_->policy().currentBuild, read);
    const auto record = [&] { defaults_.set(announcedKey, std::to_string(offer.build)); };
    // With no sheetAttached callback, no sheet is assumed to be up.
    const bool sheetFree = !(ui_.sheetAttached && ui_.sheetAttached()) && !recording();
    std::weak_ptr<bool> alive = alive_;
    const auto done = [this, alive](bool install) {
        if (alive.lock() && install) startUserUpdate();
    };
    switch (step) {
    case Step::nothing: return;
    case Step::record: record(); return;
    case Step::sheet:
        // Skipped (nothing recorded) while the window is hidden, another sheet is up or the microphone is in use.
        if (!sheetFree || !ui_.windowVisible || !ui_.windowVisible() || !ui_.announce) return;
        // Recorded before the sheet opens, so the build counts as announced whatever the person
        // answers. The skipped case above records nothing, which leaves windowBecameKey() free to
        // try again.
        record();
        ui_.announce(DesktopUpdateOffer::announcement(offer), false, done);
        return;
    case Step::required:
        // Unlike an ordinary offer, this one does not need a visible window: it brings the window
        // up itself.
        if (!sheetFree || !ui_.announce) return;
        record();
        if (ui_.showWindow) ui_.showWindow();
        ui_.announce(DesktopUpdateOffer::requiredAnnouncement(offer), true, done);
        return;
    }
}

// An empty string means there is nothing to offer. A running install takes precedence over the
// offer's own title.
std::string DesktopUpdates::offerTitle() const
{
    if (!updater_) return {};
    if (installing_) return "새 판을 받아 설치하는 중…";
    return DesktopUpdateOffer::title(offer_, updater_->policy().currentBuild).value_or("");
}

bool DesktopUpdates::offerEnabled() const
{
    return updater_ && !installing_ && !busy_ && started_
        && DesktopUpdateOffer::title(offer_, updater_->policy().currentBuild).has_value();
}

void DesktopUpdates::startUserUpdate()
{
    if (!updater_ || !started_) return;
    if (recording()) {
        const auto refusal = DesktopUpdateOffer::start(true);
        if (ui_.notice) ui_.notice(refusal.title, refusal.detail);
        return;
    }
    // Tested before busy_, because install() sets both flags. Otherwise a second request during an
    // install would set installAsked_, and the next feed read would start another install.
    if (installing_ || flow_.preparing()) return;
    // A read under way (the periodic one, say) finishes first; the person's
    // request waits for it instead of being lost.
    if (busy_) {
        installAsked_ = true;
        return;
    }
    install();
}

// Gives a sheet that was skipped earlier another chance, using the stored offer without reading
// the feed. It passes the hourly kind, as the person did not ask for a check.
void DesktopUpdates::windowBecameKey()
{
    if (updater_ && started_ && offer_ && !busy_ && !flow_.preparing()) announceUpdate(*offer_, FeedRead::hourly);
}

// Reads the feed and prepares the update in one background job, with busy_ set throughout, so no
// other read can change what was found between the two steps.
void DesktopUpdates::install()
{
    busy_ = true;
    installing_ = true;
    auto updater = updater_;
    struct Result {
        std::optional<DesktopUpdateError> error;
        std::optional<std::uint64_t> prepared;
        std::optional<DesktopUpdateOffer::Offer> offer;
    };
    auto result = std::make_shared<Result>();
    std::weak_ptr<bool> alive = alive_;
    // A fresh read first: the update installed is the newest the feed names now.
    system_.background(
        [updater, result] {
            auto found = updater->check();
            if (!found) {
                result->error = found.error();
                return;
            }
            result->offer = *found;
            // No error and no offer together mean that the app is up to date, which the completion
            // below reports.
            if (!result->offer) return;
            auto prepared = updater->prepare();
            if (prepared) result->prepared = *prepared;
            else result->error = prepared.error();
        },
        [this, alive, result] {
            if (!alive.lock()) return;
            busy_ = false;
            installing_ = false;
            // After any error the earlier offer stays, so the person can ask again.
            if (!result->error) offer_ = result->offer;
            if (!result->error && !result->offer) {
                if (ui_.notice) ui_.notice("모브라가 최신 판입니다", "");
                return;
            }
            if (!result->prepared) {
                log("update not prepared: " + (result->error ? result->error->detail : std::string("nothing found")));
                if (ui_.notice) ui_.notice("업데이트를 설치하지 못했습니다", "잠시 뒤에 다시 시도해 주세요.");
                return;
            }
            preparedBuild_ = result->prepared;
            // Install and start again: the quit that the installation needs.
            installQuit_ = true;
            quit(Origin::person);
            // The quit was refused at once, so the mark is taken back; otherwise a later ordinary
            // quit would start the app again in front. preparedBuild_ stays, and the update still
            // installs at that later quit.
            if (!flow_.preparing() && !ended_) installQuit_ = false;
        });
}

void DesktopUpdates::quit(Origin origin)
{
    if (ended_) return;
    // Set before shouldTerminate(), since end() reads it. While a quit is being prepared, only a
    // system quit may replace the origin: person then system gives system, and system then person
    // stays system.
    if (!flow_.preparing()) origin_ = origin;
    else if (origin == Origin::system) origin_ = origin;
    switch (flow_.shouldTerminate(origin, system_.nowMs())) {
    case DesktopQuitFlow::Reply::terminateNow: end(); break;
    case DesktopQuitFlow::Reply::terminateCancel: break;
    // The answer comes later through replyToPendingQuit().
    case DesktopQuitFlow::Reply::terminateLater: break;
    }
}

void DesktopUpdates::replyToPendingQuit(bool quit)
{
    if (quit) {
        end();
    } else {
        // A refused quit must leave no relaunch wish behind for the next one. The prepared build
        // is kept.
        installQuit_ = false;
        relaunch_ = false;
    }
}

// Runs once, whichever path gets here first. The helper is started before ui_.exit(), and the app
// exits even if the helper could not start.
void DesktopUpdates::end()
{
    if (ended_) return;
    ended_ = true;
    flow_.willTerminate();
    if (handOver.handedOver) handOver.handedOver();
    // The prepared update installs now: the helper waits for this process to end.
    // (A read still under way leaves the staged update alone; a new one may be in the making.)
    if (updater_ && preparedBuild_ && !installing_) {
        // The person's own install brings the new build back in front of
        // them; a relaunch they did not ask for stays in the background.
        const bool asked = installQuit_ && origin_ != Origin::system;
        helper_ = updater_->installAtQuit(system_.pid, asked || relaunch_,
                                          system_.environment ? system_.environment() : environ, asked);
        log(helper_ ? "update " + std::to_string(*preparedBuild_) + " installs after the app ends"
                    : std::string("the install helper could not start; the update is not installed"));
    }
    if (ui_.exit) ui_.exit();
}

// DesktopQuitFlow::Host

bool DesktopUpdates::background() const { return ui_.background && ui_.background(); }
void DesktopUpdates::showWindow()
{
    if (ui_.showWindow) ui_.showWindow();
}
void DesktopUpdates::stopIdentityTimer()
{
    if (handOver.stopIdentityTimer) handOver.stopIdentityTimer();
}
void DesktopUpdates::stopOnboarding()
{
    if (handOver.stopOnboarding) handOver.stopOnboarding();
}

void DesktopUpdates::startPollTimer()
{
    polling_ = true;
    std::weak_ptr<bool> alive = alive_;
    // The timer fires once, so each turn has to set the next.
    poll_ = system_.schedule(std::chrono::milliseconds(DesktopQuitFlow::pollIntervalMs), [this, alive] {
        if (!alive.lock()) return;
        poll_ = nullptr;
        if (!polling_) return;
        // Set again before tick(), which may call stopPollTimer(). In the other order, the new
        // timer would undo that stop.
        startPollTimer();
        flow_.tick(system_.nowMs());
    });
}

void DesktopUpdates::stopPollTimer()
{
    polling_ = false;
    if (auto cancel = std::exchange(poll_, nullptr)) cancel();
}

bool DesktopUpdates::recording() const { return ui_.recording && ui_.recording(); }
// With no callback the answer is yes, while recording() and confirm() answer no without theirs.
bool DesktopUpdates::mayShowInterface() const { return !ui_.mayShowInterface || ui_.mayShowInterface(); }
bool DesktopUpdates::confirm(std::string_view message, std::string_view detail)
{
    return ui_.confirm && ui_.confirm(message, detail);
}

bool DesktopUpdates::updateQuitWanted() const
{
    // Without a coordinator that is enabled there is no receiver to stop, so the answer is no;
    // end() still installs the prepared build.
    return updater_ && preparedBuild_ && coordinator_ && coordinator_->enabled();
}

bool DesktopUpdates::regularActivation() const { return ui_.regularActivation && ui_.regularActivation(); }
std::optional<bool> DesktopUpdates::paused() const { return handOver.paused ? handOver.paused() : std::nullopt; }

// None means that the stop could not begin; otherwise the answer tells whether a receiver was
// running. The three lists are kept in the stop fields for waitForUpdateStop().
std::optional<bool> DesktopUpdates::beginUpdateTermination()
{
    if (!coordinator_ || !coordinator_->beginUpdateTermination()) return std::nullopt;
    // Once the coordinator has begun, each early return has to cancel it again.
    const auto refuse = [this] {
        coordinator_->cancelUpdateTermination(false);
        return std::nullopt;
    };
    auto applications = coordinator_->updateTerminationApplications();
    if (!applications) return refuse();
    auto processes = coordinator_->updateTerminationProcesses();
    if (!processes) return refuse();
    auto executables = coordinator_->updateTerminationExecutables();
    if (!executables) return refuse();
    int running = 0;
    // Counted before the list is moved away below. Of three applications with one terminated,
    // running is 2.
    for (const auto& application : *applications)
        if (!application.terminated()) ++running;
    stopApplications_ = std::move(*applications);
    stopProcesses_ = std::move(*processes);
    stopExecutables_ = std::move(*executables);
    return DesktopUpdateGateStart::receiverWasRunning(coordinator_->updatePlan(), running);
}

bool DesktopUpdates::waitForUpdateStop(std::function<void(bool stopped)> done)
{
    if (!coordinator_) return false;
    auto begin = DesktopUpdateQuitWait::Begin::over(*coordinator_);
    // Moves out what beginUpdateTermination() stored, so each wait needs its own begin before it.
    begin.applications = std::move(stopApplications_);
    begin.processes = std::move(stopProcesses_);
    begin.expectedExecutables = std::move(stopExecutables_);
    begin.completion = std::move(done);
    return wait_.begin(std::move(begin));
}

void DesktopUpdates::cancelUpdateTermination(bool recoverStoppedReceiver)
{
    if (coordinator_) coordinator_->cancelUpdateTermination(recoverStoppedReceiver);
}

bool DesktopUpdates::confirmUpdateQuit(DesktopQuitFlow::UpdateFailure failure, bool interactive)
{
    // A failure at the start never reached the wait, so lastOutcome() could only describe an
    // earlier attempt and is not used.
    const DesktopUpdateQuitOutcome outcome = failure == DesktopQuitFlow::UpdateFailure::start
        ? DesktopUpdateQuitOutcome::failed("start")
        : wait_.lastOutcome().value_or(DesktopUpdateQuitOutcome::failed("processes"));
    const auto decision = DesktopUpdateQuitNotice::decide(outcome, interactive);
    if (!decision.ask) return true;
    // With no callback to ask, the answer is no and the app does not quit over the failure.
    return ui_.askQuitAnyway && ui_.askQuitAnyway(decision.title, decision.detail);
}

bool DesktopUpdates::shouldRelaunch(bool systemQuit, bool receiverWasRunning, std::optional<bool> paused) const
{
    return DesktopUpdateRelaunch::shouldRelaunch(true, systemQuit, receiverWasRunning, paused);
}

// Starts no process. end() passes relaunch_ to installAtQuit(), which asks for a background start
// unless the person requested the install.
void DesktopUpdates::spawnRelaunch(std::uint64_t)
{
    // The install helper starts the new build once it is in place.
    relaunch_ = true;
}

bool DesktopUpdates::bridgeExists() const { return handOver.bridgeExists && handOver.bridgeExists(); }

std::unique_ptr<DesktopQuitFlow::HandOver> DesktopUpdates::beginHandOver()
{
    // Null tells the quit flow that there is no hand-over to wait for.
    return handOver.begin ? handOver.begin() : nullptr;
}

void DesktopUpdates::finishHandOver(DesktopQuitFlow::HandOver& attempt)
{
    if (handOver.finish) handOver.finish(attempt);
}

void DesktopUpdates::discardUpdateRecovery()
{
    if (coordinator_) coordinator_->discardUpdateRecovery();
}

void DesktopUpdates::stopBridge()
{
    if (handOver.stopBridge) handOver.stopBridge();
}
