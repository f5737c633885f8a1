#pragma once

// The one way this system starts a program. The new program gets exactly the
// descriptors meant for it: its three standard streams and the descriptors
// the caller names, nothing else. Whatever this process holds open without
// close-on-exec (a library's sockets, such as the web engine's, or what this
// process itself inherited) stays here, so a started program never keeps
// another process's pipes or sockets alive. It starts with default signal
// dispositions and an empty signal mask, whatever this process ignores or
// blocks.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <array>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace ProcessStart {

// A standard stream the program gets on /dev/null.
inline constexpr int nullDevice = -1;

// A descriptor of ours that the program gets under `number` (3 or above).
struct Passed {
    int ours = -1;
    int number = -1;
};

struct Plan {
    std::string executable;             // an absolute path; also argument zero
    std::vector<std::string> arguments; // after argument zero
    // "NAME=value" entries; none: this process's own environment.
    std::optional<std::vector<std::string>> environment;
    // Ours for standard input, output and error, or nullDevice.
    std::array<int, 3> streams{nullDevice, nullDevice, nullDevice};
    std::vector<Passed> passed;
    std::optional<std::string> folder; // its working folder; none: this process's
    bool newSession = false;
    // Started as a grandchild that the system adopts: never this process's
    // child, so nothing here has to reap it. Always in a new session.
    bool detached = false;
};

struct Started {
    pid_t pid = -1;
    // Readable once the program has ended; only for a child (not detached).
    UniqueFd pidFd;
};

// How long a start may take until the program's executable is loaded.
inline constexpr std::chrono::milliseconds startDeadline{5000};

// Starts the program and returns once its executable is loaded. The error is
// the errno of what failed, the program's exec included.
std::expected<Started, int> start(const Plan& plan);

} // namespace ProcessStart
