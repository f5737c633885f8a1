#pragma once

// The one reader of an inotify descriptor: cuts what read(2) returns into
// events, bounded by the bytes actually read, and drains a non-blocking
// descriptor a bounded number of reads at a time so that a flood of events
// never holds its caller's event loop (what is left wakes it again).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

namespace FolderEvents {

struct Event {
    int watch = -1;
    std::uint32_t mask = 0;
    // The entry's name inside the watched folder; empty for the folder itself.
    std::string_view name;
};

// Bytes asked of one read; the kernel never splits an event across reads.
inline constexpr std::size_t readBytes = 4096;
// Reads per drain before the rest is left for the next wake-up.
inline constexpr int maxReads = 64;

// Every whole event in `bytes`; a record that claims more than is there ends the walk.
void forEach(std::span<const char> bytes, const std::function<void(const Event&)>& visit);

// Reads a non-blocking inotify descriptor until it is empty (or maxReads
// reads) and hands each event to `visit`. Never blocks.
void drain(int fd, const std::function<void(const Event&)>& visit);

} // namespace FolderEvents
