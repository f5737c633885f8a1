/*
 * Starts a child from a plan and tracks it by pid and pidfd until its end has been collected.
 * spawn() either shares this process's standard streams or connects three pipes. running() only
 * looks, while ended() and wait() reap the child and store its raw wait status in status_. Once
 * that is set, no call uses the pid or pidfd again, as the pid may by then belong to another
 * process.
 */
#include "receiver/core/ReceiverChildProcess.h"

#include "platform/ProcessStart.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

namespace {

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> makePipe()
{
    // Close-on-exec keeps these ends out of other programs this process starts; a stray copy of a
    // write end would hold back end of file.
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

} // namespace

std::expected<ReceiverChildProcess, int> ReceiverChildProcess::spawn(
    const ReceiverPersonality::ChildPlan& plan, Streams streams)
{
    ProcessStart::Plan start;
    start.executable = plan.executable;
    start.arguments = plan.arguments;
    // Set even when the plan has no variables, so the start plan carries an empty list rather than
    // none.
    start.environment.emplace();
    for (const auto& [key, value] : plan.environment) start.environment->push_back(key + "=" + value);
    start.folder = plan.workingDirectory;
    std::optional<Pipe> in;
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    if (streams == Streams::pipes) {
        in = makePipe();
        out = makePipe();
        err = makePipe();
        if (!in || !out || !err) return std::unexpected(errno);
        // The child reads from the first pipe and writes to the other two; the opposite ends are
        // kept for the parent.
        start.streams = {in->read.get(), out->write.get(), err->write.get()};
    } else {
        start.streams = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    }
    auto started = ProcessStart::start(start);
    if (!started) return std::unexpected(started.error());

    ReceiverChildProcess child;
    child.pid_ = started->pid;
    child.pidFd_ = std::move(started->pidFd);
    if (streams == Streams::pipes) {
        // Only the parent's ends move into the child object. The child's ends go with the local
        // pipes on return, so the output can reach end of file once the child closes its side.
        // Reads are then made non-blocking, while input stays blocking.
        child.input_ = std::move(in->write);
        child.output_ = std::move(out->read);
        child.errors_ = std::move(err->read);
        ::fcntl(child.output_.get(), F_SETFL, ::fcntl(child.output_.get(), F_GETFL) | O_NONBLOCK);
        ::fcntl(child.errors_.get(), F_SETFL, ::fcntl(child.errors_.get(), F_GETFL) | O_NONBLOCK);
    }
    return child;
}

// The source's pid becomes -1, so its destructor does not reap the child that has moved here.
ReceiverChildProcess::ReceiverChildProcess(ReceiverChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1))
    , pidFd_(std::move(other.pidFd_))
    , input_(std::move(other.input_))
    , output_(std::move(other.output_))
    , errors_(std::move(other.errors_))
    , status_(std::exchange(other.status_, std::nullopt))
{
}

ReceiverChildProcess& ReceiverChildProcess::operator=(ReceiverChildProcess&& other) noexcept
{
    if (this != &other) {
        // Collects the old child if it has ended, since its pid is about to be overwritten; one
        // still running is left alone.
        if (pid_ > 0 && !status_) ended();
        pid_ = std::exchange(other.pid_, -1);
        pidFd_ = std::move(other.pidFd_);
        input_ = std::move(other.input_);
        output_ = std::move(other.output_);
        errors_ = std::move(other.errors_);
        status_ = std::exchange(other.status_, std::nullopt);
    }
    return *this;
}

ReceiverChildProcess::~ReceiverChildProcess()
{
    // Reap a child that already ended so it leaves no zombie; a running one is
    // left alone (its owner asked it to end and does not wait).
    if (pid_ > 0 && !status_) ended();
}

bool ReceiverChildProcess::running() const
{
    if (status_ || !pidFd_) return false;
    siginfo_t info{};
    // WNOWAIT leaves the child to be reaped later by ended() or wait(). With WNOHANG a running
    // child gives success with si_pid still 0, which is why info starts zeroed.
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd_.get()), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return info.si_pid == 0;
}

std::optional<int> ReceiverChildProcess::ended()
{
    if (status_) return status_;
    if (pid_ <= 0) return std::nullopt;
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid_, &status, WNOHANG);
    } while (got < 0 && errno == EINTR);
    // A result of 0 means still running, and an error also leaves the status absent.
    if (got == pid_) status_ = status;
    return status_;
}

int ReceiverChildProcess::wait()
{
    if (status_) return *status_;
    int status = 0;
    pid_t got = 0;
    do {
        got = ::waitpid(pid_, &status, 0);
    } while (got < 0 && errno == EINTR);
    // If waiting fails, the stored status is 512, which decodes as a normal exit with code 2.
    status_ = got == pid_ ? status : (2 << 8);
    return *status_;
}

bool ReceiverChildProcess::signal(int number) const
{
    if (status_ || !pidFd_) return false;
    // The pidfd refers to this very child, so the signal cannot reach another process that was
    // given the same pid.
    return ::syscall(SYS_pidfd_send_signal, pidFd_.get(), number, nullptr, 0) == 0;
}

// Only sends the signal; the child still has to be collected with ended() or wait().
bool ReceiverChildProcess::terminate() const { return signal(SIGTERM); }

bool ReceiverChildProcess::kill() const { return signal(SIGKILL); }
