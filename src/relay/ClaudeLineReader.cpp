#include "relay/ClaudeLineReader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

// One read of up to a chunk after what is kept; what was handed out before
// is dropped first once it outweighs what is left, so that the buffer stays
// near one read's size.
ssize_t ClaudeLineReader::readMore()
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
    }
    dry_ = got < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    errno = error;
    return got;
}

bool ClaudeLineReader::fill() { return readMore() > 0; }

std::expected<std::string_view, ClaudeNativeFailure> ClaudeLineReader::line(std::size_t max, ClaudeNativeIO::Seconds timeout)
{
    const auto failed = std::unexpected(ClaudeNativeFailure::protocolFailure);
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
        if (waitFirst && !ClaudeNativeIO::wait(fd_, POLLIN, *deadline)) return failed;
        const ssize_t got = readMore();
        scanned = start_ + searched;
        if (got > 0) continue;
        if (got == 0) return failed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return failed;
    }
}
