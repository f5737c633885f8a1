#pragma once

// The engine that started the relay, held by its process descriptor: the
// descriptor names that very process (a pid reused after it ends cannot
// answer through it) and becomes readable once the process has ended. The
// primary's stream waits on it beside its own bytes, so that a frame needs
// no look of its own at the engine; the relay's 250-millisecond liveness
// check still reads the engine's whole stamp.

#include "common/UniqueFd.h"

#include <cstdint>

namespace ClaudeHostWatch {

// A descriptor of the process that has `pid` now; invalid when it has
// ended or the kernel gives none. It names whatever process has `pid` at
// this moment: a check of the expected stamp made after it confirms whom.
UniqueFd open(std::int32_t pid);

// True once the process of `descriptor` has ended, or when the kernel cannot
// say; one system call.
bool ended(int descriptor);

} // namespace ClaudeHostWatch
