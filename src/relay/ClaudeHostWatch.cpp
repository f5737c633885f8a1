#include "relay/ClaudeHostWatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <string_view>

std::optional<ClaudeHostWatch> ClaudeHostWatch::open(std::int32_t pid)
{
    auto directory = ClaudeProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto first = ClaudeProcessStamp::readAt(directory->get(), pid);
    if (!first) return std::nullopt;
    UniqueFd stat(::openat(directory->get(), "stat", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!stat) return std::nullopt;
    return ClaudeHostWatch(std::move(stat), pid, first->uid);
}

std::optional<ClaudeProcessStamp> ClaudeHostWatch::stamp() const
{
    std::array<char, 4096> buffer; // filled by the read; read often, so not cleared first
    // /proc renders the file anew for every read from offset 0.
    const ssize_t got = ::pread(stat_.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0 || static_cast<std::size_t>(got) == buffer.size()) return std::nullopt;
    const auto fields = ClaudeProcessStamp::parseStat(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!fields || fields->pid != pid_ || fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') {
        return std::nullopt;
    }
    ClaudeProcessStamp stamp{.pid = pid_, .parent = fields->parent, .uid = uid_};
    ClaudeProcessStamp::splitTicks(fields->startTicks, stamp.seconds, stamp.microseconds);
    return stamp;
}
