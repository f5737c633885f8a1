#include "relay/ClaudeHostWatch.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <string_view>

namespace {

// The kernel's first form of PIDFD_GET_INFO's record; newer kernels fill
// what this size holds.
struct ProcessInfo {
    std::uint64_t mask;
    std::uint64_t cgroup;
    std::uint32_t pid, tgid, parent, ruid, rgid, euid, egid, suid, sgid, fsuid, fsgid;
    std::int32_t exitCode;
};
static_assert(sizeof(ProcessInfo) == 64);
constexpr unsigned long getInfo = _IOWR(0xFF, 11, ProcessInfo);
constexpr std::uint64_t pidAndCredentials = 0x1 | 0x2;

std::optional<ProcessInfo> infoOf(int process)
{
    ProcessInfo info{};
    info.mask = pidAndCredentials;
    if (::ioctl(process, getInfo, &info) != 0) return std::nullopt;
    if ((info.mask & pidAndCredentials) != pidAndCredentials) return std::nullopt;
    return info;
}

} // namespace

std::optional<ClaudeHostWatch> ClaudeHostWatch::open(std::int32_t pid)
{
    auto directory = ClaudeProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // Read after the descriptor was opened: the process the directory names
    // was still there, so the descriptor names it too.
    const auto first = ClaudeProcessStamp::readAt(directory->get(), pid, process.get());
    if (!first) return std::nullopt;
    if (process && !infoOf(process.get())) process.reset();
    // The stat file only where the kernel cannot answer for the descriptor.
    UniqueFd stat;
    if (!process) {
        stat.reset(::openat(directory->get(), "stat", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!stat) return std::nullopt;
    }
    return ClaudeHostWatch(std::move(process), std::move(stat), *first);
}

std::optional<ClaudeProcessStamp> ClaudeHostWatch::stamp() const
{
    return process_ ? fromProcess() : fromStat();
}

std::optional<ClaudeProcessStamp> ClaudeHostWatch::fromProcess() const
{
    const auto info = infoOf(process_.get());
    if (!info || static_cast<std::int32_t>(info->pid) != first_.pid) return std::nullopt;
    ClaudeProcessStamp stamp = first_;
    stamp.parent = static_cast<std::int32_t>(info->parent);
    stamp.uid = info->euid;
    return stamp;
}

std::optional<ClaudeProcessStamp> ClaudeHostWatch::fromStat() const
{
    std::array<char, 4096> buffer; // filled by the read; read often, so not cleared first
    // /proc renders the file anew for every read from offset 0.
    const ssize_t got = ::pread(stat_.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0 || static_cast<std::size_t>(got) == buffer.size()) return std::nullopt;
    const auto fields = ClaudeProcessStamp::parseStat(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!fields || fields->pid != first_.pid || fields->ended()) return std::nullopt;
    ClaudeProcessStamp stamp = first_;
    stamp.parent = fields->parent;
    ClaudeProcessStamp::splitTicks(fields->startTicks, stamp.seconds, stamp.microseconds);
    return stamp;
}
