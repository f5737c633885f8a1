#include "platform/ProcessStamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>

namespace {

// /proc/PID/stat and the head of /proc/PID/status fit one page. One bounded
// read at offset 0 of a file opened through the pinned directory: the kernel
// renders the whole text for the first read, so a short read is the end and
// no second read is made. A read that fills the buffer may cut a line; only
// the whole lines are kept (status carries the fields read here near its top).
constexpr std::size_t procTextSize = 4096;
using ProcText = std::array<char, procTextSize>;

std::optional<std::string_view> readOnce(int directory, const char* name, ProcText& buffer)
{
    const UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    ssize_t count = 0;
    do {
        count = ::pread(fd.get(), buffer.data(), buffer.size(), 0);
    } while (count < 0 && errno == EINTR);
    if (count <= 0) return std::nullopt;
    std::string_view text(buffer.data(), static_cast<std::size_t>(count));
    if (text.size() == buffer.size()) {
        const auto last = text.rfind('\n');
        if (last == std::string_view::npos) return std::nullopt;
        text = text.substr(0, last + 1);
    }
    return text;
}

template <typename T>
bool parseNumber(std::string_view text, T& out)
{
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size();
}

// The rest of the first line of /proc/PID/status that begins with `label`.
std::optional<std::string_view> statusLine(std::string_view status, std::string_view label)
{
    std::size_t position = 0;
    while (position < status.size()) {
        auto end = status.find('\n', position);
        if (end == std::string_view::npos) end = status.size();
        const std::string_view line = status.substr(position, end - position);
        position = end + 1;
        if (line.starts_with(label)) return line.substr(label.size());
    }
    return std::nullopt;
}

std::uint64_t ticksPerSecond()
{
    static const std::uint64_t hz = [] {
        const long value = ::sysconf(_SC_CLK_TCK);
        return value > 0 ? static_cast<std::uint64_t>(value) : 100U;
    }();
    return hz;
}

} // namespace

std::optional<ProcessStamp::StatFields> ProcessStamp::parseStat(std::string_view text)
{
    const auto open = text.find(" (");
    const auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    StatFields fields;
    if (!parseNumber(text.substr(0, open), fields.pid)) return std::nullopt;
    // After ") ": state is field 3, ppid field 4, starttime field 22.
    std::string_view rest = text.substr(close + 1);
    int field = 2;
    while (!rest.empty()) {
        if (rest.front() != ' ') return std::nullopt;
        rest.remove_prefix(1);
        // Read for every frame the relay delivers: a plain scan, not find_first_of.
        std::size_t end = 0;
        while (end < rest.size() && rest[end] != ' ' && rest[end] != '\n') ++end;
        if (end == rest.size()) end = std::string_view::npos;
        const std::string_view value = rest.substr(0, end);
        ++field;
        if (field == 3) {
            if (value.size() != 1) return std::nullopt;
            fields.state = value.front();
        } else if (field == 4) {
            if (!parseNumber(value, fields.parent)) return std::nullopt;
        } else if (field == 22) {
            if (!parseNumber(value, fields.startTicks)) return std::nullopt;
        } else if (field == 38) {
            int signal = 0;
            if (!parseNumber(value, signal)) return std::nullopt;
            fields.exitSignal = signal;
            return fields;
        }
        if (end == std::string_view::npos || rest[end] == '\n') break;
        rest.remove_prefix(end);
    }
    if (field < 22) return std::nullopt;
    return fields;
}

std::optional<std::uint32_t> ProcessStamp::parseEffectiveUid(std::string_view status)
{
    auto line = statusLine(status, "Uid:");
    if (!line) return std::nullopt;
    // real, effective, saved, file system
    std::uint32_t values[4] = {};
    int index = 0;
    while (!line->empty() && index < 4) {
        const auto start = line->find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        line->remove_prefix(start);
        const auto stop = line->find_first_of(" \t");
        if (!parseNumber(line->substr(0, stop), values[index])) return std::nullopt;
        ++index;
        line->remove_prefix(stop == std::string_view::npos ? line->size() : stop);
    }
    if (index != 4) return std::nullopt;
    return values[1];
}

std::optional<std::int32_t> ProcessStamp::parseThreadGroup(std::string_view status)
{
    auto line = statusLine(status, "Tgid:");
    if (!line) return std::nullopt;
    const auto start = line->find_first_not_of(" \t");
    if (start == std::string_view::npos) return std::nullopt;
    std::int32_t group = 0;
    if (!parseNumber(line->substr(start), group)) return std::nullopt;
    return group;
}

std::optional<std::int32_t> ProcessStamp::readThreadGroupAt(int procDirectory)
{
    ProcText buffer;
    const auto status = readOnce(procDirectory, "status", buffer);
    if (!status) return std::nullopt;
    return parseThreadGroup(*status);
}

std::optional<ProcessStamp::StatFields> ProcessStamp::readStatAt(int procDirectory)
{
    ProcText buffer;
    const auto stat = readOnce(procDirectory, "stat", buffer);
    if (!stat) return std::nullopt;
    return parseStat(*stat);
}

bool ProcessStamp::isZombie(std::int32_t pid)
{
    const auto directory = openProcess(pid);
    const auto fields = directory ? readStatAt(directory->get()) : std::nullopt;
    return fields && fields->ended();
}

void ProcessStamp::splitTicks(std::uint64_t ticks, std::uint64_t& seconds, std::uint64_t& microseconds)
{
    const std::uint64_t hz = ticksPerSecond();
    seconds = ticks / hz;
    microseconds = (ticks % hz) * 1000000U / hz;
}

std::expected<UniqueFd, Platform::Failure> ProcessStamp::openProcess(std::int32_t pid)
{
    if (pid < 1) return std::unexpected(Platform::Failure::proof);
    char path[24];
    std::snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    UniqueFd fd(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::unexpected(Platform::Failure::proof);
    return fd;
}

std::expected<ProcessStamp, Platform::Failure> ProcessStamp::readAt(int procDirectory, std::int32_t pid,
                                                                               int pidfd)
{
    if (pid < 2) return std::unexpected(Platform::Failure::proof);
    // One file and one status: the owner of a /proc/PID folder is the
    // process's effective uid, taken afresh at each fstat and kept even when
    // the process cannot be dumped (only the files inside then turn root's);
    // a process already gone reads as root's, and its stat file no longer
    // opens. /proc/PID/status would tell the same uid, at the cost of a second
    // file that the kernel renders line by line.
    struct stat folder {};
    if (::fstat(procDirectory, &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::unexpected(Platform::Failure::proof);
    // Opened before the stat file is read through the folder: when that read
    // finds the folder's process still there, it was there all along, so the
    // pid named no other process when the descriptor was opened.
    UniqueFd own;
    if (pidfd < 0) {
        own.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        pidfd = own.get();
    }
    struct stat descriptor {};
    const bool described = pidfd >= 0 && ::fstat(pidfd, &descriptor) == 0;
    ProcText buffer;
    const auto stat = readOnce(procDirectory, "stat", buffer);
    if (!stat) return std::unexpected(Platform::Failure::proof);
    const auto fields = parseStat(*stat);
    // /proc also answers for a thread's id, with that id in its stat line; only
    // the leader of a thread group is a process.
    if (!fields || fields->pid != pid || !fields->leader()) return std::unexpected(Platform::Failure::proof);
    // A zombie has no code left to check and its pid is about to be freed.
    if (fields->ended()) {
        return std::unexpected(Platform::Failure::proof);
    }
    const auto uid = static_cast<std::uint32_t>(folder.st_uid);
    if (uid != static_cast<std::uint32_t>(::getuid())) return std::unexpected(Platform::Failure::proof);
    ProcessStamp stamp{.pid = pid, .parent = fields->parent, .uid = uid};
    splitTicks(fields->startTicks, stamp.seconds, stamp.microseconds);
    if (described) stamp.pidInode = static_cast<std::uint64_t>(descriptor.st_ino);
    return stamp;
}

std::expected<ProcessStamp, Platform::Failure> ProcessStamp::read(std::int32_t pid)
{
    if (pid < 2) return std::unexpected(Platform::Failure::proof);
    auto directory = openProcess(pid);
    if (!directory) return std::unexpected(directory.error());
    return readAt(directory->get(), pid);
}

bool ProcessStamp::isLive(const ProcessStamp& stamp)
{
    const auto fresh = read(stamp.pid);
    return fresh && *fresh == stamp;
}

std::optional<std::string> ProcessStamp::executableAt(int procDirectory)
{
    // Room for the longest path and the kernel's " (deleted)".
    std::array<char, PATH_MAX + 16> buffer{};
    const ssize_t length = ::readlinkat(procDirectory, "exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/') return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}
