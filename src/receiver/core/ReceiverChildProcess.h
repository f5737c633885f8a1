#pragma once

// One child process started through ProcessStart, followed through a pidfd so
// that its end can be polled for (and watched by an event loop) without a
// SIGCHLD handler. The child gets its standard streams and no other
// descriptor of ours, and starts with default signal dispositions and an
// empty mask, whatever this process ignores (SIGPIPE).

#include "common/UniqueFd.h"
#include "receiver/core/ReceiverPersonality.h"

#include <sys/types.h>

#include <expected>
#include <optional>
#include <utility>

class ReceiverChildProcess final {
public:
    enum class Streams {
        inherit,  // the child shares this process's standard streams
        pipes,    // three new pipes; this side gets their other ends
    };

    // The errno of the failed start.
    static std::expected<ReceiverChildProcess, int> spawn(const ReceiverPersonality::ChildPlan& plan, Streams streams);

    ReceiverChildProcess(ReceiverChildProcess&& other) noexcept;
    ReceiverChildProcess& operator=(ReceiverChildProcess&& other) noexcept;
    ReceiverChildProcess(const ReceiverChildProcess&) = delete;
    ReceiverChildProcess& operator=(const ReceiverChildProcess&) = delete;
    ~ReceiverChildProcess();

    pid_t pid() const { return pid_; }
    // Readable once the child has ended.
    int pidFd() const { return pidFd_.get(); }
    // Our ends of the pipes (invalid with inherited streams). The output ends
    // are non-blocking; the input end blocks and its writer polls with a deadline.
    UniqueFd& input() { return input_; }
    UniqueFd& output() { return output_; }
    UniqueFd& errors() { return errors_; }

    // True until the child has ended (its end is not consumed).
    bool running() const;
    // The wait status once the child has ended; reaps it on the first call.
    std::optional<int> ended();
    // Blocks until the child ends; the wait lasts as long as the child does.
    int wait();
    // The polite termination request (SIGTERM), through the pidfd.
    bool terminate() const;
    bool kill() const;

private:
    ReceiverChildProcess() = default;
    bool signal(int number) const;

    pid_t pid_ = -1;
    UniqueFd pidFd_;
    UniqueFd input_;
    UniqueFd output_;
    UniqueFd errors_;
    std::optional<int> status_;
};
