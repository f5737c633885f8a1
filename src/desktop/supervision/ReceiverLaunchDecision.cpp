/*
 * Decides what opening the receiver means at this moment: keep the one launched here, follow
 * another that runs, replace an outdated one, launch a new one or report a blocker. open checks
 * the embedded bundle, then decideAndAct gathers the lock, the account endpoint and the running
 * receivers and puts them to ReceiverPolicy, whose answer leads to launch, reuse or blockerFor.
 * Results go out through host_. owned_, the pending page flags and staleReplacements_ carry over
 * from one call to the next.
 */
#include "desktop/supervision/ReceiverLaunchDecision.h"

#include "desktop/supervision/DesktopUpdateStrayReceiver.h"
#include "platform/Bundle.h"

#include <algorithm>
#include <map>
#include <utility>

using Reason = ReceiverCoordination::Blocker::Reason;
using Milliseconds = ReceiverCoordination::Milliseconds;

ReceiverLaunchDecision::ReceiverLaunchDecision(const ReceiverCoordination::Configuration& configuration,
                                               const ReceiverCoordination::System& system,
                                               const ReceiverProcessFinder& finder, Host& host)
    : configuration_(configuration), system_(system), finder_(finder), host_(host)
{
}

ReceiverLaunchDecision::~ReceiverLaunchDecision()
{
    *alive_ = false;
    // Cancels a replacement still waiting, since its callback captures this object.
    if (replaceTimer_) replaceTimer_();
}

std::string ReceiverLaunchDecision::receiverScheme() const
{
    return configuration_.identifier == "com.movra.desktop-receiver.prod" ? "movra-receiver-prod"
                                                                           : "movra-desktop-receiver";
}

void ReceiverLaunchDecision::forgetPages()
{
    pendingShow_ = false;
    pendingWizard_ = false;
}

bool ReceiverLaunchDecision::checkEmbedded(Blocker& blocker) const
{
    // Filled in before the checks, so every false return has its blocker ready. It is set on
    // success too, so callers must go by the result.
    blocker = Blocker{Reason::invalidBundle, std::nullopt, finder_.embeddedPath()};
    const auto bundle = Bundle::open(finder_.embeddedPath());
    if (!bundle || bundle->identifier() != configuration_.identifier) return false;
    const auto endpoint = ReceiverPrivateFiles::serviceEndpoint(finder_.embeddedPath());
    // A bundle with the right identifier but made for another service endpoint is refused as well.
    return endpoint && *endpoint == configuration_.endpoint;
}

void ReceiverLaunchDecision::open(bool show, bool userInitiated)
{
    Blocker blocker;
    if (!checkEmbedded(blocker)) return host_.fail(blocker);
    // A live receiver launched here settles the matter without a survey of locks and processes.
    if (owned_ && !owned_->terminated()) {
        host_.settle(Mode::owned);
        if (show) reveal(std::nullopt, std::nullopt);
        host_.changed();
        return;
    }
    decideAndAct(show, userInitiated);
}

void ReceiverLaunchDecision::decideAndAct(bool show, bool userInitiated)
{
    const auto files = finder_.privateFiles();
    const auto accountEndpoint = files.accountEndpoint();
    const auto lock = files.liveLockPID();
    // A lock state that cannot be read is a failure; a state that reads as no live lock is an
    // ordinary case and goes on.
    if (!accountEndpoint || !lock) return host_.fail({Reason::unreadableState, std::nullopt, finder_.stateRoot()});
    std::optional<std::int32_t> lockParent;
    if (*lock) lockParent = finder_.processParent(**lock);
    const auto found = finder_.paths();
    if (!found) return host_.fail({Reason::invalidBundle, std::nullopt, finder_.embeddedPath()});
    auto running = survey(*found, *lock, lockParent);
    if (!running) return host_.fail(running.error());
    bool unexplainedLiveLock = false;
    if (*lock) {
        // The lock is explained when its holder's parent is a surveyed receiver: a holder 812 with
        // parent 800 needs pid 800 among the remembered. An unreadable parent becomes -1, which
        // matches no process, so the lock then counts as unexplained.
        const auto parent = finder_.processParent(**lock).value_or(-1);
        unexplainedLiveLock = std::none_of(running->remembered.begin(), running->remembered.end(),
                                           [&](const auto& entry) { return entry.second.pid() == parent; });
    }

    const auto decision =
        ReceiverPolicy::decide(configuration_.endpoint, *accountEndpoint, running->candidates, unexplainedLiveLock);
    if (std::holds_alternative<ReceiverDecision::Launch>(decision.value)) return launch(show);
    if (const auto* blocked = std::get_if<ReceiverDecision::Blocked>(&decision.value)) {
        return host_.fail(blockerFor(blocked->reason, *lock, *running));
    }
    const auto& path = std::get<ReceiverDecision::Reuse>(decision.value).path;
    // The policy answers with a bundle path, which is also the key survey used, so the path leads
    // back to the full application and its handle.
    const auto reused = running->remembered.find(path);
    if (reused == running->remembered.end()) return host_.fail({Reason::several, std::nullopt, path});
    reuse(reused->second, *found, show, userInitiated);
}

// The running receivers as the policy sees them. Only the one whose service
// holds the live lock is a candidate to reuse; without a lock each is one the
// policy cannot judge.
std::expected<ReceiverLaunchDecision::Survey, ReceiverLaunchDecision::Blocker> ReceiverLaunchDecision::survey(
    const ReceiverProcessFinder::Paths& found, std::optional<std::int32_t> lock, std::optional<std::int32_t> lockParent)
{
    Survey result;
    auto receivers = finder_.runningReceivers();
    // Receivers that cannot be listed may run: a launch could start a second one.
    if (!receivers) return std::unexpected(Blocker{Reason::processesUnlisted, std::nullopt, "/proc"});
    for (auto& application : *receivers) {
        // A receiver from the tree an update moved aside is checked against the embedded bundle,
        // while its candidate entry keeps the path it really runs from.
        const bool retired = application.process.bundlePath == found.retired;
        const std::string bundlePath = retired ? found.embedded : *application.process.bundlePath;
        const auto bundle = Bundle::open(bundlePath);
        const auto bundleExecutable = bundle ? bundle->executablePath() : std::nullopt;
        const auto executable = bundleExecutable ? ReceiverProcessFinder::resolved(*bundleExecutable) : std::nullopt;
        const bool sameExecutable =
            retired || (executable && ReceiverProcessFinder::resolved(application.process.executablePath) == executable);
        // One receiver running an unexpected executable ends the whole survey with a blocker.
        // codeChanged is the exception, because a file replaced on disk may no longer compare
        // equal.
        if (!sameExecutable && !application.process.codeChanged) {
            return std::unexpected(
                Blocker{Reason::foreignExecutable, application.pid(), application.process.executablePath});
        }
        const auto& arguments = application.process.arguments;
        // Receivers with their own state directory or in preview do not count here. Unreadable
        // arguments do not exclude a receiver; it stays in and is passed on as one with unknown
        // arguments.
        if (arguments && (ReceiverProcessFinder::mentions(*arguments, "--state-directory") || ReceiverProcessFinder::mentions(*arguments, "--preview"))) continue;
        if (lock) {
            // With a live lock, only the parent of the lock holder gets through, so at most one
            // receiver is remembered.
            if (!lockParent || *lockParent != application.pid()) continue;
            const auto endpoint = ReceiverPrivateFiles::serviceEndpoint(bundlePath);
            result.candidates.push_back({*application.process.bundlePath,
                                         endpoint ? std::optional<std::string>(*endpoint) : std::nullopt, false,
                                         arguments.has_value()});
            // The key is copied before the application is moved from, because a pair builds its
            // first member first.
            result.remembered.emplace(*application.process.bundlePath, std::move(application));
        } else {
            result.candidates.push_back({*application.process.bundlePath, std::nullopt, false, false});
            // Noted so that blockerFor can name the process later; a note already held for the
            // same pid is kept.
            if (!host_.noted() || host_.noted()->pid != application.pid()) {
                host_.note(Blocker{Reason::argumentsUnknown, application.pid(), application.process.executablePath});
            }
        }
    }
    return result;
}

// The blocker a refusal of the policy shows, naming the process behind it when there is one.
ReceiverLaunchDecision::Blocker ReceiverLaunchDecision::blockerFor(ReceiverDecision::Reason reason,
                                                             std::optional<std::int32_t> lock,
                                                             const Survey& running) const
{
    Blocker blocker{Reason::several, std::nullopt, {}};
    switch (reason) {
    case ReceiverDecision::Reason::unexplainedLiveLock:
        // The holder is the service, so its parent is shown as the process behind the lock. If
        // that parent cannot be read, the blocker has no pid or executable.
        blocker = {Reason::unexplainedLiveLock, finder_.processParent(*lock), {}};
        if (blocker.pid) {
            if (const auto holder = RunningApplications::read(*blocker.pid, false)) blocker.executable = holder->executablePath;
        }
        break;
    case ReceiverDecision::Reason::accountEndpoint: blocker = {Reason::accountEndpoint, std::nullopt, finder_.stateRoot()}; break;
    case ReceiverDecision::Reason::argumentsUnknown:
        // The note made by survey supplies the pid and path. A note with another reason is not
        // used, and the blocker then names no process.
        blocker = host_.noted() && host_.noted()->reason == Reason::argumentsUnknown ? *host_.noted()
                                                                           : Blocker{Reason::argumentsUnknown, {}, {}};
        break;
    case ReceiverDecision::Reason::otherEndpoint:
    case ReceiverDecision::Reason::several:
        blocker.reason = reason == ReceiverDecision::Reason::several ? Reason::several : Reason::otherEndpoint;
        // Without a live lock survey remembers nothing, so the blocker stays without a process.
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
void ReceiverLaunchDecision::reuse(const Application& application, const ReceiverProcessFinder::Paths& found, bool show, bool userInitiated)
{
    // The limit keeps a receiver that comes back stale each time from being replaced for ever;
    // once it is reached, the outdated one is followed as it is.
    if (staleReplacements_ < DesktopUpdateStrayReceiver::staleReplaceLimit && finder_.stale(application, found)) {
        // Counted before the kill, so a failed attempt uses up one of the replacements too.
        ++staleReplacements_;
        if (!application.handle->kill()) {
            // Another user's process, say: say which, and try again on the next open.
            host_.fail({Reason::couldNotEnd, application.pid(), application.process.executablePath});
            return;
        }
        host_.setMode(Mode::replacing);
        // A wait from an earlier replacement is cancelled, which leaves a single reopening to
        // come.
        if (replaceTimer_) replaceTimer_();
        std::weak_ptr<bool> alive = alive_;
        replaceTimer_ = system_.schedule(
            std::chrono::duration_cast<Milliseconds>(DesktopUpdateLaunchStrayWait::forceGrace),
            [this, alive, show, userInitiated] {
                if (alive.expired()) return;
                replaceTimer_ = nullptr;
                // Both arguments travel through the wait, so a page asked for before the
                // replacement is still shown after it.
                host_.reopen(show, userInitiated);
            });
        return;
    }
    host_.follow(application);
    host_.settle(Mode::reused);
    if (show) reveal(std::nullopt, std::nullopt);
    host_.changed();
}

// An empty vector does not by itself mean failure; callers have to test failure before using the
// result.
std::vector<std::string> ReceiverLaunchDecision::launchEnvironment(std::optional<Blocker>& failure) const
{
    const auto& parent = system_.environment;
    std::optional<std::string> isolated;
    if (const auto fixed = parent.find("CFFIXED_USER_HOME"); fixed != parent.end()) isolated = fixed->second;
    const auto overrides = ReceiverLaunchEnvironment::overrides(parent, isolated, system_.systemUserHome);
    if (!overrides) {
        const auto codex = parent.find("CODEX_HOME");
        // The blocker carries the CODEX_HOME value, or an empty text when the variable is unset.
        failure = Blocker{Reason::invalidEnvironment, std::nullopt, codex != parent.end() ? codex->second : ""};
        return {};
    }
    return ReceiverLaunchEnvironment::merged(parent, *overrides);
}

void ReceiverLaunchDecision::launch(bool show)
{
    std::optional<Blocker> failure;
    const auto environment = launchEnvironment(failure);
    if (failure) return host_.fail(*failure);
    starting_ = true;
    pendingShow_ = show;
    // A page asked for at launch goes with the launch itself: a second start
    // right behind it could take the single-instance lock first.
    std::vector<std::string> arguments;
    // No page is requested while the host is stopping, though the launch itself goes ahead.
    const bool showNow = pendingShow_ && !host_.stopping();
    if (showNow) {
        arguments.push_back(receiverScheme() + "://" + (pendingWizard_ ? "onboarding" : "open"));
        pendingWizard_ = false;
    }
    const auto pid = system_.launch(finder_.embeddedPath(), arguments, environment);
    starting_ = false;
    if (!pid) return host_.fail({Reason::launchFailed, std::nullopt, finder_.embeddedPath()});
    // The new process may be gone before it can be read. The launch still counts then, with a
    // record that has only the pid and no handle.
    auto process = RunningApplications::read(*pid);
    std::shared_ptr<const RunningApplications::Handle> handle;
    if (process) {
        if (auto pinned = RunningApplications::Handle::open(*process)) {
            handle = std::make_shared<RunningApplications::Handle>(std::move(*pinned));
        }
    }
    const auto found = finder_.paths();
    // A process that could be read must run from the embedded bundle; otherwise it is reported as
    // a failed launch and never becomes owned_.
    if (process && (!found || !process->bundlePath || *process->bundlePath != found->embedded)) {
        return host_.fail({Reason::launchFailed, *pid, process->executablePath});
    }
    Application application;
    if (process) application.process = std::move(*process);
    application.process.pid = *pid;
    application.handle = std::move(handle);
    // Taken from the boot clock, the same one observeTermination subtracts from to find how long a
    // receiver ran.
    application.launchedAt = system_.bootSeconds();
    owned_ = application;
    host_.settle(Mode::started);
    host_.follow(application);
    pendingShow_ = false;
    host_.changed();
    // A receiver that ended during these steps is reported here directly, after follow has told
    // the host which application it concerns.
    if (application.terminated()) host_.ended(*pid);
}

void ReceiverLaunchDecision::reveal(const std::optional<ReceiverConnectionWizard::Host>& host,
                                 const std::optional<std::string>& page)
{
    if (host_.stopping()) return;
    std::string url;
    // An explicit page comes before a host's connection list, and the pending wizard matters only
    // when neither is given.
    if (page) url = receiverScheme() + "://" + *page;
    else if (host) url = ReceiverConnectionWizard::connectionListURL(*host, receiverScheme());
    else url = receiverScheme() + "://" + (pendingWizard_ ? "onboarding" : "open");
    // Cleared whichever URL was chosen, so an explicit page also uses up a pending wizard.
    pendingWizard_ = false;
    std::optional<Blocker> failure;
    const auto environment = launchEnvironment(failure);
    if (failure) return host_.fail(*failure);
    // A count rather than a flag, so a reveal that ends does not hide another still under way.
    ++revealing_;
    // The second start hands the URL to the running receiver over its channel and ends.
    const auto pid = system_.launch(finder_.embeddedPath(), {url}, environment);
    --revealing_;
    if (!pid) return host_.fail({Reason::revealFailed, std::nullopt, url});
    // Without an installed helper the reveal still succeeded; the host is just not told what was
    // reached.
    if (auto helper = finder_.installedHelper()) {
        host_.reached(*helper);
    }
}
