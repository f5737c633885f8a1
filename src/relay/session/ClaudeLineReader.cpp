#include "relay/session/ClaudeLineReader.h"

#include "relay/session/ClaudeHostWatch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <utility>

bool ClaudeLineReader::buffered() const
{
    if (feed_ == none && end_ > start_) {
        const auto* found = static_cast<const char*>(std::memchr(data_ + start_, '\n', end_ - start_));
        if (found) feed_ = static_cast<std::size_t>(found - data_);
    }
    return feed_ != none;
}

void ClaudeLineReader::moveOn(std::size_t room)
{
    const std::size_t kept = end_ - start_;
    // A spare with room first, any free slot otherwise.
    std::size_t next = regions_.size();
    for (std::size_t index = 0; index < regions_.size(); ++index) {
        const Slot& slot = regions_[index];
        if (slot.used) continue;
        if (slot.size >= kept + room) {
            next = index;
            break;
        }
        if (next == regions_.size()) next = index;
    }
    if (next == regions_.size()) regions_.emplace_back();
    Slot& slot = regions_[next];
    if (slot.size < kept + room) {
        slot.size = std::max(regionSize, kept + room);
        slot.bytes = std::make_unique_for_overwrite<char[]>(slot.size);
    }
    slot.used = true;
    if (kept > 0) std::memcpy(slot.bytes.get(), data_ + start_, kept);
    if (data_) letGo(current_);
    current_ = static_cast<Region>(next);
    data_ = slot.bytes.get();
    start_ = 0;
    end_ = kept;
    feed_ = none;
}

void ClaudeLineReader::release(Region region)
{
    if (--regions_[region].holds == 0 && region != current_) letGo(region);
}

void ClaudeLineReader::letGo(Region region)
{
    Slot& slot = regions_[region];
    if (slot.holds > 0) return;
    slot.used = false;
    const auto spares = std::count_if(regions_.begin(), regions_.end(), [](const Slot& other) { return !other.used && other.bytes; });
    if (static_cast<std::size_t>(spares) > spareRegions) {
        slot.bytes.reset();
        slot.size = 0;
    }
}

// One read of up to a chunk after what has been read; in the next region,
// carrying the line not yet complete along, when this one has no room for it.
ssize_t ClaudeLineReader::readMore(bool looked)
{
    if (!data_ || regions_[current_].size - end_ < chunk) moveOn(chunk);
    const ssize_t got = ::read(fd_, data_ + end_, chunk);
    const int error = errno;
    if (got > 0) {
        end_ += static_cast<std::size_t>(got);
        ++reads_;
        linesOfRead_ = 0;
        if (!looked && watched_ >= 0 && ClaudeHostWatch::ended(watched_)) ended_ = true;
    }
    dry_ = got < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    errno = error;
    return got;
}

bool ClaudeLineReader::fill() { return !ended_ && readMore(false) > 0 && !ended_; }

std::expected<void, ClaudeNativeFailure> ClaudeLineReader::wait(ClaudeNativeIO::Deadline deadline)
{
    using namespace std::chrono;
    if (watched_ < 0) return ClaudeNativeIO::wait(fd_, POLLIN, deadline);
    for (;;) {
        const auto left = duration_cast<milliseconds>(deadline - ClaudeNativeIO::Clock::now());
        if (left.count() <= 0) return std::unexpected(ClaudeNativeFailure::protocolFailure);
        // At most a second at a time, as every wait of ours.
        std::array<pollfd, 2> entries{{{fd_, POLLIN, 0}, {watched_, POLLIN, 0}}};
        const int ready = ::poll(entries.data(), entries.size(), static_cast<int>(std::min<milliseconds::rep>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return std::unexpected(ClaudeNativeFailure::protocolFailure);
        if (ready <= 0) continue;
        if (entries[1].revents != 0) {
            ended_ = true;
            return std::unexpected(ClaudeNativeFailure::proof);
        }
        if ((entries[0].revents & (POLLERR | POLLNVAL)) != 0) return std::unexpected(ClaudeNativeFailure::protocolFailure);
        return {};
    }
}

std::expected<std::string_view, ClaudeNativeFailure> ClaudeLineReader::line(std::size_t max, ClaudeNativeIO::Seconds timeout)
{
    const auto failed = std::unexpected(ClaudeNativeFailure::protocolFailure);
    if (ended_) return std::unexpected(ClaudeNativeFailure::proof);
    // Taken once a line is not already here: most lines are.
    std::optional<ClaudeNativeIO::Clock::time_point> deadline;
    std::size_t scanned = start_;
    for (;;) {
        std::size_t feed = std::exchange(feed_, none);
        if (feed == none && end_ > scanned) {
            const auto* found = static_cast<const char*>(std::memchr(data_ + scanned, '\n', end_ - scanned));
            if (found) feed = static_cast<std::size_t>(found - data_);
        }
        if (feed != none) {
            if (feed - start_ >= max) return failed;
            const std::string_view result(data_ + start_, feed - start_);
            start_ = feed + 1;
            lineRegion_ = current_;
            ++linesOfRead_;
            return result;
        }
        const std::size_t searched = end_ - start_;
        if (searched >= max) return failed;
        if (!deadline) deadline = ClaudeNativeIO::Clock::now() + std::chrono::duration_cast<ClaudeNativeIO::Clock::duration>(timeout);
        // The descriptor is non-blocking: what is there is read at once. After
        // a read that found nothing (here or the batching probe's), or one
        // that brought a single line, now handed out, the next waits for
        // bytes first: a read at once would most likely find nothing.
        const bool waitFirst = dry_ || (lone() && searched == 0);
        if (waitFirst) {
            if (auto waited = wait(*deadline); !waited) return std::unexpected(waited.error());
        }
        const ssize_t got = readMore(waitFirst);
        // A read may have moved what was searched to the next region.
        scanned = start_ + searched;
        if (ended_) return std::unexpected(ClaudeNativeFailure::proof);
        if (got > 0) continue;
        if (got == 0) return failed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failed;
    }
}
