#pragma once

// Ends processes a test left behind that are not its children (a receiver
// app the desktop app started, say): asked first, so that each runs its end,
// the sanitized build's leak check at exit included, whose report then fails
// the run; killed only when one has still not ended at the bound, which the
// leak check of a loaded machine can take long to reach.

#include "support/WaitUntil.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace TestSupport {

// The state letter of `pid` in /proc (R, S, T, Z...); 0 once it is gone.
inline char processState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return 0;
    const auto close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() ? 0 : line[close + 2];
}

// Whether `pid` has ended: gone, or a zombie its parent has yet to reap.
inline bool ended(pid_t pid)
{
    const char state = processState(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

inline void endProcesses(const std::vector<pid_t>& pids, std::chrono::milliseconds within = std::chrono::seconds(90))
{
    std::vector<pid_t> asked;
    for (const pid_t pid : pids) {
        // One stopped (held at its first instruction by a test, say) would
        // take the signal only once let go, and has nothing of its own to check.
        const char state = processState(pid);
        if (state == 'T' || state == 't') {
            ::kill(pid, SIGKILL);
        } else if (::kill(pid, SIGTERM) == 0) {
            asked.push_back(pid);
        }
    }
    waitUntil([&] { return std::ranges::all_of(asked, ended); }, within);
    for (const pid_t pid : asked) {
        if (!ended(pid)) ::kill(pid, SIGKILL);
    }
}

} // namespace TestSupport
