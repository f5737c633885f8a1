#pragma once

// Descriptors 0, 1 and 2 as a process finds them at start. A parent may start
// us with any of them closed; the next descriptor we open (a socket, a lock
// file, a signal descriptor) would then take a standard stream's number, and
// a later write meant for standard output or a diagnostic on standard error
// would land in it. Every executable calls `occupy` first thing in main.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace StandardStreams {

// Puts /dev/null on whichever of descriptors 0, 1 and 2 is closed; false when
// that cannot be done, and the process must not go on.
inline bool occupy() noexcept
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // Not close-on-exec: a child started later inherits its streams from us.
        int opened = -1;
        do {
            opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) return false;
        // The lowest free number is this one, since the lower ones are open.
        if (opened != fd) {
            const bool moved = ::dup2(opened, fd) == fd;
            ::close(opened);
            if (!moved) return false;
        }
    }
    return true;
}

} // namespace StandardStreams
