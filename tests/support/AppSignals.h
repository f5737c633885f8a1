#pragma once

// Runs test code under the signal settings of the apps: SIGPIPE ignored and
// SIGTERM blocked (it arrives through a signalfd), restoring both afterwards.
// Children and launched programs must not inherit either.

#include <pthread.h>

#include <csignal>

namespace TestSupport {

template <typename Body>
void asTheApp(Body body)
{
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    sigset_t blocked;
    sigset_t old;
    ::sigemptyset(&blocked);
    ::sigaddset(&blocked, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
    body();
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    std::signal(SIGPIPE, previous);
}

} // namespace TestSupport
