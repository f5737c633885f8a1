#pragma once

// Lines from one connection that a single reader owns for good (the relay's
// primary): bytes are taken in large reads and kept between lines, where a
// shared descriptor's reader must peek so as to leave the next line in place.
// The same limits as ClaudeNativeIO::line: at most `max - 1` bytes before the
// line feed, every line within its deadline.
//
// A reader may also watch a descriptor that must not become readable (the
// engine's process descriptor, readable once the engine has ended): every read
// that brings bytes is covered by a look at it, taken in the same wait as the
// bytes or, for a read made at once, right after it. Once it is readable the
// stream is over: no further line is handed out.

#include "relay/ClaudeNativeFailure.h"
#include "relay/ClaudeNativeIO.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <sys/types.h>

class ClaudeLineReader final {
public:
    explicit ClaudeLineReader(int fd, int watched = -1) : fd_(fd), watched_(watched) {}

    // One line without its line feed, valid until the next call; protocolFailure
    // on end of stream, a read error, the deadline or a line of `max` bytes or
    // more before its line feed; proof once the watched descriptor is readable.
    // The descriptor must be non-blocking.
    std::expected<std::string_view, ClaudeNativeFailure> line(std::size_t max, ClaudeNativeIO::Seconds timeout);
    // A whole line is already here: the next `line` returns without waiting.
    bool buffered() const
    {
        if (feed_ == std::string::npos) feed_ = buffer_.find('\n', start_);
        return feed_ != std::string::npos;
    }
    // One read of what has arrived, without waiting; true when it brought
    // bytes. The same failures as `line` end the stream for the next `line`.
    bool fill();
    // The watched descriptor has been found readable.
    bool watchedEnded() const { return ended_; }
    // How many reads have brought bytes so far: lines handed out while it
    // stays the same arrived together.
    std::uint64_t reads() const { return reads_; }
    // The last read brought at most the one line handed out since: its
    // sender writes a line at a time, and a read now would most likely find
    // nothing.
    bool lone() const { return linesOfRead_ <= 1; }

private:
    static constexpr std::size_t chunk = 262144;
    // `looked`: the watched descriptor was looked at just before, in the wait.
    ssize_t readMore(bool looked);
    // Waits for bytes, or for the watched descriptor, until the deadline.
    std::expected<void, ClaudeNativeFailure> wait(ClaudeNativeIO::Deadline deadline);

    int fd_;
    int watched_;
    bool ended_ = false;
    std::uint64_t reads_ = 0;
    std::uint64_t linesOfRead_ = 0;
    // The last read found nothing: the next one waits for bytes.
    bool dry_ = false;
    std::string buffer_;
    std::size_t start_ = 0;
    // The line feed `buffered` found, so that `line` does not look again.
    mutable std::size_t feed_ = std::string::npos;
};
