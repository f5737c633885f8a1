/*
 * Turns a request to open the receiver into one of three outcomes: a new process, the adoption of
 * one already running, or a recorded blocker. An open first checks the embedded bundle, then takes
 * the short way if its own child still runs. Otherwise it gathers the service lock, the account
 * endpoint and the running receivers, and lets the policy choose. Pages are shown by starting the
 * executable again with a URL. Requests that arrive too early leave their wish in pendingShow_ and
 * pendingWizard_, which a later launch or reveal uses up.
 */
#include "desktop/supervision/ReceiverCoordinatorParts.h"

#include "desktop/supervision/DesktopUpdateStrayReceiver.h"
#include "platform/Bundle.h"

#include <algorithm>
#include <map>

using namespace ReceiverCoordinatorProcesses;

// Fills the blocker before the first test, so a false return from any of them already carries its
// reason. The blocker is therefore set on success too and means something only when the result is
// false. The bundle must have the configured identifier and its service endpoint must equal the
// configured one; an endpoint that cannot be read counts as a mismatch.
bool ReceiverCoordinator::checkEmbedded(Blocker& blocker) const
{
    blocker = Blocker{Reason::invalidBundle, std::nullopt, embeddedPath()};
    const auto bundle = Bundle::open(embeddedPath());
    if (!bundle || bundle->identifier() != configuration_.identifier) return false;
    const auto endpoint = ReceiverPrivateFiles::serviceEndpoint(embeddedPath());
    return endpoint && *endpoint == configuration_.endpoint;
}

void ReceiverCoordinator::open(bool show, bool userInitiated)
{
    if (!enabled() || updateTermination_) return;
    // The tracked receiver may have ended without its end being handled yet. Handling it here lets
    // the lifecycle question below be asked with that end already counted.
    if (tracked_ && tracked_->terminated()) observeTermination(tracked_->pid());
    if (!lifecycle_.canOpen(userInitiated)) {
        setMode(Mode::stopped);
        return;
    }
    // While a launch runs or strays are being waited for, only the wish to show is kept; repeated
    // requests merge, and one with show set is not undone by a later one without it.
    // pollStrayExits passes the flag on when the wait is over.
    if (starting_ || strayTimer_) {
        pendingShow_ = pendingShow_ || show;
        return;
    }
    lastError_.reset();
    Blocker blocker;
    if (!checkEmbedded(blocker)) return fail(blocker);
    // A child started by this object needs no survey and no policy. Blocker and mode are set
    // before reveal, so that whatever a failed reveal reports is not overwritten afterwards.
    if (owned_ && !owned_->terminated()) {
        blocker_.reset();
        lastMode_ = Mode::owned;
        if (show) reveal(std::nullopt, std::nullopt);
        if (didChange) didChange();
        return;
    }
    decideAndAct(show, userInitiated);
}

void ReceiverCoordinator::decideAndAct(bool show, bool userInitiated)
{
    const auto files = privateFiles();
    const auto accountEndpoint = files.accountEndpoint();
    // The result has two layers: an empty outer value means the lock could not be read, which
    // blocks the open, while an empty inner value means that no live process holds it.
    const auto lock = files.liveLockPID();
    if (!accountEndpoint || !lock) return fail({Reason::unreadableState, std::nullopt, stateRoot_});
    std::optional<std::int32_t> lockParent;
    // The lock is held by the service, which runs as a child of the receiver, so the holder's
    // parent is the receiver to look for.
    if (*lock) lockParent = processParent(**lock);
    const auto found = paths();
    if (!found) return fail({Reason::invalidBundle, std::nullopt, embeddedPath()});
    auto running = survey(*found, *lock, lockParent);
    if (!running) return fail(running.error());
    bool unexplainedLiveLock = false;
    if (*lock) {
        const auto parent = processParent(**lock).value_or(-1);
        // A live lock is explained only if a surveyed receiver is the holder's parent. With holder
        // 500 and parent 400, a remembered receiver with PID 400 explains it. A parent that cannot
        // be read becomes -1, which matches no process, so the lock stays unexplained.
        unexplainedLiveLock = std::none_of(running->remembered.begin(), running->remembered.end(),
                                           [&](const auto& entry) { return entry.second.pid() == parent; });
    }

    const auto decision =
        ReceiverPolicy::decide(configuration_.endpoint, *accountEndpoint, running->candidates, unexplainedLiveLock);
    if (std::holds_alternative<ReceiverDecision::Launch>(decision.value)) return launch(show);
    if (const auto* blocked = std::get_if<ReceiverDecision::Blocked>(&decision.value)) {
        return fail(blockerFor(blocked->reason, *lock, *running));
    }
    const auto& path = std::get<ReceiverDecision::Reuse>(decision.value).path;
    const auto reused = running->remembered.find(path);
    // The policy answers with a path only; the process behind it comes from the survey's map. A
    // path without an entry there is refused, since there would be nothing to follow.
    if (reused == running->remembered.end()) return fail({Reason::several, std::nullopt, path});
    reuse(reused->second, *found, show, userInitiated);
}

// The running receivers as the policy sees them. Only the one whose service
// holds the live lock is a candidate to reuse; without a lock each is one the
// policy cannot judge.
std::expected<ReceiverCoordinator::Survey, ReceiverCoordinator::Blocker> ReceiverCoordinator::survey(
    const Paths& found, std::optional<std::int32_t> lock, std::optional<std::int32_t> lockParent)
{
    Survey result;
    auto receivers = runningReceivers();
    // Receivers that cannot be listed may run: a launch could start a second one.
    if (!receivers) return std::unexpected(Blocker{Reason::processesUnlisted, std::nullopt, "/proc"});
    for (auto& application : *receivers) {
        // A receiver whose bundle was moved aside by an update still reports the old place. Its
        // bundle data is read from the embedded path instead, and the executable comparison is
        // waived, because its path can no longer match.
        const bool retired = application.process.bundlePath == found.retired;
        const std::string bundlePath = retired ? found.embedded : *application.process.bundlePath;
        const auto bundle = Bundle::open(bundlePath);
        const auto bundleExecutable = bundle ? bundle->executablePath() : std::nullopt;
        const auto executable = bundleExecutable ? resolved(*bundleExecutable) : std::nullopt;
        const bool sameExecutable =
            retired || (executable && resolved(application.process.executablePath) == executable);
        // One receiver with a different executable ends the whole survey with a blocker, unless
        // its code is marked as changed. A path that cannot be resolved counts as different.
        if (!sameExecutable && !application.process.codeChanged) {
            return std::unexpected(
                Blocker{Reason::foreignExecutable, application.pid(), application.process.executablePath});
        }
        const auto& arguments = application.process.arguments;
        // Receivers started with a state directory of their own or as a preview are left out of
        // the decision. This needs readable arguments; without them the receiver stays in and is
        // marked as unknown in its candidate.
        if (arguments && (mentions(*arguments, "--state-directory") || mentions(*arguments, "--preview"))) continue;
        if (lock) {
            // With a lock, at most one process passes, as PIDs are unique. If the holder's parent
            // is unknown none does, and the empty map then makes decideAndAct report the lock as
            // unexplained.
            if (!lockParent || *lockParent != application.pid()) continue;
            const auto endpoint = ReceiverPrivateFiles::serviceEndpoint(bundlePath);
            result.candidates.push_back({*application.process.bundlePath,
                                         endpoint ? std::optional<std::string>(*endpoint) : std::nullopt, false,
                                         arguments.has_value()});
            result.remembered.emplace(*application.process.bundlePath, std::move(application));
        } else {
            result.candidates.push_back({*application.process.bundlePath, std::nullopt, false, false});
            // Notes which process could not be judged, because the policy's answer carries only a
            // reason. blockerFor picks this note up when the reason is argumentsUnknown.
            if (!blocker_ || blocker_->pid != application.pid()) {
                blocker_ = Blocker{Reason::argumentsUnknown, application.pid(), application.process.executablePath};
            }
        }
    }
    return result;
}

// The blocker a refusal of the policy shows, naming the process behind it when there is one.
ReceiverCoordinator::Blocker ReceiverCoordinator::blockerFor(ReceiverDecision::Reason reason,
                                                             std::optional<std::int32_t> lock,
                                                             const Survey& running) const
{
    Blocker blocker{Reason::several, std::nullopt, {}};
    switch (reason) {
    case ReceiverDecision::Reason::unexplainedLiveLock:
        // Dereferencing the lock relies on the policy giving this reason only when it was passed
        // the unexplained flag, which decideAndAct raises only with a lock PID at hand.
        blocker = {Reason::unexplainedLiveLock, processParent(*lock), {}};
        if (blocker.pid) {
            if (const auto holder = RunningApplications::read(*blocker.pid, false)) blocker.executable = holder->executablePath;
        }
        break;
    case ReceiverDecision::Reason::accountEndpoint: blocker = {Reason::accountEndpoint, std::nullopt, stateRoot_}; break;
    case ReceiverDecision::Reason::argumentsUnknown:
        blocker = blocker_ && blocker_->reason == Reason::argumentsUnknown ? *blocker_
                                                                           : Blocker{Reason::argumentsUnknown, {}, {}};
        break;
    case ReceiverDecision::Reason::otherEndpoint:
    case ReceiverDecision::Reason::several:
        blocker.reason = reason == ReceiverDecision::Reason::several ? Reason::several : Reason::otherEndpoint;
        // The map is ordered by bundle path, so with several entries the one whose path sorts
        // first is named.
        if (!running.remembered.empty()) {
            blocker.pid = running.remembered.begin()->second.pid();
            blocker.executable = running.remembered.begin()->second.process.executablePath;
        }
        break;
    }
    return blocker;
}

// Follows the running receiver, unless it runs outdated code: that one is
// ended and the open tried again once it had time to go.
void ReceiverCoordinator::reuse(const Application& application, const Paths& found, bool show, bool userInitiated)
{
    // The limit keeps a receiver that still looks outdated after being replaced from being killed
    // over and over. Once it is reached, the outdated receiver is followed like any other. The
    // count rises before the kill, so a failed attempt uses one up as well.
    if (staleReplacements_ < DesktopUpdateStrayReceiver::staleReplaceLimit && stale(application, found)) {
        ++staleReplacements_;
        if (!application.handle->kill()) {
            // Another user's process, say: say which, and try again on the next open.
            fail({Reason::couldNotEnd, application.pid(), application.process.executablePath});
            return;
        }
        setMode(Mode::replacing);
        if (replaceTimer_) replaceTimer_();
        std::weak_ptr<bool> alive = alive_;
        // The new open does not reuse this decision: it starts from the top and surveys again
        // after the grace period. An earlier timer is cancelled first so that only one retry is
        // pending, and the weak pointer is tested before any member is touched, as the coordinator
        // may be gone by then.
        replaceTimer_ = system_.schedule(
            std::chrono::duration_cast<Milliseconds>(DesktopUpdateLaunchStrayWait::forceGrace),
            [this, alive, show, userInitiated] {
                if (alive.expired()) return;
                replaceTimer_ = nullptr;
                open(show, userInitiated);
            });
        return;
    }
    track(application);
    reopenPending_ = false;
    blocker_.reset();
    lastMode_ = Mode::reused;
    if (show) reveal(std::nullopt, std::nullopt);
    if (didChange) didChange();
}

// An empty list is returned together with a filled failure, so callers must test failure and not
// the list. The blocker shows the value of CODEX_HOME, or an empty text when it is not set.
std::vector<std::string> ReceiverCoordinator::launchEnvironment(std::optional<Blocker>& failure) const
{
    const auto& parent = system_.environment;
    std::optional<std::string> isolated;
    if (const auto fixed = parent.find("CFFIXED_USER_HOME"); fixed != parent.end()) isolated = fixed->second;
    const auto overrides = ReceiverLaunchEnvironment::overrides(parent, isolated, system_.systemUserHome);
    if (!overrides) {
        const auto codex = parent.find("CODEX_HOME");
        failure = Blocker{Reason::invalidEnvironment, std::nullopt, codex != parent.end() ? codex->second : ""};
        return {};
    }
    return ReceiverLaunchEnvironment::merged(parent, *overrides);
}

void ReceiverCoordinator::launch(bool show)
{
    std::optional<Blocker> failure;
    const auto environment = launchEnvironment(failure);
    if (failure) return fail(*failure);
    starting_ = true;
    pendingShow_ = show;
    // A page asked for at launch goes with the launch itself: a second start
    // right behind it could take the single-instance lock first.
    std::vector<std::string> arguments;
    const bool showNow = pendingShow_ && !updateTermination_;
    if (showNow) {
        arguments.push_back(receiverScheme() + "://" + (pendingWizard_ ? "onboarding" : "open"));
        pendingWizard_ = false;
    }
    const auto pid = system_.launch(embeddedPath(), arguments, environment);
    starting_ = false;
    if (!pid) return fail({Reason::launchFailed, std::nullopt, embeddedPath()});
    // The child may already have ended, in which case nothing can be read. The launch still goes
    // on with the bare PID and no handle; the bundle check below applies only to a process that
    // was read.
    auto process = RunningApplications::read(*pid);
    std::shared_ptr<const RunningApplications::Handle> handle;
    if (process) {
        if (auto pinned = RunningApplications::Handle::open(*process)) {
            handle = std::make_shared<RunningApplications::Handle>(std::move(*pinned));
        }
    }
    const auto found = paths();
    if (process && (!found || !process->bundlePath || *process->bundlePath != found->embedded)) {
        return fail({Reason::launchFailed, *pid, process->executablePath});
    }
    Application application;
    if (process) application.process = std::move(*process);
    application.process.pid = *pid;
    application.handle = std::move(handle);
    application.launchedAt = system_.bootSeconds();
    // Remembering the child as owned is what lets later opens skip the survey while it runs.
    owned_ = application;
    blocker_.reset();
    lastMode_ = Mode::started;
    track(application);
    reopenPending_ = false;
    pendingShow_ = false;
    if (didChange) didChange();
    // A child that ended at once is handled last, after tracking, mode and notification are
    // complete, so that its end meets a finished state.
    if (application.terminated()) observeTermination(*pid);
}

// A page wins over a host, and a host over the wizard flag. The flag is cleared in all three
// cases, even when another page was shown.
void ReceiverCoordinator::reveal(const std::optional<ReceiverConnectionWizard::Host>& host,
                                 const std::optional<std::string>& page)
{
    if (updateTermination_) return;
    std::string url;
    if (page) url = receiverScheme() + "://" + *page;
    else if (host) url = ReceiverConnectionWizard::connectionListURL(*host, receiverScheme());
    else url = receiverScheme() + "://" + (pendingWizard_ ? "onboarding" : "open");
    pendingWizard_ = false;
    std::optional<Blocker> failure;
    const auto environment = launchEnvironment(failure);
    if (failure) return fail(*failure);
    ++revealing_;
    // The second start hands the URL to the running receiver over its channel and ends.
    const auto pid = system_.launch(embeddedPath(), {url}, environment);
    --revealing_;
    if (!pid) return fail({Reason::revealFailed, std::nullopt, url});
    // The process just started is only a messenger, so its PID is not followed. The receiver that
    // is actually running is looked up and tracked if it differs from the current one.
    if (auto helper = installedHelper()) {
        if (!tracked_ || tracked_->pid() != helper->pid()) track(*helper);
    }
}

// The flag is set before the open because either launch or reveal may consume it. It also survives
// an open that has to wait for strays.
void ReceiverCoordinator::openConnectionWizard()
{
    if (updateTermination_) return;
    pendingWizard_ = true;
    open(true, true);
}

// Starts nothing when no receiver is running. True means that the page was asked for; a reveal
// that fails is reported through the blocker, not through this result.
bool ReceiverCoordinator::openConnectionList(ReceiverConnectionWizard::Host host)
{
    if (updateTermination_ || !installedHelper()) return false;
    reveal(host, std::nullopt);
    return true;
}

bool ReceiverCoordinator::requestNotificationBanner()
{
    if (updateTermination_ || !installedHelper()) return false;
    reveal(std::nullopt, std::string("notifications"));
    return true;
}
