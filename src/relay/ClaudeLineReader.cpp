#include "relay/ClaudeLineReader.h"

#include "relay/ClaudeHostWatch.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <utility>

// One read of up to a chunk after what is kept; what was handed out before
// is dropped first once it outweighs what is left, so that the buffer stays
// near one read's size.
ssize_t ClaudeLineReader::readMore(bool looked)
{
    if (start_ > chunk && start_ * 2 > buffer_.size()) {
        buffer_.erase(0, start_);
        start_ = 0;
        feed_ = std::string::npos;
    }
    const std::size_t kept = buffer_.size();
    ssize_t got = 0;
    int error = 0;
    buffer_.resize_and_overwrite(kept + chunk, [&](char* data, std::size_t) {
        got = ::read(fd_, data + kept, chunk);
        error = errno;
        return kept + (got > 0 ? static_cast<std::size_t>(got) : 0);
    });
    if (got > 0) {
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
        const std::size_t found = std::exchange(feed_, std::string::npos);
        const auto feed = found != std::string::npos ? found : buffer_.find('\n', scanned);
        if (feed != std::string::npos) {
            if (feed - start_ >= max) return failed;
            const std::string_view result(buffer_.data() + start_, feed - start_);
            start_ = feed + 1;
            ++linesOfRead_;
            return result;
        }
        if (buffer_.size() - start_ >= max) return failed;
        if (!deadline) deadline = ClaudeNativeIO::Clock::now() + std::chrono::duration_cast<ClaudeNativeIO::Clock::duration>(timeout);
        // The descriptor is non-blocking: what is there is read at once. After
        // a read that found nothing (here or the batching probe's), or one
        // that brought a single line, now handed out, the next waits for
        // bytes first: a read at once would most likely find nothing. A read
        // may drop what was handed out before.
        const std::size_t searched = buffer_.size() - start_;
        const bool waitFirst = dry_ || (lone() && searched == 0);
        if (waitFirst) {
            if (auto waited = wait(*deadline); !waited) return std::unexpected(waited.error());
        }
        const ssize_t got = readMore(waitFirst);
        scanned = start_ + searched;
        if (ended_) return std::unexpected(ClaudeNativeFailure::proof);
        if (got > 0) continue;
        if (got == 0) return failed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failed;
    }
}
