/*
 * Gives the receiver coordinator its surroundings: settings read from the app bundle, the system
 * functions it calls, and the texts for its modes and blockers. `Configuration::from` turns absent
 * bundle keys into defaults instead of failing. `System::live` fills in clocks, process scan,
 * launch and the app's own identity as replaceable functions and values. The process scan filters
 * cheaply by executable link first and reads a process in full only when that link passes.
 */
#include "desktop/supervision/ReceiverCoordination.h"

#include "common/Crypto.h"
#include "platform/Bundle.h"
#include "platform/Workspace.h"

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>

namespace {

// Whole seconds plus the nanosecond part: 5 s and 250000000 ns give 5.25.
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
    // This descriptor belongs to `listing` and is closed with it, so it must not be closed
    // separately.
    const int proc = ::dirfd(listing.get());
    char target[4096 + 16];
    for (;;) {
        // `readdir` returns null both at the end and on an error. Only errno tells them apart, so
        // it is cleared before each call.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (entry == nullptr) {
            if (errno != 0) return std::unexpected(RunningApplications::Error::unavailable);
            break;
        }
        // Skips entries such as "self" and "meminfo" before any conversion.
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // The whole name must be a number, and it must fit the 32-bit pid it is cast to further
        // down.
        if (end == nullptr || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
        const std::string link = std::string(entry->d_name) + "/exe";
        const ssize_t length = ::readlinkat(proc, link.c_str(), target, sizeof target);
        // The link cannot be read for a kernel thread, a process that has just ended or one this
        // user may not examine; such a process is skipped and does not fail the scan. `readlinkat`
        // cuts a long target silently, so a result that fills the buffer may be incomplete and is
        // skipped too.
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) continue;
        std::string_view path(target, static_cast<std::size_t>(length));
        // The kernel appends these ten characters once the executable's file is unlinked. Without
        // them "/opt/a/x (deleted)" is tested as "/opt/a/x", so a process whose program was
        // replaced on disk is still found.
        if (path.ends_with(" (deleted)")) path.remove_suffix(10);
        if (filter.executable && !filter.executable(path)) continue;
        // Read again through one pinned /proc/PID: every field of one process.
        auto application = RunningApplications::read(static_cast<std::int32_t>(pid), filter.arguments);
        if (!application || (!filter.otherUsers && application->uid != self)) continue;
        // Tested again on the second reading: since the link was read, the pid may have passed to
        // another process, or the process may have started another program.
        if (filter.executable && !filter.executable(application->executablePath)) continue;
        result.push_back(std::move(*application));
    }
    return result;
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
    // Reached only by a value outside the enumeration; the switch names every mode.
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
    // An absent key compares unequal to true, so the receiver stays disabled unless the bundle
    // enables it explicitly.
    configuration.enabled = bundle.boolean("MovraEmbeddedReceiver") == true;
    configuration.bundlePath = bundle.path();
    configuration.desktopIdentifier = bundle.identifier().value_or("");
    configuration.endpoint = bundle.text("MovraReceiverEndpoint").value_or("");
    configuration.identifier = bundle.text("MovraReceiverBundleIdentifier").value_or("");
    configuration.callbackScheme = bundle.text("MovraReceiverCallbackScheme").value_or("");
    // The fallback equals the member's own default, so an absent key leads to the same state
    // folder name as a default-constructed configuration.
    configuration.stateDirectoryName = bundle.text("MovraReceiverStateDirectoryName").value_or("Movra Receiver Invalid");
    return configuration;
}

// `schedule`, `watchReadable`, `verifyOwner`, `work` and `post` stay empty here. The first two
// must be set before a receiver is followed or a reopening is planned, as the coordinator calls
// them without a test. An empty `verifyOwner` is filled in by the coordinator's constructor.
System System::live()
{
    System system;
    system.nowMs = [] { return ReceiverUpdateTermination::nowMs(); };
    // This clock goes on counting while the machine is suspended, as the process start times in
    // /proc do, so the two can be subtracted.
    system.bootSeconds = [] { return clockSeconds(CLOCK_BOOTTIME); };
    system.scan = quickScan;
    system.launch = [](const std::string& bundle, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
        return Platform::launchApplication(bundle, arguments, environment);
    };
    system.environment = ReceiverLaunchEnvironment::current();
    system.systemUserHome = ReceiverLaunchEnvironment::systemUserHome();
    const auto home = system.environment.find("HOME");
    // HOME counts only as an absolute path. "/home/a" is taken; a relative or absent one falls
    // back to the system's user home, and to an empty string when that is unknown as well.
    system.home = home != system.environment.end() && home->second.starts_with('/') ? home->second
                                                                                    : system.systemUserHome.value_or("");
    // With an error code `canonical` does not throw on a failed look-up; the path is then empty,
    // and so is `ownExecutable`.
    std::error_code unresolved;
    system.ownExecutable = std::filesystem::canonical("/proc/self/exe", unresolved).string();
    system.ownPid = static_cast<std::int32_t>(::getpid());
    system.trust = ReceiverUpdateTermination::trusted;
    system.newAttemptId = [] { return Crypto::uuidText(); };
    system.ownership = DesktopUpdateHostOwnership::Probe::system();
    return system;
}

} // namespace ReceiverCoordination
