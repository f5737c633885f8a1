#pragma once

// Lines from one connection that a single reader owns for good (the relay's
// primary): bytes are taken in large reads and kept between lines, where a
// shared descriptor's reader must peek so as to leave the next line in place.
// The same limits as ClaudeNativeIO::line: at most `max - 1` bytes before the
// line feed, every line within its deadline.
//
// Bytes are read into regions of several reads each and never moved while
// lines of theirs may be in use: a caller that holds a region keeps the lines
// handed out from it where they are (the relay writes a batch of frames and
// makes their digests straight from them). Only the start of a line not yet
// complete moves, to the next region, when a region is full.
//
// A reader may also watch a descriptor that must not become readable (the
// engine's process descriptor, readable once the engine has ended): every read
// that brings bytes is covered by a look at it, taken in the same wait as the
// bytes or, for a read made at once, right after it. Once it is readable the
// stream is over: no further line is handed out.

#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <sys/types.h>

class ClaudeLineReader final {
public:
    using Region = std::uint32_t;

    explicit ClaudeLineReader(int fd, int watched = -1) : fd_(fd), watched_(watched) {}
    ClaudeLineReader(const ClaudeLineReader&) = delete;
    ClaudeLineReader& operator=(const ClaudeLineReader&) = delete;

    // One line without its line feed; protocolFailure on end of stream, a
    // read error, the deadline or a line of `max` bytes or more before its
    // line feed; proof once the watched descriptor is readable. The
    // descriptor must be non-blocking. The line lasts until the next call
    // of `line` or `fill`, or for as long as its region is held; its line
    // feed stands right after it.
    std::expected<std::string_view, ClaudeNativeFailure> line(std::size_t max, ClaudeNativeIO::Seconds timeout);
    // The region of the line handed out last.
    Region region() const { return lineRegion_; }
    // Keeps the region's bytes where they are until as many releases.
    void hold(Region region) { ++regions_[region].holds; }
    void release(Region region);
    // A whole line is already here: the next `line` returns without waiting.
    bool buffered() const;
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
    // Reads go into a region until less than a chunk is left in it.
    static constexpr std::size_t regionSize = 4 * chunk;
    // Released regions kept for the next: their pages are the process's already.
    static constexpr std::size_t spareRegions = 4;
    static constexpr std::size_t none = static_cast<std::size_t>(-1);
    struct Slot {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
        std::uint32_t holds = 0;
        bool used = false; // being read into, or held
    };

    // `looked`: the watched descriptor was looked at just before, in the wait.
    ssize_t readMore(bool looked);
    // Carries the line not yet complete over to a region with room for a
    // chunk after it.
    void moveOn(std::size_t room);
    void letGo(Region region);
    // Waits for bytes, or for the watched descriptor, until the deadline.
    std::expected<void, ClaudeNativeFailure> wait(ClaudeNativeIO::Deadline deadline);

    int fd_;
    int watched_;
    bool ended_ = false;
    std::uint64_t reads_ = 0;
    std::uint64_t linesOfRead_ = 0;
    // The last read found nothing: the next one waits for bytes.
    bool dry_ = false;
    std::vector<Slot> regions_;
    Region current_ = 0;
    Region lineRegion_ = 0;
    char* data_ = nullptr; // the current region's bytes
    std::size_t start_ = 0; // of what has not been handed out
    std::size_t end_ = 0;   // of what has been read
    // The line feed `buffered` found, so that `line` does not look again.
    mutable std::size_t feed_ = none;
};
