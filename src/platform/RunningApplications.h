#pragma once

// The processes that run on this machine, read from /proc: what each runs,
// the application bundle it belongs to, when it started and with which
// arguments. Every field of one entry is read through one opened /proc/PID
// directory, so a pid reused during the scan never mixes two processes.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace RunningApplications {

enum class Error : std::uint8_t {
    unavailable, // /proc cannot be listed
};

struct Application {
    std::int32_t pid = 0;
    std::int32_t parent = 0;
    // Effective user id, as the owner of /proc/PID tells it.
    std::uint32_t uid = 0;
    // Boot-relative clock ticks, as /proc/PID/stat gives them; never shifted by the boot time.
    std::uint64_t startTicks = 0;
    // The path the kernel reports for the executable, without " (deleted)".
    std::string executablePath;
    // The kernel reported the executable as " (deleted)": the file the process
    // was started from was removed or replaced on disk.
    bool codeChanged = false;
    // The "X.app" folder when the executable lies directly in X.app/Contents/MacOS.
    std::optional<std::string> bundlePath;
    // The real argument list, argument zero first; absent when it could not be
    // read or is longer than `maxArgumentBytes`.
    std::optional<std::vector<std::string>> arguments;

    bool operator==(const Application&) const = default;
};

// The argument area read at most; the same bound the process-identification
// rules put on it.
inline constexpr std::size_t maxArgumentBytes = 65536;

struct Filter {
    // Processes whose effective user is not the caller's real user are left
    // out unless this is set (their executables are mostly unreadable anyway).
    bool otherUsers = false;
    // When set, only processes whose reported executable path it accepts are
    // read further; the cheap way to look for a few executables.
    std::function<bool(std::string_view executablePath)> executable{};
    // Whether to read the argument lists.
    bool arguments = true;
};

// Every live, non-zombie process with an executable (kernel threads have none)
// that passes the filter, in /proc's order.
std::expected<std::vector<Application>, Error> scan(const Filter& filter = {});
// One process, when it is live and has an executable.
std::optional<Application> read(std::int32_t pid, bool arguments = true);

// The X.app folder of an executable path directly inside X.app/Contents/MacOS.
std::optional<std::string> bundleOf(std::string_view executablePath);
// Splits a NUL-separated argument area; a missing final NUL is tolerated.
std::vector<std::string> splitArguments(std::string_view area);

// A running process pinned by a pidfd: signals reach this very process or
// nobody, never a later process that took its pid.
class Handle final {
public:
    using Clock = std::chrono::steady_clock;

    // Pins `pid` when it still is the process that started at `startTicks`.
    static std::optional<Handle> open(std::int32_t pid, std::uint64_t startTicks);
    static std::optional<Handle> open(const Application& application)
    {
        return open(application.pid, application.startTicks);
    }

    std::int32_t pid() const { return pid_; }
    // The pidfd: readable once the process has ended, for an event loop's notifier.
    int fd() const { return pidfd_.get(); }
    // The polite request to end (SIGTERM); false when it could not be sent.
    bool terminate() const;
    // The forced end (SIGKILL); false when it could not be sent.
    bool kill() const;
    // The process has ended (it may still wait to be reaped by its parent).
    bool ended() const;
    // Waits until the process has ended or the deadline passes; true when it ended.
    bool waitForEnd(Clock::time_point deadline) const;

private:
    Handle(UniqueFd pidfd, std::int32_t pid) : pidfd_(std::move(pidfd)), pid_(pid) {}
    bool signal(int number) const;

    UniqueFd pidfd_;
    std::int32_t pid_ = 0;
};

} // namespace RunningApplications
