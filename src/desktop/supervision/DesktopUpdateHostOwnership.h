#pragma once

// The processes that run this installation's receiver executables, and the
// decision whether one of them is a relay watcher that Claude Code itself
// started (and so is none of this app's to end). Processes are read from
// /proc in one scan; no outside tool is run.

#include "platform/ProcessStamp.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct DesktopUpdateOwnedProcess {
    std::int32_t pid = 0;
    // The path the kernel reports, as reported (" (deleted)" included when the
    // file was replaced on disk), not resolved.
    std::string executable;
    bool operator==(const DesktopUpdateOwnedProcess&) const = default;

    enum class Error : std::uint8_t { listing };

    // Live processes whose executable, with links resolved, is one of `paths`
    // (resolved too), and for which `external` is false.
    static std::expected<std::vector<DesktopUpdateOwnedProcess>, Error> matching(
        const std::set<std::string>& paths,
        const std::function<bool(const DesktopUpdateOwnedProcess&)>& external = {});

    // The process still reports exactly this executable.
    bool verifiedExecutable() const;
    // SIGKILL through a pidfd, sent only when the pid still names a live
    // process that reports exactly `executable`; a pid reused meanwhile by
    // another process is never signalled. True when it was sent.
    bool forceEnd() const;
    // Live by its executable when the kernel reports one, else by signal 0
    // (another user's process counts as live); a zombie never is.
    bool isLive() const;
};

class DesktopUpdateHostOwnership final {
public:
    static constexpr std::string_view claudeIdentifier = "com.anthropic.claude-code";
    static constexpr std::string_view claudeTeam = "Q6L2SF6YDW";

    struct RunningIdentity {
        bool valid = false;
        std::string identifier;
        std::string team; // empty when there is none
        bool operator==(const RunningIdentity&) const = default;
    };

    struct Probe {
        std::function<std::optional<ProcessStamp>(std::int32_t)> stamp;
        std::function<std::optional<std::string>(std::int32_t)> path;
        std::function<bool(std::int32_t, const std::string&)> relay;
        std::function<std::optional<RunningIdentity>(std::int32_t)> identity;
        std::function<std::optional<RunningIdentity>(const std::string&)> helperSigner;
        static Probe system();
    };

    DesktopUpdateHostOwnership() : probe_(Probe::system()) {}
    explicit DesktopUpdateHostOwnership(Probe probe) : probe_(std::move(probe)) {}

    // True when the process is a relay watcher of `helper` that Claude Code started.
    bool external(const DesktopUpdateOwnedProcess& process, const std::string& helper,
                  const std::set<std::int32_t>& protectedPIDs);
    void reset();
    std::size_t cachedDecisions() const { return decisions_.size(); }

    // The process runs `helper` as a relay watcher: exactly the arguments
    // helper, "--claude-session-relay-watch", "--state-directory", an absolute folder other than "/".
    // `helper` may carry the kernel's " (deleted)"; a replaced file changes nothing.
    static bool relayWatch(std::int32_t pid, const std::string& helper);
    static bool relayArguments(const std::vector<std::string>& arguments, const std::string& helper);
    static std::optional<RunningIdentity> kernelIdentity(std::int32_t pid);
    static std::optional<RunningIdentity> installedSigner(const std::string& path);

    static constexpr std::size_t maximumDecisions = 4096;

private:
    struct Decision {
        ProcessStamp child;
        ProcessStamp parent;
        bool external = false;
    };
    bool decide(std::int32_t pid, const std::string& helper, const ProcessStamp& child, std::int32_t parentPid,
                const ProcessStamp& parentStamp);

    Probe probe_;
    std::map<std::int32_t, Decision> decisions_;
    std::optional<std::pair<std::string, std::optional<RunningIdentity>>> signer_;
};
