/*
 * Opens a process descriptor for a pid and polls it, without blocking, for the process's end.
 */
#include "relay/session/ClaudeHostWatch.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace ClaudeHostWatch {

UniqueFd open(std::int32_t pid)
{
    // Process descriptors are always close-on-exec.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool ended(int descriptor)
{
    // poll skips a negative descriptor and returns 0, which reads as not ended: ClaudeLineReader
    // rules that out first.
    pollfd entry{descriptor, POLLIN, 0};
    int ready = 0;
    do {
        ready = ::poll(&entry, 1, 0);
    } while (ready < 0 && errno == EINTR);
    // A failed poll's -1 counts as ended too.
    return ready != 0;
}

} // namespace ClaudeHostWatch
