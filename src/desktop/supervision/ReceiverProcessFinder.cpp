/*
 * Finds the running receivers that belong to this installation and tells whether they still run
 * the code now on disk. A scan of the processes is narrowed by command line and bundle identifier,
 * and each one kept gets a handle that pins it. Paths are compared as resolved strings, so paths()
 * supplies the embedded, executable and retired paths the other checks rely on. Nothing is kept
 * between calls besides the context, so each answer reflects the moment it was asked for.
 */
#include "desktop/supervision/ReceiverProcessFinder.h"

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "platform/Bundle.h"
#include "platform/ProcessStamp.h"
#include "receiver/vocabulary/ReceiverPersonalityChoice.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>

// canonical fails for a path that does not exist, so a result also means the file was there at
// that moment.
std::optional<std::string> ReceiverProcessFinder::resolved(const std::string& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

bool ReceiverProcessFinder::mentions(const std::vector<std::string>& arguments, std::string_view word)
{
    return std::any_of(arguments.begin(), arguments.end(),
                       [&](const std::string& argument) { return argument.find(word) != std::string::npos; });
}

// A zombie still answers kill with success, hence the separate test. Any error other than ESRCH,
// such as EPERM for another user's process, means the process exists.
bool ReceiverProcessFinder::lockHolderEnded(std::int32_t pid)
{
    return ProcessStamp::isZombie(pid) || (::kill(pid, 0) != 0 && errno == ESRCH);
}

namespace {

struct DeviceInode {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const DeviceInode&) const = default;
};

std::optional<DeviceInode> identityOf(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::nullopt;
    return DeviceInode{status.st_dev, status.st_ino};
}

} // namespace

ReceiverProcessFinder::Context ReceiverProcessFinder::Context::from(const ReceiverCoordination::Configuration& configuration,
                                                                   const ReceiverCoordination::System& system)
{
    // Trailing slashes are cut so the state root has a single separator: "/home/a//" becomes
    // "/home/a".
    std::string home = system.home;
    while (home.size() > 1 && home.ends_with('/')) home.pop_back();
    return {configuration.bundlePath,
            configuration.identifier,
            configuration.endpoint,
            home + "/Library/Application Support/" + configuration.stateDirectoryName,
            system.bootSeconds,
            system.scan};
}

ReceiverProcessFinder::ReceiverProcessFinder(Context context) : context_(std::move(context)) {}

std::string ReceiverProcessFinder::embeddedPath() const
{
    return context_.bundlePath + "/" + std::string(ReceiverCoordination::embeddedName);
}

ReceiverPrivateFiles ReceiverProcessFinder::privateFiles() const
{
    return ReceiverPrivateFiles(context_.stateRoot, context_.endpoint);
}

// All three paths or none: one that cannot be resolved makes the whole result empty, so callers
// never compare against a partial set.
std::optional<ReceiverProcessFinder::Paths> ReceiverProcessFinder::paths() const
{
    const auto embedded = resolved(embeddedPath());
    if (!embedded) return std::nullopt;
    const auto bundle = Bundle::open(*embedded);
    if (!bundle) return std::nullopt;
    const auto executable = bundle->executablePath();
    if (!executable) return std::nullopt;
    const auto expected = resolved(*executable);
    if (!expected) return std::nullopt;
    // Only the desktop bundle is resolved before the suffix is added. The retired path itself need
    // not exist, since it serves for comparison with what a process reports.
    const auto desktop = resolved(context_.bundlePath);
    if (!desktop) return std::nullopt;
    return Paths{*embedded, *expected, *desktop + std::string(ReceiverCoordination::retiredSuffix) + "/"
                 + std::string(ReceiverCoordination::embeddedName)};
}

std::optional<std::string> ReceiverProcessFinder::expectedExecutable() const
{
    const auto found = paths();
    if (!found) return std::nullopt;
    return found->expectedExecutable;
}

// The embedded receiver, or the copy of it that a self-update moved aside
// while it ran: that one is this installation's too, running outdated code.
bool ReceiverProcessFinder::ours(const Application& application, const Paths& paths) const
{
    const auto& bundle = application.process.bundlePath;
    if (!bundle) return false;
    return *bundle == paths.embedded || *bundle == paths.retired;
}

// The code that runs is not the file the embedded bundle holds now: the file
// was replaced or removed, or the bundle was swapped by an update. Device and
// inode tell it, whatever path the kernel reports.
bool ReceiverProcessFinder::stale(const Application& application, const Paths& paths) const
{
    // This flag settles it alone, before the bundle or the handle is looked at.
    if (application.process.codeChanged) return true;
    if (!ours(application, paths) || !application.handle) return false;
    // stat through /proc/<pid>/exe reaches the file the process was started from, even after its
    // path was replaced or unlinked.
    const auto running = identityOf("/proc/" + std::to_string(application.pid()) + "/exe");
    // Read through the pid: it must still name the pinned process.
    if (!running || application.handle->ended()) return false;
    // When the expected file is gone, identityOf returns an empty optional, which differs from the
    // running identity, so a removed executable counts as stale.
    return running != identityOf(paths.expectedExecutable);
}

std::optional<std::int32_t> ReceiverProcessFinder::processParent(std::int32_t pid) const
{
    auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto fields = ProcessStamp::readStatAt(directory->get());
    if (!fields || fields->pid != pid) return std::nullopt;
    return fields->parent;
}

// Start ticks count from boot, so they are turned into seconds and taken from the time since boot.
// At 100 ticks a second, a start at 500000 is second 5000; with bootSeconds at 5090 the age is 90
// s.
std::optional<std::chrono::duration<double>> ReceiverProcessFinder::age(const Application& application) const
{
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    const double started = static_cast<double>(application.process.startTicks) / static_cast<double>(ticks);
    return std::chrono::duration<double>(context_.bootSeconds() - started);
}

std::expected<std::vector<ReceiverProcessFinder::Application>, ReceiverProcessFinder::Failure>
ReceiverProcessFinder::runningReceivers() const
{
    std::vector<Application> result;
    // Without an identifier no bundle could be told to be ours, so the list is empty and no scan
    // is made.
    if (context_.identifier.empty()) return result;
    RunningApplications::Filter filter;
    filter.executable = [](std::string_view path) { return RunningApplications::bundleOf(path).has_value(); };
    auto scanned = context_.scan(filter);
    if (!scanned) return std::unexpected(Failure::invalid);
    // Remembers the verdict for each bundle path, so several processes of one bundle open it once
    // per call.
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
            bool matches = bundle && bundle->identifier() == context_.identifier;
            // A removed bundle: the process still reports where it came from.
            if (!bundle && process.bundlePath->ends_with(std::string(ReceiverCoordination::embeddedName))) {
                // paths() needs an intact embedded bundle; without one, a process from a removed
                // bundle is left out.
                const auto retired = paths();
                matches = retired && *process.bundlePath == retired->retired;
            }
            known = identified.emplace(*process.bundlePath, matches).first;
        }
        if (!known->second) continue;
        auto handle = RunningApplications::Handle::open(process);
        if (!handle) continue; // ended meanwhile
        // The process is moved from here, so its handle had to be opened before. The handle is
        // shared because copies of an Application refer to the same pinned process.
        result.push_back(Application{std::move(process), std::make_shared<RunningApplications::Handle>(std::move(*handle)), std::nullopt});
    }
    return result;
}

std::optional<ReceiverProcessFinder::Application> ReceiverProcessFinder::installedHelper() const
{
    const auto found = paths();
    if (!found) return std::nullopt;
    auto running = runningReceivers();
    if (!running) return std::nullopt;
    for (auto& application : *running) {
        // Only the embedded path is accepted here: a receiver still running from the retired copy
        // is not the installed helper.
        if (application.terminated() || application.process.bundlePath != found->embedded) continue;
        // An executable that no longer resolves gives an empty optional and is skipped too.
        if (resolved(application.process.executablePath) != found->expectedExecutable) continue;
        return application;
    }
    return std::nullopt;
}

ReceiverProcessFinder::DiagnosticProcesses ReceiverProcessFinder::diagnosticProcesses() const
{
    DiagnosticProcesses result;
    const auto helper = installedHelper();
    result.helper = helper.has_value();
    if (!helper) return result;
    const auto lock = privateFiles().liveLockPID();
    // The lock holder counts as the worker only when its parent is the helper found above; an
    // unreadable parent compares unequal and leaves worker unset.
    if (!lock || !*lock || processParent(**lock) != helper->pid()) return result;
    const auto node = resolved(embeddedPath() + "/Contents/Resources/runtime/bin/node");
    // The holder is also checked against the bundle's own node, so a child of the helper that runs
    // something else is not reported as the worker.
    result.worker = node && DesktopUpdateOwnedProcess{**lock, *node}.verifiedExecutable();
    return result;
}
