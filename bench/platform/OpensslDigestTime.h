#pragma once

// The anchor both file benchmarks compare with: `openssl dgst -sha256` of one
// file, as a whole process, in milliseconds (-1 when it could not run).

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <string>

extern char** environ;

namespace BenchAnchor {

inline double opensslDigestMilliseconds(const char* openssl, const std::string& path)
{
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>(openssl), const_cast<char*>("dgst"), const_cast<char*>("-sha256"),
                    const_cast<char*>(path.c_str()), nullptr};
    const bool spawned = ::posix_spawn(&pid, openssl, &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace BenchAnchor
