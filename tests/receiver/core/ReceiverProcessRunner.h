#pragma once

// Runs a program to its end with given standard input, collecting its output.
// The deadline only ends a failing run: it is stretched by the run's time
// scale, and a program still running then is killed and said to be.

#include "receiver/core/ReceiverChildProcess.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace ReceiverTest {

struct Ran {
    int status = -1;  // wait status
    std::string out;
    std::string err;
    pid_t pid = -1;
    long long killedAfterSeconds = 0; // the test's own deadline ended it after this long
};

inline Ran run(const ReceiverPersonality::ChildPlan& plan, const std::string& input = {},
               std::chrono::seconds deadline = std::chrono::seconds(30))
{
    Ran ran;
    auto child = ReceiverChildProcess::spawn(plan, ReceiverChildProcess::Streams::pipes);
    if (!child) return ran;
    ran.pid = child->pid();
    std::string_view pending = input;
    if (pending.empty()) child->input().reset();
    const auto until = std::chrono::steady_clock::now() + TestSupport::scaled(deadline);
    bool outOpen = true;
    bool errOpen = true;
    // Until the program has closed its output and ended: a program that
    // closes its streams early still gets its end waited for, to the deadline.
    while ((outOpen || errOpen || child->running()) && std::chrono::steady_clock::now() < until) {
        pollfd fds[3] = {{child->output().get(), POLLIN, 0}, {child->errors().get(), POLLIN, 0},
                         {child->input() ? child->input().get() : -1, POLLOUT, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        if (!outOpen && !errOpen) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        else ::poll(fds, 3, 100);
        char buffer[65536];
        if (fds[2].revents != 0 && child->input()) {
            const ssize_t n = ::write(child->input().get(), pending.data(), pending.size());
            if (n > 0) pending.remove_prefix(static_cast<std::size_t>(n));
            if (n <= 0 || pending.empty()) child->input().reset();
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) (i == 0 ? ran.out : ran.err).append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || errno != EAGAIN) (i == 0 ? outOpen : errOpen) = false;
        }
    }
    if (child->running()) {
        child->kill();
        ran.killedAfterSeconds = TestSupport::scaledSeconds(deadline);
    }
    ran.status = child->wait();
    return ran;
}

// How the program ended, as a failure's message says it.
inline std::string ending(const Ran& ran)
{
    if (ran.pid < 0) return "it did not start";
    if (ran.killedAfterSeconds > 0)
        return "killed by the test's deadline after " + std::to_string(ran.killedAfterSeconds) + " s";
    if (WIFSIGNALED(ran.status))
        return "ended by signal " + std::to_string(WTERMSIG(ran.status)) + " (" + ::strsignal(WTERMSIG(ran.status)) + ")";
    return "exited with status " + std::to_string(WEXITSTATUS(ran.status));
}

// Passes when the program ended by itself, with an exit status; otherwise
// says what ended it, with what it wrote to its standard error.
inline ::testing::AssertionResult exitedByItself(const Ran& ran)
{
    if (ran.pid >= 0 && ran.killedAfterSeconds == 0 && WIFEXITED(ran.status)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << ending(ran) << "; its standard error: " << ran.err;
}

} // namespace ReceiverTest
