#pragma once

// A child started with a crafted argument list that says "ready" on its
// standard output once it has set itself up; killed and reaped with the test
// unless the test reaped it. Both waits are safety nets, stretched by the run's
// time scale.

#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace TestSupport {

class ReadyChild final {
public:
    ReadyChild(const std::string& executable, const std::vector<std::string>& arguments)
    {
        int pipe[2];
        if (::pipe2(pipe, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, pipe[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(pipe[1]);
        pollfd ready{pipe[0], POLLIN, 0};
        char line[6];
        ready_ = pid_ > 0 && ::poll(&ready, 1, static_cast<int>(scaled(std::chrono::seconds(60)).count())) == 1
                 && ::read(pipe[0], line, sizeof line) == 6;
        ::close(pipe[0]);
    }
    ~ReadyChild()
    {
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }
    ReadyChild(const ReadyChild&) = delete;
    ReadyChild& operator=(const ReadyChild&) = delete;

    pid_t pid() const { return pid_; }
    bool ready() const { return ready_; }
    // The signal that ended it, or -1 for a normal exit. A child still
    // running after `within` (times the run's scale) is killed, which fails
    // the test and says so, and reports SIGKILL.
    int reap(std::chrono::milliseconds within = std::chrono::seconds(60))
    {
        using namespace std::chrono_literals;
        int status = 0;
        const auto until = std::chrono::steady_clock::now() + scaled(within);
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                ADD_FAILURE() << "child " << pid_ << " killed by the test's deadline after " << scaledSeconds(within)
                              << " s";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        reaped_ = true;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
    bool reaped_ = false;
};

} // namespace TestSupport
