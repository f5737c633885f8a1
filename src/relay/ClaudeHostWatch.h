#pragma once

// The engine's stamp, re-read after every read of the primary's stream and
// before every write to Claude Code. It keeps the engine's /proc/PID/stat
// open: one read describes that very process (a pid reused after the engine
// ends cannot answer through it), with its parent, start time and state. The
// user id, which a process of this user cannot change, is taken from the full
// stamp read at the start; the relay's 250-millisecond liveness check reads
// the whole stamp again.

#include "common/UniqueFd.h"
#include "platform/ClaudeProcessStamp.h"

#include <cstdint>
#include <optional>

class ClaudeHostWatch final {
public:
    // Nothing when the process cannot be read now.
    static std::optional<ClaudeHostWatch> open(std::int32_t pid);

    // The process's stamp now; nothing once it has ended, become a zombie, or
    // cannot be read.
    std::optional<ClaudeProcessStamp> stamp() const;

private:
    ClaudeHostWatch(UniqueFd stat, std::int32_t pid, std::uint32_t uid) : stat_(std::move(stat)), pid_(pid), uid_(uid) {}

    UniqueFd stat_;
    std::int32_t pid_;
    std::uint32_t uid_;
};
