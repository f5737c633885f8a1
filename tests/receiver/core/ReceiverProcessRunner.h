#pragma once

// Runs a program to its end with given standard input, collecting its output.

#include "receiver/core/ReceiverChildProcess.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace ReceiverTest {

struct Ran {
    int status = -1;  // wait status
    std::string out;
    std::string err;
    pid_t pid = -1;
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
    const auto until = std::chrono::steady_clock::now() + deadline;
    bool outOpen = true;
    bool errOpen = true;
    while ((outOpen || errOpen) && std::chrono::steady_clock::now() < until) {
        pollfd fds[3] = {{child->output().get(), POLLIN, 0}, {child->errors().get(), POLLIN, 0},
                         {child->input() ? child->input().get() : -1, POLLOUT, 0}};
        if (!outOpen) fds[0].fd = -1;
        if (!errOpen) fds[1].fd = -1;
        ::poll(fds, 3, 100);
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
    if (outOpen || errOpen) child->kill();
    ran.status = child->wait();
    return ran;
}

} // namespace ReceiverTest
