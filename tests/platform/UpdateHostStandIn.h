#pragma once

// The update host stand-in (node, HTTPS) started for one test: it serves the
// files of one folder and answers on a loopback port that the client reaches
// under the development update host's name, checked against the test build's
// own certificate authority.

#include "platform/HttpsClient.h"
#include "support/TimeScale.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

extern char** environ;

namespace TestSupport {

class UpdateHostStandIn final {
public:
    explicit UpdateHostStandIn(const std::string& root)
    {
        int out[2];
        int in[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        const std::string dir = MOVRA_TEST_HTTPS_DIR;
        std::vector<std::string> arguments{MOVRA_NODE_PROGRAM, MOVRA_UPDATE_HOST_SCRIPT, "--cert", dir + "/server.pem",
                                           "--key", dir + "/server.key", "--root", root};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        // Node starts slowly on a loaded machine; the bound only ends a stand-in that never says its port.
        const auto until = std::chrono::steady_clock::now() + TestSupport::scaled(std::chrono::seconds(10));
        std::string line;
        pollfd ready{out[0], POLLIN, 0};
        char c = 0;
        while (pid_ > 0 && line.size() < 32) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
            if (left <= 0 || ::poll(&ready, 1, static_cast<int>(left)) != 1 || ::read(out[0], &c, 1) != 1 || c == '\n')
                break;
            line += c;
        }
        ::close(out[0]);
        if (line.rfind("port ", 0) == 0) port_ = std::stoi(line.substr(5));
    }
    ~UpdateHostStandIn()
    {
        if (stdin_ >= 0) ::close(stdin_);
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    UpdateHostStandIn(const UpdateHostStandIn&) = delete;
    UpdateHostStandIn& operator=(const UpdateHostStandIn&) = delete;

    bool ready() const { return port_ > 0; }
    static std::string host() { return MOVRA_TEST_UPDATE_HOST; }
    std::string url(const std::string& path) const { return "https://" + host() + path; }
    // What the test build hands the client: its authority, and the host name sent to this port.
    Https::Trust trust() const
    {
        return {std::string(MOVRA_TEST_HTTPS_DIR) + "/ca.pem",
                {host() + ":443:127.0.0.1:" + std::to_string(port_)}};
    }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

} // namespace TestSupport
