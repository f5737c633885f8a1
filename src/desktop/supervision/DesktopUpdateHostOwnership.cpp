/*
 * Finds the processes that run given executables, ends one of them, and decides whether such a
 * process is a relay watcher started by Claude Code. A scan gives pid and path pairs, which a
 * caller's predicate may thin out. The ownership decision first compares path, protected pids and
 * the stamps of process and parent, then looks for a cached answer, and reads arguments and
 * signatures when there is none. What it learns about processes comes through Probe, so the same
 * logic can run on other sources than the live system. No lock guards the cached decisions or the
 * signer, so calls on one object must not overlap.
 */
#include "desktop/supervision/DesktopUpdateHostOwnership.h"

#include "platform/CodeTrust.h"
#include "platform/RunningApplications.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>

namespace {

// Linux appends this to the target of /proc/PID/exe once the file is unlinked, which a replacement
// on disk also does.
constexpr std::string_view deletedSuffix = " (deleted)";

// The path a process was started from, whatever became of the file since.
std::string_view startedFrom(std::string_view reported)
{
    if (reported.ends_with(deletedSuffix)) reported.remove_suffix(deletedSuffix.size());
    return reported;
}

// A path that does not resolve, for instance because the file is gone, is kept as text, so a
// process started from it can still be matched by name.
std::string resolvedOrAsGiven(const std::string& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    return error ? path : canonical.string();
}

// Empty when the link cannot be read, as for an ended process or one this user may not inspect.
std::optional<std::string> reportedExecutable(std::int32_t pid)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", pid);
    // The 16 extra bytes leave room for the 10 characters of the deleted suffix after a path of
    // full length.
    char buffer[PATH_MAX + 16];
    const ssize_t length = ::readlink(link, buffer, sizeof buffer);
    // readlink cuts a long target without an error and adds no terminator, so a result that fills
    // the buffer counts as truncated and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

} // namespace

std::expected<std::vector<DesktopUpdateOwnedProcess>, DesktopUpdateOwnedProcess::Error>
DesktopUpdateOwnedProcess::matching(const std::set<std::string>& paths,
                                    const std::function<bool(const DesktopUpdateOwnedProcess&)>& external)
{
    // The transparent comparison lets the filter look up a string_view without building a string
    // for each process scanned.
    std::set<std::string, std::less<>> wanted;
    for (const auto& path : paths) wanted.insert(resolvedOrAsGiven(path));
    RunningApplications::Filter filter;
    filter.arguments = false;
    // The kernel reports executables with their links already resolved.
    filter.executable = [&](std::string_view reported) {
        std::string_view path = reported;
        if (path.ends_with(deletedSuffix)) path.remove_suffix(deletedSuffix.size());
        return wanted.contains(path);
    };
    auto scanned = RunningApplications::scan(filter);
    if (!scanned) return std::unexpected(Error::listing);
    std::vector<DesktopUpdateOwnedProcess> found;
    for (const auto& application : *scanned) {
        if (application.pid <= 0 || !wanted.contains(application.executablePath)) continue;
        DesktopUpdateOwnedProcess process{application.pid, application.executablePath};
        // The suffix is put back so that the text equals what readlink reports: "/opt/r" with
        // changed code becomes "/opt/r (deleted)". verifiedExecutable and isLive compare it
        // exactly and would otherwise miss a replaced file.
        if (application.codeChanged) process.executable += deletedSuffix;
        if (external && external(process)) continue;
        found.push_back(std::move(process));
    }
    return found;
}

bool DesktopUpdateOwnedProcess::verifiedExecutable() const
{
    // An unreadable link gives an empty optional, which equals no string, so the answer is then
    // false.
    return reportedExecutable(pid) == executable;
}

bool DesktopUpdateOwnedProcess::forceEnd() const
{
    const auto running = RunningApplications::read(pid, false);
    if (!running) return false;
    // Pinned first, then checked: while the pinned process has not ended the
    // pid names no other, so the executable read below is its own.
    const auto handle = RunningApplications::Handle::open(*running);
    // The handle is asked last whether its process ended. Asked before the link was read, the
    // process could end in between and the link belong to a new owner of the pid.
    if (!handle || !verifiedExecutable() || handle->ended()) return false;
    return handle->kill();
}

bool DesktopUpdateOwnedProcess::isLive() const
{
    // A readable link settles it alone: another path means the pid now belongs to a different
    // program.
    if (const auto reported = reportedExecutable(pid)) return *reported == executable;
    // A zombie has no executable left but still answers signal 0; it has ended,
    // whether or not its parent ever collects it.
    if (ProcessStamp::isZombie(pid)) return false;
    // Signal 0 delivers nothing. EPERM still proves that the pid exists, so ESRCH is the one error
    // that means it is gone.
    return ::kill(pid, 0) == 0 || errno != ESRCH;
}

DesktopUpdateHostOwnership::Probe DesktopUpdateHostOwnership::Probe::system()
{
    Probe probe;
    probe.stamp = [](std::int32_t pid) -> std::optional<ProcessStamp> {
        auto stamp = ProcessStamp::read(pid);
        if (!stamp) return std::nullopt;
        return *stamp;
    };
    probe.path = [](std::int32_t pid) { return reportedExecutable(pid); };
    probe.relay = [](std::int32_t pid, const std::string& helper) { return relayWatch(pid, helper); };
    probe.identity = [](std::int32_t pid) { return kernelIdentity(pid); };
    probe.helperSigner = [](const std::string& path) { return installedSigner(path); };
    return probe;
}

bool DesktopUpdateHostOwnership::relayArguments(const std::vector<std::string>& arguments, const std::string& helper)
{
    // The size comes first, which keeps the indexing in bounds. As the last argument "/tmp/s"
    // passes, while "tmp/s" and "/" do not.
    return arguments.size() == 4 && arguments[0] == helper && arguments[1] == "--claude-session-relay-watch"
        && arguments[2] == "--state-directory" && arguments[3].starts_with('/') && arguments[3] != "/";
}

bool DesktopUpdateHostOwnership::relayWatch(std::int32_t pid, const std::string& helper)
{
    // The executable may be given as the kernel reports it once the file was
    // replaced on disk (an update's swap does that); the watcher was started
    // from the path alone, and stays a watcher whatever happened to the file.
    const std::string_view path = startedFrom(helper);
    const auto application = RunningApplications::read(pid, true);
    if (!application || application->executablePath != path || !application->arguments) return false;
    return relayArguments(*application->arguments, std::string(path));
}

std::optional<DesktopUpdateHostOwnership::RunningIdentity> DesktopUpdateHostOwnership::kernelIdentity(std::int32_t pid)
{
    if (pid <= 0) return std::nullopt;
    auto code = CodeTrust::runningCode(pid);
    // A returned identity has a non-empty identifier and valid set; its team may still be empty,
    // which decide has to rule out.
    if (!code || code->signing.identifier.empty()) return std::nullopt;
    return RunningIdentity{true, code->signing.identifier, code->signing.team};
}

std::optional<DesktopUpdateHostOwnership::RunningIdentity> DesktopUpdateHostOwnership::installedSigner(const std::string& path)
{
    auto code = CodeTrust::staticCode(path);
    if (!code || code->signing.identifier.empty()) return std::nullopt;
    return RunningIdentity{true, code->signing.identifier, code->signing.team};
}

// The signer is remembered by helper path alone, so after a new file was installed at the same
// path this call is what makes it be read again.
void DesktopUpdateHostOwnership::reset()
{
    decisions_.clear();
    signer_.reset();
}

bool DesktopUpdateHostOwnership::external(const DesktopUpdateOwnedProcess& process, const std::string& helper,
                                          const std::set<std::int32_t>& protectedPIDs)
{
    const std::int32_t pid = process.pid;
    // Any doubt ends here: the old decision is dropped and the process counts as not external, so
    // it stays among this app's own.
    auto forget = [&] {
        decisions_.erase(pid);
        return false;
    };
    // A watcher started before an update replaced the file is still Claude Code's.
    if (startedFrom(process.executable) != helper || protectedPIDs.contains(pid)) return forget();
    const auto child = probe_.stamp(pid);
    if (!child || child->pid != pid) return forget();
    const std::int32_t parentPid = child->parent;
    if (protectedPIDs.contains(parentPid)) return forget();
    const auto parent = probe_.stamp(parentPid);
    if (!parent || parent->pid != parentPid) return forget();

    // Both stamps must match, so a reused pid or a change of parent leads to a new decision.
    // Negative answers are reused as well.
    if (const auto cached = decisions_.find(pid);
        cached != decisions_.end() && cached->second.child == *child && cached->second.parent == *parent) {
        return cached->second.external;
    }
    const bool answer = decide(pid, helper, *child, parentPid, *parent);
    decisions_[pid] = Decision{*child, *parent, answer};
    if (decisions_.size() > maximumDecisions) {
        // Copied before the clear destroys it. The 4097th entry empties the map, and this newest
        // decision alone stays.
        const Decision kept = decisions_[pid];
        decisions_.clear();
        decisions_[pid] = kept;
    }
    return answer;
}

// Runs from the path and arguments to the signature checks, so most unrelated processes need no
// signature read. The stamps are read again at the end, because the probes before them go by pid.
bool DesktopUpdateHostOwnership::decide(std::int32_t pid, const std::string& helper, const ProcessStamp& child,
                                        std::int32_t parentPid, const ProcessStamp& parentStamp)
{
    const auto path = probe_.path(pid);
    if (!path || startedFrom(*path) != helper) return false;
    if (!probe_.relay(pid, *path)) return false;
    // Read once for a helper path; a failed read is kept too and refuses until reset or until
    // another helper is asked about.
    if (!signer_ || signer_->first != helper) signer_.emplace(helper, probe_.helperSigner(helper));
    const auto& signer = signer_->second;
    // Without this, two programs signed without a team would agree on the empty team.
    if (!signer || !signer->valid || signer->team.empty() || signer->identifier.empty()) return false;
    const auto identity = probe_.identity(pid);
    // Team and identifier are compared, not the code itself, so a watcher still running the
    // previous build of the helper can match the signer of the new file.
    if (!identity || !identity->valid || identity->team != signer->team || identity->identifier != signer->identifier) {
        return false;
    }
    const auto parentIdentity = probe_.identity(parentPid);
    if (!parentIdentity || !parentIdentity->valid || parentIdentity->team != claudeTeam
        || parentIdentity->identifier != claudeIdentifier) {
        return false;
    }
    // Neither pid was reused while they were examined.
    if (probe_.stamp(pid) != child) return false;
    const auto parentAgain = probe_.stamp(parentPid);
    return parentAgain && *parentAgain == parentStamp;
}
