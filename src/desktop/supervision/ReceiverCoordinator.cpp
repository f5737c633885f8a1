#include "desktop/supervision/ReceiverCoordinator.h"

#include "common/Crypto.h"
#include "desktop/supervision/DesktopUpdateStrayReceiver.h"
#include "platform/Bundle.h"
#include "platform/ClaudeProcessStamp.h"
#include "platform/Workspace.h"
#include "receiver/core/ReceiverPersonality.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>

namespace DesktopUpdateGateStart {
Plan plan(bool running, bool stale, bool verified)
{
    if (!running) return Plan::none;
    return verified && !stale ? Plan::attempt : Plan::end;
}
bool receiverWasRunning(Plan plan, int foundReceivers) { return plan != Plan::none || foundReceivers > 0; }
} // namespace DesktopUpdateGateStart

namespace {

using Reason = ReceiverCoordinator::Blocker::Reason;

std::optional<std::string> resolved(const std::string& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> identityOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

bool mentions(const std::vector<std::string>& arguments, std::string_view word)
{
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& argument) { return argument.find(word) != std::string::npos; });
}

double clockSeconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The /proc scan for a few executables: one readlink per process decides
// whether it is read further, which keeps a machine of many processes cheap.
std::expected<std::vector<RunningApplications::Application>, RunningApplications::Error> quickScan(
    const RunningApplications::Filter& filter)
{
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir("/proc"), ::closedir);
    if (!listing) return std::unexpected(RunningApplications::Error::unavailable);
    const auto self = static_cast<std::uint32_t>(::getuid());
    std::vector<RunningApplications::Application> result;
    const int proc = ::dirfd(listing.get());
    char target[4096 + 16];
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(RunningApplications::Error::unavailable);
            break;
        }
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == nullptr || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
        const std::string link = std::string(entry->d_name) + "/exe";
        const ssize_t length = ::readlinkat(proc, link.c_str(), target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        std::string_view path(target, static_cast<std::size_t>(length));
        if (path.ends_with(" (deleted)")) path.remove_suffix(10);
        if (filter.executable && !filter.executable(path)) continue;
        // Read again through one pinned /proc/PID: every field of one process.
        auto application = RunningApplications::read(static_cast<std::int32_t>(pid), filter.arguments);
        if (!application || (!filter.otherUsers && application->uid != self)) continue;
        if (filter.executable && !filter.executable(application->executablePath)) continue;
        result.push_back(std::move(*application));
    }
    return result;
}

// Whether the process holding the service lock has ended: gone, or a zombie
// whose parent has not collected it yet.
bool lockHolderEnded(std::int32_t pid)
{
    return ClaudeProcessStamp::isZombie(pid) || (::kill(pid, 0) != 0 && errno == ESRCH);
}

} // namespace

struct ReceiverCoordinator::Paths {
    std::string embedded;           // resolved receiver bundle
    std::string expectedExecutable; // resolved executable of that bundle
    std::string retired;            // where it lies after a self-update moved the app aside
};

std::string_view ReceiverCoordinator::word(Mode mode)
{
    switch (mode) {
    case Mode::idle: return "idle";
    case Mode::owned: return "owned";
    case Mode::reused: return "reused";
    case Mode::replacing: return "replacing";
    case Mode::started: return "started";
    case Mode::stopped: return "stopped";
    case Mode::reopening: return "reopening";
    case Mode::lockLost: return "lockLost";
    case Mode::blocked: return "blocked";
    }
    return "idle";
}

std::string_view ReceiverCoordinator::describe(Blocker::Reason reason)
{
    switch (reason) {
    case Reason::invalidBundle: return "the embedded receiver bundle does not match this app";
    case Reason::unreadableState: return "the receiver's lock or account file cannot be read";
    case Reason::foreignExecutable: return "a receiver runs an executable outside its own bundle";
    case Reason::unexplainedLiveLock: return "the receiver service runs under no receiver app of this bundle";
    case Reason::accountEndpoint: return "the receiver's account belongs to another environment";
    case Reason::argumentsUnknown: return "a running receiver cannot be examined";
    case Reason::otherEndpoint: return "the running receiver uses another environment";
    case Reason::several: return "more than one receiver is running";
    case Reason::couldNotEnd: return "an outdated receiver could not be ended";
    case Reason::invalidEnvironment: return "CODEX_HOME is not an absolute, existing folder";
    case Reason::launchFailed: return "the receiver app did not start";
    case Reason::revealFailed: return "the receiver app could not be reached";
    }
    return "";
}

ReceiverCoordinator::Configuration ReceiverCoordinator::Configuration::from(const Bundle& bundle)
{
    Configuration configuration;
    configuration.enabled = bundle.boolean("MovraEmbeddedReceiver") == true;
    configuration.bundlePath = bundle.path();
    configuration.desktopIdentifier = bundle.identifier().value_or("");
    configuration.endpoint = bundle.text("MovraReceiverEndpoint").value_or("");
    configuration.identifier = bundle.text("MovraReceiverBundleIdentifier").value_or("");
    configuration.callbackScheme = bundle.text("MovraReceiverCallbackScheme").value_or("");
    configuration.stateDirectoryName = bundle.text("MovraReceiverStateDirectoryName").value_or("Movra Receiver Invalid");
    return configuration;
}

ReceiverCoordinator::System ReceiverCoordinator::System::live()
{
    System system;
    system.nowMs = [] { return ReceiverUpdateTermination::nowMs(); };
    system.bootSeconds = [] { return clockSeconds(CLOCK_BOOTTIME); };
    system.scan = quickScan;
    system.launch = [](const std::string& bundle, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
        return Platform::launchApplication(bundle, arguments, environment);
    };
    system.environment = ReceiverLaunchEnvironment::current();
    system.systemUserHome = ReceiverLaunchEnvironment::systemUserHome();
    const auto home = system.environment.find("HOME");
    system.home = home != system.environment.end() && home->second.starts_with('/') ? home->second
                                                                                    : system.systemUserHome.value_or("");
    system.ownExecutable = resolved("/proc/self/exe").value_or("");
    system.ownPid = static_cast<std::int32_t>(::getpid());
    system.trust = ReceiverUpdateTermination::trusted;
    system.newAttemptId = [] { return Crypto::uuidText(); };
    system.ownership = DesktopUpdateHostOwnership::Probe::system();
    return system;
}

ReceiverCoordinator::ReceiverCoordinator(Configuration configuration, System system)
    : configuration_(std::move(configuration)), system_(std::move(system)),
      updateHostOwnership_(system_.ownership.stamp ? system_.ownership : DesktopUpdateHostOwnership::Probe::system())
{
    std::string home = system_.home;
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    stateRoot_ = home + "/Library/Application Support/" + configuration_.stateDirectoryName;
    if (!system_.verifyOwner) {
        system_.verifyOwner = [this](std::int32_t pid) { return consentOwner().verifyBootstrapOwner(pid); };
    }
}

ReceiverCoordinator::~ReceiverCoordinator()
{
    *alive_ = false;
    for (auto* cancel : {&strayTimer_, &replaceTimer_, &reopenTimer_, &terminationWatch_, &updateRecoveryTimer_}) {
        if (*cancel) (*cancel)();
    }
}

std::string ReceiverCoordinator::embeddedPath() const
{
    return configuration_.bundlePath + "/" + std::string(embeddedName);
}

std::string ReceiverCoordinator::receiverScheme() const
{
    return configuration_.identifier == "com.movra.desktop-receiver.prod" ? "movra-receiver-prod"
                                                                           : "movra-desktop-receiver";
}

std::optional<std::int32_t> ReceiverCoordinator::trackedPID() const
{
    if (!tracked_) return std::nullopt;
    return tracked_->pid();
}

ReceiverPrivateFiles ReceiverCoordinator::privateFiles() const
{
    return ReceiverPrivateFiles(stateRoot_, configuration_.endpoint);
}

ReceiverConsentOwner ReceiverCoordinator::consentOwner() const
{
    return ReceiverConsentOwner({.enabled = configuration_.enabled,
                                 .desktopBundlePath = configuration_.bundlePath,
                                 .desktopIdentifier = configuration_.desktopIdentifier,
                                 .embeddedReceiverPath = embeddedPath(),
                                 .receiverIdentifier = configuration_.identifier},
                                privateFiles());
}

std::optional<ReceiverCoordinator::Paths> ReceiverCoordinator::paths() const
{
    const auto embedded = resolved(embeddedPath());
    if (!embedded) return std::nullopt;
    const auto bundle = Bundle::open(*embedded);
    if (!bundle) return std::nullopt;
    const auto executable = bundle->executablePath();
    if (!executable) return std::nullopt;
    const auto expected = resolved(*executable);
    if (!expected) return std::nullopt;
    const auto desktop = resolved(configuration_.bundlePath);
    if (!desktop) return std::nullopt;
    return Paths{*embedded, *expected, *desktop + std::string(retiredSuffix) + "/" + std::string(embeddedName)};
}

std::optional<std::string> ReceiverCoordinator::expectedExecutable() const
{
    const auto found = paths();
    if (!found) return std::nullopt;
    return found->expectedExecutable;
}

// The embedded receiver, or the copy of it that a self-update moved aside
// while it ran: that one is this installation's too, running outdated code.
bool ReceiverCoordinator::ours(const Application& application, const Paths& paths) const
{
    const auto& bundle = application.process.bundlePath;
    if (!bundle) return false;
    return *bundle == paths.embedded || *bundle == paths.retired;
}

// The code that runs is not the file the embedded bundle holds now: the file
// was replaced or removed, or the bundle was swapped by an update. Device and
// inode tell it, whatever path the kernel reports.
bool ReceiverCoordinator::stale(const Application& application, const Paths& paths) const
{
    if (application.process.codeChanged) return true;
    if (!ours(application, paths) || !application.handle) return false;
    const auto running = identityOf("/proc/" + std::to_string(application.pid()) + "/exe");
    // Read through the pid: it must still name the pinned process.
    if (!running || application.handle->ended()) return false;
    return running != identityOf(paths.expectedExecutable);
}

std::optional<std::int32_t> ReceiverCoordinator::processParent(std::int32_t pid) const
{
    auto directory = ClaudeProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto fields = ClaudeProcessStamp::readStatAt(directory->get());
    if (!fields || fields->pid != pid) return std::nullopt;
    return fields->parent;
}

std::optional<std::chrono::duration<double>> ReceiverCoordinator::age(const Application& application) const
{
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    const double started = static_cast<double>(application.process.startTicks) / static_cast<double>(ticks);
    return std::chrono::duration<double>(system_.bootSeconds() - started);
}

std::vector<ReceiverCoordinator::Application> ReceiverCoordinator::runningReceivers() const
{
    std::vector<Application> result;
    if (configuration_.identifier.empty()) return result;
    RunningApplications::Filter filter;
    filter.executable = [](std::string_view path) { return RunningApplications::bundleOf(path).has_value(); };
    auto scanned = system_.scan(filter);
    if (!scanned) return result;
    std::map<std::string, bool> identified;
    for (auto& process : *scanned) {
        if (!process.bundlePath) continue;
        // The same executable also runs Claude Code's relay watchers and the
        // assistants' host commands; only the menu-bar personality is an
        // application to reuse, follow or stop. Arguments that cannot be read
        // leave it one, as before.
        if (process.arguments
            && !std::holds_alternative<ReceiverPersonality::MenuBar>(ReceiverPersonality::choose(*process.arguments))) {
            continue;
        }
        auto known = identified.find(*process.bundlePath);
        if (known == identified.end()) {
            const auto bundle = Bundle::open(*process.bundlePath);
            bool matches = bundle && bundle->identifier() == configuration_.identifier;
            // A removed bundle: the process still reports where it came from.
            if (!bundle && process.bundlePath->ends_with(std::string(embeddedName))) {
                const auto retired = paths();
                matches = retired && *process.bundlePath == retired->retired;
            }
            known = identified.emplace(*process.bundlePath, matches).first;
        }
        if (!known->second) continue;
        auto handle = RunningApplications::Handle::open(process);
        if (!handle) continue; // ended meanwhile
        result.push_back(Application{std::move(process), std::make_shared<RunningApplications::Handle>(std::move(*handle)), std::nullopt});
    }
    return result;
}

void ReceiverCoordinator::setMode(Mode mode)
{
    lastMode_ = mode;
    if (didChange) didChange();
}

void ReceiverCoordinator::fail(Blocker blocker)
{
    lastError_ = std::string(failureText);
    blocker_ = std::move(blocker);
    setMode(Mode::blocked);
    if (reopenPending_ && !starting_) {
        reopenPending_ = false;
        scheduleReopen(reopenRetry_.next(std::nullopt));
    }
}

// ---- open, launch, reuse, reveal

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
    if (tracked_ && tracked_->terminated()) observeTermination(tracked_->pid());
    if (!lifecycle_.canOpen(userInitiated)) {
        setMode(Mode::stopped);
        return;
    }
    if (starting_ || strayTimer_) {
        pendingShow_ = pendingShow_ || show;
        return;
    }
    lastError_.reset();
    Blocker blocker;
    if (!checkEmbedded(blocker)) return fail(blocker);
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
    const auto lock = files.liveLockPID();
    if (!accountEndpoint || !lock) return fail({Reason::unreadableState, std::nullopt, stateRoot_});
    std::optional<std::int32_t> lockParent;
    if (*lock) lockParent = processParent(**lock);
    const auto found = paths();
    if (!found) return fail({Reason::invalidBundle, std::nullopt, embeddedPath()});

    std::vector<ReceiverCandidate> candidates;
    std::map<std::string, Application> remembered;
    for (auto& application : runningReceivers()) {
        const bool retired = application.process.bundlePath == found->retired;
        const std::string bundlePath = retired ? found->embedded : *application.process.bundlePath;
        const auto bundle = Bundle::open(bundlePath);
        const auto bundleExecutable = bundle ? bundle->executablePath() : std::nullopt;
        const auto executable = bundleExecutable ? resolved(*bundleExecutable) : std::nullopt;
        const bool sameExecutable =
            retired || (executable && resolved(application.process.executablePath) == executable);
        if (!sameExecutable && !application.process.codeChanged) {
            return fail({Reason::foreignExecutable, application.pid(), application.process.executablePath});
        }
        const auto& arguments = application.process.arguments;
        if (arguments && (mentions(*arguments, "--state-directory") || mentions(*arguments, "--preview"))) continue;
        if (*lock) {
            if (!lockParent || *lockParent != application.pid()) continue;
            const auto endpoint = ReceiverPrivateFiles::serviceEndpoint(bundlePath);
            candidates.push_back({*application.process.bundlePath,
                                  endpoint ? std::optional<std::string>(*endpoint) : std::nullopt, false,
                                  arguments.has_value()});
            remembered.emplace(*application.process.bundlePath, std::move(application));
        } else {
            candidates.push_back({*application.process.bundlePath, std::nullopt, false, false});
            if (!blocker_ || blocker_->pid != application.pid()) {
                blocker_ = Blocker{Reason::argumentsUnknown, application.pid(), application.process.executablePath};
            }
        }
    }
    bool unexplainedLiveLock = false;
    if (*lock) {
        const auto parent = processParent(**lock).value_or(-1);
        unexplainedLiveLock = std::none_of(remembered.begin(), remembered.end(),
                                           [&](const auto& entry) { return entry.second.pid() == parent; });
    }

    const auto decision = ReceiverPolicy::decide(configuration_.endpoint, *accountEndpoint, candidates, unexplainedLiveLock);
    if (std::holds_alternative<ReceiverDecision::Launch>(decision.value)) return launch(show);
    if (const auto* blocked = std::get_if<ReceiverDecision::Blocked>(&decision.value)) {
        Blocker blocker{Reason::several, std::nullopt, {}};
        switch (blocked->reason) {
        case ReceiverDecision::Reason::unexplainedLiveLock:
            blocker = {Reason::unexplainedLiveLock, processParent(**lock), {}};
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
            blocker.reason = blocked->reason == ReceiverDecision::Reason::several ? Reason::several : Reason::otherEndpoint;
            if (!remembered.empty()) {
                blocker.pid = remembered.begin()->second.pid();
                blocker.executable = remembered.begin()->second.process.executablePath;
            }
            break;
        }
        return fail(blocker);
    }

    const auto& path = std::get<ReceiverDecision::Reuse>(decision.value).path;
    const auto reused = remembered.find(path);
    if (reused == remembered.end()) return fail({Reason::several, std::nullopt, path});
    const Application application = reused->second;
    if (staleReplacements_ < DesktopUpdateStrayReceiver::staleReplaceLimit && stale(application, *found)) {
        ++staleReplacements_;
        if (!application.handle->kill()) {
            // Another user's process, say: say which, and try again on the next open.
            fail({Reason::couldNotEnd, application.pid(), application.process.executablePath});
            return;
        }
        setMode(Mode::replacing);
        if (replaceTimer_) replaceTimer_();
        std::weak_ptr<bool> alive = alive_;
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
    owned_ = application;
    blocker_.reset();
    lastMode_ = Mode::started;
    track(application);
    reopenPending_ = false;
    pendingShow_ = false;
    if (didChange) didChange();
    if (application.terminated()) observeTermination(*pid);
}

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
    if (auto helper = installedHelper()) {
        if (!tracked_ || tracked_->pid() != helper->pid()) track(*helper);
    }
}

std::optional<ReceiverCoordinator::Application> ReceiverCoordinator::installedHelper() const
{
    const auto found = paths();
    if (!found) return std::nullopt;
    for (auto& application : runningReceivers()) {
        if (application.terminated() || application.process.bundlePath != found->embedded) continue;
        if (resolved(application.process.executablePath) != found->expectedExecutable) continue;
        return application;
    }
    return std::nullopt;
}

void ReceiverCoordinator::openConnectionWizard()
{
    if (updateTermination_) return;
    pendingWizard_ = true;
    open(true, true);
}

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

ReceiverCoordinator::DiagnosticProcesses ReceiverCoordinator::diagnosticProcesses()
{
    DiagnosticProcesses result;
    const auto helper = installedHelper();
    result.helper = helper.has_value();
    if (!helper) return result;
    const auto lock = privateFiles().liveLockPID();
    if (!lock || !*lock || processParent(**lock) != helper->pid()) return result;
    const auto node = resolved(embeddedPath() + "/Contents/Resources/runtime/bin/node");
    result.worker = node && DesktopUpdateOwnedProcess{**lock, *node}.verifiedExecutable();
    return result;
}

// ---- supervision

void ReceiverCoordinator::track(const Application& application)
{
    tracked_ = application;
    lifecycle_.observed(application.pid());
    if (terminationWatch_) terminationWatch_();
    terminationWatch_ = nullptr;
    const auto generation = ++watchGeneration_;
    const std::int32_t pid = application.pid();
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
    const auto files = privateFiles();
    const auto now = system_.nowMs();
    const auto takeReceipt = [&](std::string_view name, bool (*matches)(std::string_view, std::int32_t, std::int64_t)) {
        const auto data = files.privateData(name);
        if (!data || !*data) return false;
        ::unlink((stateRoot_ + "/" + std::string(name)).c_str());
        return matches(**data, pid, now);
    };
    const bool lockLost = takeReceipt(ReceiverLockLossReceipt::name, ReceiverLockLossReceipt::matches);
    const bool personStop = takeReceipt(ReceiverPersonStopReceipt::name, ReceiverPersonStopReceipt::matches);
    if (personStop && !updateTermination_) {
        lifecycle_.terminated(pid);
        if (reopenTimer_) reopenTimer_();
        reopenTimer_ = nullptr;
        reopenPending_ = false;
        setMode(Mode::stopped);
        return;
    }
    if (!lifecycle_.ended(pid)) return;
    std::optional<std::chrono::duration<double>> ranFor;
    if (tracked_->launchedAt) ranFor = std::chrono::duration<double>(system_.bootSeconds() - *tracked_->launchedAt);
    else if (tracked_->process.startTicks != 0) ranFor = age(*tracked_);
    setMode(lockLost ? Mode::lockLost : Mode::reopening);
    scheduleReopen(reopenRetry_.next(ranFor));
}

void ReceiverCoordinator::scheduleReopen(std::chrono::seconds delay)
{
    if (reopenTimer_) reopenTimer_();
    std::weak_ptr<bool> alive = alive_;
    reopenTimer_ = system_.schedule(std::chrono::duration_cast<Milliseconds>(delay), [this, alive] {
        if (alive.expired()) return;
        reopenTimer_ = nullptr;
        if (updateTermination_ || updateRecoveryPending_ || !lifecycle_.canOpen(false)) return;
        reopenPending_ = true;
        open(false, false);
    });
}

// ---- strays at start

void ReceiverCoordinator::openAtLaunch()
{
    askedStalePIDs_.clear();
    strayForced_ = false;
    auto asked = terminateStrayReceiversAtLaunch();
    if (asked.empty()) return open(false, false);
    strayExits_ = std::move(asked);
    strayDeadline_ = system_.bootSeconds()
                     + static_cast<double>((askedStalePIDs_.empty() ? strayWaitLimit : staleExitLimit).count());
    scheduleStrayPoll();
}

std::vector<ReceiverCoordinator::Application> ReceiverCoordinator::terminateStrayReceiversAtLaunch()
{
    std::vector<Application> result;
    if (!enabled() || updateTermination_) return result;
    const auto lock = privateFiles().liveLockPID();
    if (!lock) return result;
    std::optional<std::int32_t> lockParent;
    if (*lock) {
        lockParent = processParent(**lock);
        // Nothing is ended while the live service cannot be attributed.
        if (!lockParent) return result;
    }
    const auto found = paths();
    if (!found) return result;
    for (auto& application : runningReceivers()) {
        if (application.terminated() || !ours(application, *found) || !application.process.arguments) continue;
        const bool isStale = stale(application, *found);
        const bool same = DesktopUpdateStrayReceiver::sameStateRoot(*application.process.arguments);
        if (!DesktopUpdateStrayReceiver::terminateAtLaunch(application.pid(), lockParent, same, age(application), isStale)) {
            continue;
        }
        if (application.handle->terminate() || application.terminated()) {
            if (isStale) askedStalePIDs_.insert(application.pid());
            result.push_back(std::move(application));
        } else {
            blocker_ = Blocker{Reason::couldNotEnd, application.pid(), application.process.executablePath};
        }
    }
    return result;
}

void ReceiverCoordinator::scheduleStrayPoll()
{
    std::weak_ptr<bool> alive = alive_;
    strayTimer_ = system_.schedule(strayPoll, [this, alive] {
        if (alive.expired()) return;
        pollStrayExits();
    });
}

void ReceiverCoordinator::pollStrayExits()
{
    bool staleRunning = false;
    bool allEnded = true;
    for (const auto& application : strayExits_) {
        if (application.terminated()) continue;
        allEnded = false;
        if (askedStalePIDs_.contains(application.pid())) staleRunning = true;
    }
    const double now = system_.bootSeconds();
    switch (DesktopUpdateLaunchStrayWait::step(now, strayDeadline_, allEnded, staleRunning, strayForced_)) {
    case DesktopUpdateLaunchStrayWait::Step::wait: scheduleStrayPoll(); return;
    case DesktopUpdateLaunchStrayWait::Step::force:
        strayForced_ = true;
        for (const auto& application : strayExits_) {
            if (application.terminated() || !askedStalePIDs_.contains(application.pid())) continue;
            if (!application.handle->kill()) {
                blocker_ = Blocker{Reason::couldNotEnd, application.pid(), application.process.executablePath};
            }
        }
        strayDeadline_ = now + static_cast<double>(DesktopUpdateLaunchStrayWait::forceGrace.count());
        scheduleStrayPoll();
        return;
    case DesktopUpdateLaunchStrayWait::Step::open: break;
    }
    strayTimer_ = nullptr;
    strayExits_.clear();
    askedStalePIDs_.clear();
    strayForced_ = false;
    const bool show = pendingShow_;
    pendingShow_ = false;
    open(show, false);
}

bool ReceiverCoordinator::terminateStrayReceiver(std::int32_t pid)
{
    if (!updateTermination_) return false;
    const auto found = paths();
    if (!found) return false;
    std::optional<Application> application;
    for (auto& running : runningReceivers()) {
        if (running.pid() == pid) application = std::move(running);
    }
    if (!application || application->terminated() || !ours(*application, *found)) return false;
    const auto lock = privateFiles().liveLockPID();
    if (!lock) return false;
    std::optional<std::int32_t> lockParent;
    if (*lock) lockParent = processParent(**lock);
    if (!application->process.arguments) return false;
    const auto& arguments = *application->process.arguments;
    bool same = true;
    for (std::size_t index = 0; index + 1 < arguments.size(); ++index) {
        if (arguments[index] == "--state-directory") same = false;
    }
    const auto attemptPID = updateAttempt_ ? std::optional<std::int32_t>(updateAttempt_->receiverPID) : std::nullopt;
    if (!DesktopUpdateStrayReceiver::terminate(pid, attemptPID, lockParent, same, stale(*application, *found))) return false;
    if (application->handle->terminate()) return true;
    if (application->terminated()) return true;
    blocker_ = Blocker{Reason::couldNotEnd, pid, application->process.executablePath};
    return false;
}

// ---- the update stop

bool ReceiverCoordinator::beginUpdateTermination()
{
    using namespace ReceiverUpdateTermination;
    if (updateTermination_ || updateRecoveryPending_) return false;
    const auto found = paths();
    std::optional<Application> receiver;
    if (found) {
        for (const auto* candidate : {&owned_, &tracked_}) {
            if (!*candidate || (*candidate)->terminated()) continue;
            const auto& process = (*candidate)->process;
            if (process.bundlePath != found->embedded) continue;
            if (resolved(process.executablePath) != found->expectedExecutable && !process.codeChanged) continue;
            receiver = **candidate;
            break;
        }
    }
    updateFoundStaleReceiver_ = false;
    std::optional<Attempt> attempt;
    if (receiver) {
        updateFoundStaleReceiver_ = stale(*receiver, *found);
        if (!updateFoundStaleReceiver_ && system_.verifyOwner(receiver->pid())) {
            const auto owner = Store(stateRoot_).owner(configuration_.endpoint, true, system_.nowMs());
            const auto id = system_.newAttemptId ? system_.newAttemptId() : std::nullopt;
            if (owner && owner->pid == system_.ownPid && id) {
                attempt = Attempt{*id, *owner, receiver->pid(), system_.nowMs() + attemptLifetimeMs};
            }
        }
    }
    updateAttempt_ = attempt;
    updatePlan_ = DesktopUpdateGateStart::plan(receiver.has_value(), updateFoundStaleReceiver_, attempt.has_value());
    updateStopRequested_ = false;
    updateReceiptVerified_ = false;
    updateTermination_ = true;
    updateHostOwnership_.reset();
    pendingShow_ = false;
    pendingWizard_ = false;
    return true;
}

bool ReceiverCoordinator::updateStopReady() { return !updateAttempt_ || advanceUpdateStop(); }

bool ReceiverCoordinator::requestUpdateStop(std::int32_t pid)
{
    using namespace ReceiverUpdateTermination;
    if (!updateTermination_ || !updateAttempt_ || updateAttempt_->receiverPID != pid) return false;
    const auto expected = expectedExecutable();
    if (!expected || system_.ownExecutable.empty()) return false;
    const Store store(stateRoot_);
    const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
    if (!owner || *owner != updateAttempt_->owner) return false;
    if (!system_.trust(pid, *expected, configuration_.identifier, system_.ownExecutable)) return false;
    if (!store.write(Request{1, *updateAttempt_, Command::stop})) return false;
    updateStopRequested_ = true;
    return true;
}

bool ReceiverCoordinator::advanceUpdateStop()
{
    using namespace ReceiverUpdateTermination;
    if (!updateAttempt_ || !valid(*updateAttempt_, system_.nowMs())) return false;
    const auto expected = expectedExecutable();
    if (!expected || system_.ownExecutable.empty()) return false;
    const Store store(stateRoot_);
    const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
    if (!owner || *owner != updateAttempt_->owner) return false;
    const auto receipt = store.receipt();
    if (!receipt || !*receipt) return false;
    const auto& read = **receipt;
    if (read.version != 1 || read.attempt != *updateAttempt_ || read.status != Status::readyToExit) return false;
    if (!updateReceiptVerified_) {
        if (!system_.trust(updateAttempt_->receiverPID, *expected, configuration_.identifier, system_.ownExecutable)) {
            return false;
        }
        updateReceiptVerified_ = true;
    }
    return store.write(Request{1, *updateAttempt_, Command::exit}).has_value();
}

void ReceiverCoordinator::cancelUpdateTermination(bool recoverStoppedReceiver)
{
    using namespace ReceiverUpdateTermination;
    if (!updateRecoveryPending_) {
        updateTermination_ = false;
        updateHostOwnership_.reset();
        if (recoverStoppedReceiver && updateStopRequested_ && updateAttempt_) {
            (void)Store(stateRoot_).write(Request{1, *updateAttempt_, Command::cancel});
            updateRecoveryPending_ = true;
            scheduleRecoveryPoll();
            return;
        }
    } else if (recoverStoppedReceiver) {
        return;
    }
    discardUpdateRecovery();
    if (!updateTermination_ && !updateRecoveryPending_) open(false, false);
}

void ReceiverCoordinator::discardUpdateRecovery()
{
    if (updateRecoveryTimer_) updateRecoveryTimer_();
    updateRecoveryTimer_ = nullptr;
    updateRecoveryPending_ = false;
    updateAttempt_.reset();
    updateStopRequested_ = false;
    updateReceiptVerified_ = false;
}

void ReceiverCoordinator::scheduleRecoveryPoll()
{
    std::weak_ptr<bool> alive = alive_;
    updateRecoveryTimer_ = system_.schedule(recoveryPoll, [this, alive] {
        if (alive.expired()) return;
        updateRecoveryTimer_ = nullptr;
        pollUpdateRecovery();
        if (updateRecoveryPending_ && !updateRecoveryTimer_) scheduleRecoveryPoll();
    });
}

void ReceiverCoordinator::giveUpRecovery()
{
    discardUpdateRecovery();
    if (!updateTermination_ && !updateRecoveryPending_) open(false, false);
}

void ReceiverCoordinator::pollUpdateRecovery()
{
    using namespace ReceiverUpdateTermination;
    if (!updateRecoveryPending_ || !updateAttempt_) return;
    const Store store(stateRoot_);
    const auto attempt = *updateAttempt_;
    const auto stillOurs = [&] {
        if (!valid(attempt, system_.nowMs())) return false;
        const auto owner = store.owner(configuration_.endpoint, false, system_.nowMs());
        return owner && *owner == attempt.owner;
    };
    if (!stillOurs()) return giveUpRecovery();
    if (const auto receipt = store.receipt(); receipt && *receipt) {
        if ((*receipt)->attempt == attempt && (*receipt)->status != Status::readyToExit) return giveUpRecovery();
    }
    // A receiver that had already stopped its service is told to exit.
    if (!(advanceUpdateStop() && updateReceiptVerified_ && !starting_ && revealing_ < 1)) return;
    const auto processes = updateTerminationProcesses();
    const auto applications = updateTerminationApplications();
    if (!processes || !applications) return;
    if (!applications->empty()) return;
    const auto executable = resolved(embeddedPath() + "/Contents/MacOS/MovraDesktopReceiver");
    const auto node = resolved(embeddedPath() + "/Contents/Resources/runtime/bin/node");
    for (const auto& process : *processes) {
        const auto path = resolved(process.executable);
        if (path && (path == executable || path == node)) return;
    }
    if (!stillOurs()) return giveUpRecovery();
    const auto receipt = store.receipt();
    if (!receipt || !*receipt || (*receipt)->version != 1 || (*receipt)->attempt != attempt
        || (*receipt)->status != Status::readyToExit) {
        return giveUpRecovery();
    }
    const bool reopen = lifecycle_.reopenAfterUpdate(attempt.receiverPID);
    discardUpdateRecovery();
    if (reopen) open(false, false);
}

std::expected<std::set<std::string>, ReceiverCoordinator::Failure> ReceiverCoordinator::updateTerminationExecutables() const
{
    if (!enabled()) return std::unexpected(Failure::invalid);
    const auto found = paths();
    if (!found) return std::unexpected(Failure::invalid);
    std::set<std::string> result{found->expectedExecutable};
    for (const char* relative : {"/Contents/Resources/runtime/bin/node", "/Contents/MacOS/MovraOfficialClaudeHostBridge",
                                 "/Contents/MacOS/MovraOfficialCodexHostBridge"}) {
        const std::string path = found->embedded + relative;
        result.insert(resolved(path).value_or(path));
    }
    return result;
}

std::expected<std::set<std::int32_t>, ReceiverCoordinator::Failure> ReceiverCoordinator::updateProtectedPIDs()
{
    std::set<std::int32_t> result;
    for (const auto* application : {&owned_, &tracked_}) {
        if (*application && !(*application)->terminated()) result.insert((*application)->pid());
    }
    const auto lock = privateFiles().liveLockPID();
    if (!lock) return std::unexpected(Failure::invalid);
    if (*lock) {
        const auto stamp = ClaudeProcessStamp::read(**lock);
        // The service ends during an update stop: between the lock check and
        // this read it may be gone or an unreaped zombie, and then it protects nobody.
        if (!stamp && !lockHolderEnded(**lock)) return std::unexpected(Failure::invalid);
        if (stamp) result.insert(stamp->parent);
    }
    return result;
}

std::expected<std::vector<DesktopUpdateOwnedProcess>, ReceiverCoordinator::Failure>
ReceiverCoordinator::updateTerminationProcesses()
{
    auto protectedPIDs = updateProtectedPIDs();
    if (!protectedPIDs) return std::unexpected(protectedPIDs.error());
    const auto expected = expectedExecutable();
    if (!expected) return std::unexpected(Failure::invalid);
    const auto executables = updateTerminationExecutables();
    if (!executables) return std::unexpected(executables.error());
    auto listed = DesktopUpdateOwnedProcess::matching(*executables, [&](const DesktopUpdateOwnedProcess& process) {
        return updateHostOwnership_.external(process, *expected, *protectedPIDs);
    });
    if (!listed) return std::unexpected(Failure::invalid);
    return std::move(*listed);
}

std::expected<std::vector<ReceiverCoordinator::Application>, ReceiverCoordinator::Failure>
ReceiverCoordinator::updateTerminationApplications()
{
    if (!enabled()) return std::unexpected(Failure::invalid);
    const auto found = paths();
    const auto bundle = Bundle::open(embeddedPath());
    if (!found || !bundle || bundle->identifier() != configuration_.identifier) return std::unexpected(Failure::invalid);
    std::vector<Application> candidates = runningReceivers();
    for (const auto* application : {&owned_, &tracked_}) {
        if (*application) candidates.push_back(**application);
    }
    std::vector<Application> kept;
    std::set<std::int32_t> seen;
    for (auto& application : candidates) {
        if (application.terminated() || !seen.insert(application.pid()).second) continue;
        // A receiver still running from the tree an update moved aside is ours.
        std::optional<std::string> bundlePath = application.process.bundlePath;
        std::optional<std::string> executable = resolved(application.process.executablePath);
        if (bundlePath == found->retired) {
            bundlePath = found->embedded;
            executable = found->expectedExecutable;
        } else if (!executable && application.process.codeChanged) {
            executable = application.process.executablePath;
        }
        switch (DesktopUpdateReceiverCopy::classify(bundlePath, executable, found->embedded, found->expectedExecutable)) {
        case DesktopUpdateReceiverCopy::Kind::ours: kept.push_back(std::move(application)); break;
        case DesktopUpdateReceiverCopy::Kind::otherCopy: break;
        case DesktopUpdateReceiverCopy::Kind::invalid: return std::unexpected(Failure::invalid);
        }
    }
    const auto protectedPIDs = updateProtectedPIDs();
    if (!protectedPIDs) return std::unexpected(protectedPIDs.error());
    std::erase_if(kept, [&](const Application& application) {
        return updateHostOwnership_.external({application.pid(), found->expectedExecutable}, found->expectedExecutable,
                                             *protectedPIDs);
    });
    return kept;
}
