#include "desktop/supervision/ReceiverCoordinatorParts.h"

#include "common/Crypto.h"
#include "platform/Bundle.h"
#include "platform/Workspace.h"

#include <unistd.h>

#include <ctime>

namespace {

double clockSeconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

using namespace ReceiverCoordinatorProcesses;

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
    case Reason::processesUnlisted: return "the running processes cannot be listed";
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
        // It runs on a worker that may outlive this object: it keeps its own copy.
        auto owner = std::make_shared<const ReceiverConsentOwner>(consentOwner());
        system_.verifyOwner = [owner](std::int32_t pid) { return owner->verifyBootstrapOwner(pid); };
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
                                 .receiverIdentifier = configuration_.identifier,
                                 .records = {}},
                                privateFiles());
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
