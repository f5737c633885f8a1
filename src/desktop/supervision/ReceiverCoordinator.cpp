/*
 * Keeps one receiver app followed and decides when to open it, when to leave it stopped and when
 * to try again. Requests pass through `open`, which checks for an update stop and for a receiver
 * that has already ended, and then hands over to the launch role. That role reports back through
 * `follow`, `reached`, `settle` and `fail`. When the followed process ends, its receipts decide
 * between staying stopped and a delayed reopening, which comes back to `open`. Callbacks given to
 * the system test that this object still exists before they touch it.
 */
#include "desktop/supervision/ReceiverCoordinator.h"

#include <unistd.h>

#include <utility>

// The finder's context is built from the members, not from the parameters, which are empty after
// the move. Members are initialised in the order of their declaration, so `configuration_` and
// `system_` must be declared before `finder_`.
ReceiverCoordinator::ReceiverCoordinator(Configuration configuration, System system)
    : configuration_(std::move(configuration)), system_(std::move(system)), finder_(ReceiverProcessFinder::Context::from(configuration_, system_)),
      launch_(configuration_, system_, finder_, *this), strays_(finder_, system_),
      updateStop_(configuration_, system_, finder_, *this)
{
    // A check supplied by the caller is kept; the default is built only when there is none.
    if (!system_.verifyOwner) {
        // It runs on a worker that may outlive this object: it keeps its own copy.
        auto owner = std::make_shared<const ReceiverConsentOwner>(ReceiverConsentOwner(
            {.enabled = configuration_.enabled,
             .desktopBundlePath = configuration_.bundlePath,
             .desktopIdentifier = configuration_.desktopIdentifier,
             .embeddedReceiverPath = finder_.embeddedPath(),
             .receiverIdentifier = configuration_.identifier,
             .records = {}},
            finder_.privateFiles()));
        system_.verifyOwner = [owner](std::int32_t pid) { return owner->verifyBootstrapOwner(pid); };
    }
    strays_.couldNotEnd = [this](Blocker blocker) { blocker_ = std::move(blocker); };
    // The opening that waited for strays is made up for here, with the show request that arrived
    // meanwhile. It does not count as the person's own action.
    strays_.ended = [this] { open(launch_.takeHeldShow(), false); };
}

ReceiverCoordinator::~ReceiverCoordinator()
{
    *alive_ = false;
    // Calling an empty std::function throws, so each one is tested first.
    for (auto* cancel : {&reopenTimer_, &terminationWatch_}) {
        if (*cancel) (*cancel)();
    }
}

// `observeTermination` leaves `tracked_` in place, so this can still give the pid of a receiver
// that has ended.
std::optional<std::int32_t> ReceiverCoordinator::trackedPID() const
{
    if (!tracked_) return std::nullopt;
    return tracked_->pid();
}

void ReceiverCoordinator::openAtLaunch()
{
    // When `endAtLaunch` returns true, nothing is opened here; the `ended` hook set in the
    // constructor is then the way to `open`.
    if (!strays_.endAtLaunch(enabled() && !updateStop_.underWay())) open(false, false);
}

void ReceiverCoordinator::open(bool show, bool userInitiated)
{
    if (!enabled() || updateStop_.underWay()) return;
    // The receiver may have ended before its watch was delivered. Handling that first lets
    // `canOpen` judge by the receipts and not by a process that is gone.
    if (tracked_ && tracked_->terminated()) observeTermination(tracked_->pid());
    if (!lifecycle_.canOpen(userInitiated)) {
        setMode(Mode::stopped);
        return;
    }
    // A start or a wait is already under way, so a second launch is not begun; only the wish to
    // show the window is passed on.
    if (launch_.starting() || strays_.waiting()) {
        launch_.holdShow(show);
        return;
    }
    lastError_.reset();
    launch_.open(show, userInitiated);
}

void ReceiverCoordinator::openConnectionWizard()
{
    // Tested here as well as in `open`, so that no wizard request is left behind during an update
    // stop.
    if (updateStop_.underWay()) return;
    launch_.askWizard();
    open(true, true);
}

bool ReceiverCoordinator::openConnectionList(ReceiverConnectionWizard::Host host)
{
    if (updateStop_.underWay() || !finder_.installedHelper()) return false;
    // `reveal` reports nothing back here, so true means that the request was passed on, not that
    // the list is visible.
    launch_.reveal(host, std::nullopt);
    return true;
}

bool ReceiverCoordinator::requestNotificationBanner()
{
    if (updateStop_.underWay() || !finder_.installedHelper()) return false;
    launch_.reveal(std::nullopt, std::string("notifications"));
    return true;
}

bool ReceiverCoordinator::beginUpdateTermination()
{
    if (!updateStop_.begin()) return false;
    // Pages are forgotten only after the stop has begun; a refused stop leaves them waiting.
    launch_.forgetPages();
    return true;
}

bool ReceiverCoordinator::terminateStrayReceiver(std::int32_t pid)
{
    if (!updateStop_.underWay()) return false;
    const auto& attempt = updateStop_.attempt();
    return strays_.endDuringUpdate(pid, attempt ? std::optional<std::int32_t>(attempt->receiverPID) : std::nullopt);
}

void ReceiverCoordinator::setMode(Mode mode)
{
    lastMode_ = mode;
    if (didChange) didChange();
}

// Unlike `setMode` this drops the blocker and tells no one; a caller that wants listeners informed
// calls `changed` afterwards.
void ReceiverCoordinator::settle(Mode mode)
{
    blocker_.reset();
    lastMode_ = mode;
}

void ReceiverCoordinator::changed()
{
    if (didChange) didChange();
}

void ReceiverCoordinator::fail(Blocker blocker)
{
    lastError_ = std::string(failureText);
    // Stored before `setMode`, because that calls `didChange` at once and a listener should find
    // the error and the blocker already there.
    blocker_ = std::move(blocker);
    setMode(Mode::blocked);
    // Set only by the reopening timer, so a failed automatic attempt plans the next one, while a
    // failed open by the person does not start a series.
    if (reopenPending_ && !launch_.starting()) {
        reopenPending_ = false;
        scheduleReopen(reopenRetry_.next(std::nullopt));
    }
}

void ReceiverCoordinator::follow(const Application& application)
{
    track(application);
    reopenPending_ = false;
}

void ReceiverCoordinator::reached(const Application& application)
{
    // A receiver already followed under this pid keeps its watch and launch time.
    if (!tracked_ || tracked_->pid() != application.pid()) track(application);
}

// A receiver that is both owned and tracked appears twice, the owned entry first.
std::vector<ReceiverCoordinator::Application> ReceiverCoordinator::followed() const
{
    std::vector<Application> result;
    if (launch_.owned()) result.push_back(*launch_.owned());
    if (tracked_) result.push_back(*tracked_);
    return result;
}

// The end watch: the followed receiver's pidfd turns readable when it ends.
void ReceiverCoordinator::track(const Application& application)
{
    tracked_ = application;
    lifecycle_.observed(application.pid());
    if (terminationWatch_) terminationWatch_();
    terminationWatch_ = nullptr;
    // Tells watches apart: if watch 4 is replaced by 5, a late callback of 4 sees 5 and does
    // nothing.
    const auto generation = ++watchGeneration_;
    const std::int32_t pid = application.pid();
    // Without a handle there is nothing to watch. `terminated` is then true, so the next `open`
    // treats this receiver as ended.
    if (!application.handle) return;
    std::weak_ptr<bool> alive = alive_;
    terminationWatch_ = system_.watchReadable(application.handle->fd(), [this, alive, generation, pid] {
        if (alive.expired() || generation != watchGeneration_) return;
        // Readable once: the pidfd stays readable, so the watch ends here.
        if (terminationWatch_) terminationWatch_();
        terminationWatch_ = nullptr;
        observeTermination(pid);
    });
}

void ReceiverCoordinator::observeTermination(std::int32_t pid)
{
    if (!tracked_ || tracked_->pid() != pid) return;
    const auto files = finder_.privateFiles();
    const auto now = system_.nowMs();
    const auto takeReceipt = [&](std::string_view name, bool (*matches)(std::string_view, std::int32_t, std::int64_t)) {
        const auto data = files.privateData(name);
        // Gives up both on a failed read and on an absent receipt.
        if (!data || !*data) return false;
        ::unlink((finder_.stateRoot() + "/" + std::string(name)).c_str());
        // The receipt is already unlinked when it is compared, so one that names another process
        // is used up as well and cannot affect a later end.
        return matches(**data, pid, now);
    };
    // Both receipts are taken before either is acted on; otherwise the early return for a person's
    // stop would leave the other behind.
    const bool lockLost = takeReceipt(ReceiverLockLossReceipt::name, ReceiverLockLossReceipt::matches);
    const bool personStop = takeReceipt(ReceiverPersonStopReceipt::name, ReceiverPersonStopReceipt::matches);
    // A person's stop outranks a lost lock and cancels a planned reopening. During an update stop
    // it is passed over and the ordinary path below decides.
    if (personStop && !updateStop_.underWay()) {
        lifecycle_.terminated(pid);
        if (reopenTimer_) reopenTimer_();
        reopenTimer_ = nullptr;
        reopenPending_ = false;
        setMode(Mode::stopped);
        return;
    }
    if (!lifecycle_.ended(pid)) return;
    // How long the receiver ran, for the retry delay: launched at 100 s and ended at 160 s gives
    // 60 s. One started elsewhere is aged by the finder from its start time; with neither known,
    // no value is passed.
    std::optional<std::chrono::duration<double>> ranFor;
    if (tracked_->launchedAt) ranFor = std::chrono::duration<double>(system_.bootSeconds() - *tracked_->launchedAt);
    else if (tracked_->process.startTicks != 0) ranFor = finder_.age(*tracked_);
    setMode(lockLost ? Mode::lockLost : Mode::reopening);
    scheduleReopen(reopenRetry_.next(ranFor));
}

void ReceiverCoordinator::scheduleReopen(std::chrono::seconds delay)
{
    // One timer at a time: a new plan replaces the earlier one.
    if (reopenTimer_) reopenTimer_();
    std::weak_ptr<bool> alive = alive_;
    reopenTimer_ = system_.schedule(std::chrono::duration_cast<Milliseconds>(delay), [this, alive] {
        if (alive.expired()) return;
        reopenTimer_ = nullptr;
        // Asked again now, as an update or a stop may have come during the delay. Returning here
        // plans no further attempt.
        if (updateStop_.underWay() || updateStop_.recoveryPending() || !lifecycle_.canOpen(false)) return;
        // Set before `open`, so that a `fail` raised during that call already sees an automatic
        // attempt and plans the next.
        reopenPending_ = true;
        open(false, false);
    });
}
