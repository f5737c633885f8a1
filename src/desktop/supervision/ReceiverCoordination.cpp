#include "desktop/supervision/ReceiverCoordination.h"

#include "common/Crypto.h"
#include "desktop/supervision/ReceiverProcessFinder.h"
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

namespace ReceiverCoordination {

std::string_view word(Mode mode)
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

std::string_view describe(Blocker::Reason reason)
{
    using Reason = Blocker::Reason;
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

Configuration Configuration::from(const Bundle& bundle)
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

System System::live()
{
    System system;
    system.nowMs = [] { return ReceiverUpdateTermination::nowMs(); };
    system.bootSeconds = [] { return clockSeconds(CLOCK_BOOTTIME); };
    system.scan = ReceiverProcessFinder::quickScan;
    system.launch = [](const std::string& bundle, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
        return Platform::launchApplication(bundle, arguments, environment);
    };
    system.environment = ReceiverLaunchEnvironment::current();
    system.systemUserHome = ReceiverLaunchEnvironment::systemUserHome();
    const auto home = system.environment.find("HOME");
    system.home = home != system.environment.end() && home->second.starts_with('/') ? home->second
                                                                                    : system.systemUserHome.value_or("");
    system.ownExecutable = ReceiverProcessFinder::resolved("/proc/self/exe").value_or("");
    system.ownPid = static_cast<std::int32_t>(::getpid());
    system.trust = ReceiverUpdateTermination::trusted;
    system.newAttemptId = [] { return Crypto::uuidText(); };
    system.ownership = DesktopUpdateHostOwnership::Probe::system();
    return system;
}

} // namespace ReceiverCoordination
