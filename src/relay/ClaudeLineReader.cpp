#include "relay/ClaudeLineReader.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

std::expected<std::string, ClaudeNativeFailure> ClaudeLineReader::line(std::size_t max, ClaudeNativeIO::Seconds timeout)
{
    const auto failed = std::unexpected(ClaudeNativeFailure::protocolFailure);
    const auto deadline = ClaudeNativeIO::Clock::now() + std::chrono::duration_cast<ClaudeNativeIO::Clock::duration>(timeout);
    std::size_t scanned = start_;
    for (;;) {
        const auto feed = buffer_.find('\n', scanned);
        if (feed != std::string::npos) {
            if (feed - start_ >= max) return failed;
            std::string result = buffer_.substr(start_, feed - start_);
            start_ = feed + 1;
            // Drop what has been handed out once it outweighs what is left.
            if (start_ > 65536 && start_ * 2 > buffer_.size()) {
                buffer_.erase(0, start_);
                start_ = 0;
            }
            return result;
        }
        if (buffer_.size() - start_ >= max) return failed;
        scanned = buffer_.size();
        if (!ClaudeNativeIO::wait(fd_, POLLIN, deadline)) return failed;
        char chunk[65536];
        const ssize_t got = ::read(fd_, chunk, sizeof chunk);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return failed;
        }
        if (got == 0) return failed;
        buffer_.append(chunk, static_cast<std::size_t>(got));
    }
}
