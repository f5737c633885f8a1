#pragma once

// The engine's stamp, re-read after every read of the primary's stream and
// before every write to Claude Code, so it must be cheap. It holds the engine
// itself: a process descriptor where the kernel answers for one (Linux 6.13
// on: its parent and user in one call), else the engine's open
// /proc/PID/stat. Either describes that very process (a pid reused after the
// engine ends cannot answer through it) and keeps its start time. The
// relay's 250-millisecond liveness check reads the whole stamp again.

#include "common/UniqueFd.h"
#include "platform/ClaudeProcessStamp.h"

#include <cstdint>
#include <optional>

class ClaudeHostWatch final {
public:
    // Nothing when the process cannot be read now.
    static std::optional<ClaudeHostWatch> open(std::int32_t pid);

    // The process's stamp now; nothing once it has been collected or cannot
    // be read. Through /proc an ended process not collected yet (a zombie)
    // gives nothing either; through the process descriptor it still
    // answers: callers that need it alive ask afterwards whether it is still
    // their parent, which an ended process no longer is.
    std::optional<ClaudeProcessStamp> stamp() const;

private:
    ClaudeHostWatch(UniqueFd process, UniqueFd stat, const ClaudeProcessStamp& first)
        : process_(std::move(process)), stat_(std::move(stat)), first_(first)
    {
    }
    std::optional<ClaudeProcessStamp> fromProcess() const;
    std::optional<ClaudeProcessStamp> fromStat() const;

    UniqueFd process_; // not valid where the kernel cannot say
    UniqueFd stat_;    // only without process_
    ClaudeProcessStamp first_;
};
