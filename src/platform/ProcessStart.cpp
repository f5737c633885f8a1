#include "platform/ProcessStart.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

extern char** environ;

namespace ProcessStart {

namespace {

using Clock = std::chrono::steady_clock;

// After SIGKILL a process ends at once unless the kernel holds it.
constexpr std::chrono::milliseconds killDeadline{1000};

bool usableText(const std::string& text) { return text.find('\0') == std::string::npos; }

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// Reaps `pid` if it ends before the deadline.
bool reapWithin(pid_t pid, Clock::time_point deadline)
{
    const UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    for (;;) {
        int status = 0;
        const pid_t got = ::waitpid(pid, &status, WNOHANG);
        if (got == pid) return true;
        // Already reaped: SIGCHLD set to be ignored reaps children by itself.
        if (got < 0 && errno == ECHILD) return true;
        if (got < 0 && errno != EINTR) return false;
        const int left = remainingMs(deadline);
        if (left == 0) return false;
        if (pidFd) {
            pollfd ended{pidFd.get(), POLLIN, 0};
            ::poll(&ended, 1, left);
        } else {
            ::poll(nullptr, 0, std::min(left, 5));
        }
    }
}

void endChild(pid_t pid)
{
    ::kill(pid, SIGKILL);
    reapWithin(pid, Clock::now() + killDeadline);
}

// Everything the new program needs, made before the fork: after it only
// async-signal-safe calls may run, because other threads of this process may
// hold the allocator's or any library's locks at the moment of the fork.
struct Prepared {
    std::vector<std::string> argumentTexts;
    std::vector<std::string> environmentTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;
    // Each descriptor the program gets, as a close-on-exec copy at `floor` or
    // above, so that putting one in place never overwrites another's source.
    struct Move {
        UniqueFd from;
        int to = -1;
    };
    std::vector<Move> moves;
    // The numbers below `floor` that the program does not get.
    std::vector<int> unwanted;
    int floor = STDERR_FILENO + 1;
    sigset_t emptyMask{};
    struct sigaction defaultAction {};
};

int lift(int fd, int floor) { return ::fcntl(fd, F_DUPFD_CLOEXEC, floor); }

std::expected<Prepared, int> prepare(const Plan& plan)
{
    Prepared prepared;
    if (!plan.executable.starts_with('/') || !usableText(plan.executable)) return std::unexpected(EINVAL);
    if (plan.folder && !usableText(*plan.folder)) return std::unexpected(EINVAL);
    prepared.argumentTexts.push_back(plan.executable);
    for (const auto& argument : plan.arguments) {
        if (!usableText(argument)) return std::unexpected(EINVAL);
        prepared.argumentTexts.push_back(argument);
    }
    if (plan.environment) {
        for (const auto& entry : *plan.environment) {
            if (!usableText(entry) || entry.find('=') == std::string::npos) return std::unexpected(EINVAL);
            prepared.environmentTexts.push_back(entry);
        }
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            prepared.environmentTexts.emplace_back(*entry);
    }
    for (auto& text : prepared.argumentTexts) prepared.argv.push_back(text.data());
    prepared.argv.push_back(nullptr);
    for (auto& text : prepared.environmentTexts) prepared.envp.push_back(text.data());
    prepared.envp.push_back(nullptr);

    std::vector<int> targets{STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};
    for (const auto& passed : plan.passed) {
        if (passed.number <= STDERR_FILENO || passed.ours < 0 || std::ranges::find(targets, passed.number) != targets.end())
            return std::unexpected(EINVAL);
        targets.push_back(passed.number);
    }
    prepared.floor = *std::ranges::max_element(targets) + 1;
    const UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devNull) return std::unexpected(errno);
    const auto add = [&](int ours, int to) {
        UniqueFd from(lift(ours, prepared.floor));
        if (!from) return false;
        prepared.moves.push_back({std::move(from), to});
        return true;
    };
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        const int ours = plan.streams[static_cast<std::size_t>(stream)];
        if (ours != nullDevice && ours < 0) return std::unexpected(EBADF);
        if (!add(ours == nullDevice ? devNull.get() : ours, stream)) return std::unexpected(errno);
    }
    for (const auto& passed : plan.passed)
        if (!add(passed.ours, passed.number)) return std::unexpected(errno);
    for (int number = STDERR_FILENO + 1; number < prepared.floor; ++number)
        if (std::ranges::find(targets, number) == targets.end()) prepared.unwanted.push_back(number);
    ::sigemptyset(&prepared.emptyMask);
    prepared.defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&prepared.defaultAction.sa_mask);
    return prepared;
}

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// A close-on-exec pipe whose ends lie at `floor` or above, where nothing the
// program gets is put.
std::expected<Pipe, int> pipeAbove(int floor)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(errno);
    const UniqueFd low[2]{UniqueFd(fds[0]), UniqueFd(fds[1])};
    Pipe pipe{UniqueFd(lift(low[0].get(), floor)), UniqueFd(lift(low[1].get(), floor))};
    if (!pipe.read || !pipe.write) return std::unexpected(errno);
    return pipe;
}

[[noreturn]] void reportAndExit(int report)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

// The new program: default signal dispositions, its descriptors in place and
// every other one closed (the report pipe closes on exec), then exec.
[[noreturn]] void become(const Plan& plan, Prepared& prepared, int report, bool setSession)
{
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &prepared.defaultAction, nullptr);
    if (setSession && ::setsid() < 0) reportAndExit(report);
    for (const auto& move : prepared.moves)
        if (::dup2(move.from.get(), move.to) < 0) reportAndExit(report);
    for (const int number : prepared.unwanted) ::close(number);
    const auto floor = static_cast<unsigned int>(prepared.floor);
    const auto reportFd = static_cast<unsigned int>(report);
    if (reportFd > floor && ::close_range(floor, reportFd - 1, 0) != 0) reportAndExit(report);
    if (::close_range(reportFd + 1, ~0U, 0) != 0) reportAndExit(report);
    if (plan.folder && ::chdir(plan.folder->c_str()) != 0) reportAndExit(report);
    ::sigprocmask(SIG_SETMASK, &prepared.emptyMask, nullptr);
    ::execve(plan.executable.c_str(), prepared.argv.data(), prepared.envp.data());
    reportAndExit(report);
}

// Waits for the report pipe: its end without a word is a loaded executable,
// an errno is a start that failed.
int awaitExec(int report, Clock::time_point deadline)
{
    int error = 0;
    std::size_t received = 0;
    for (;;) {
        pollfd readable{report, POLLIN, 0};
        const int ready = ::poll(&readable, 1, remainingMs(deadline));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return errno;
        if (ready == 0) return ETIMEDOUT;
        const ssize_t count = ::read(report, reinterpret_cast<char*>(&error) + received, sizeof error - received);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return errno;
        if (count == 0) return received == 0 ? 0 : EIO;
        received += static_cast<std::size_t>(count);
        if (received == sizeof error) return error != 0 ? error : EIO;
    }
}

} // namespace

std::expected<Started, int> start(const Plan& plan)
{
    auto prepared = prepare(plan);
    if (!prepared) return std::unexpected(prepared.error());
    auto report = pipeAbove(prepared->floor);
    if (!report) return std::unexpected(report.error());
    // The intermediate of a detached start tells the program's pid on a pipe
    // of its own: the report pipe may already carry the program's errno by then.
    std::optional<Pipe> pidPipe;
    if (plan.detached) {
        auto made = pipeAbove(prepared->floor);
        if (!made) return std::unexpected(made.error());
        pidPipe = std::move(*made);
    }

    // No signal handler of this process may run in a child before its
    // dispositions are reset.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // _Fork runs no fork handlers of the libraries in this process, which is
    // what makes it safe to call in a child of a multi-threaded process.
    const pid_t child = ::_Fork();
    if (child == 0) {
        if (!plan.detached) become(plan, *prepared, report->write.get(), plan.newSession);
        if (::setsid() < 0) reportAndExit(report->write.get());
        const pid_t program = ::_Fork();
        if (program < 0) reportAndExit(report->write.get());
        if (program == 0) become(plan, *prepared, report->write.get(), false);
        [[maybe_unused]] const ssize_t written = ::write(pidPipe->write.get(), &program, sizeof program);
        ::_exit(0);
    }
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    report->write.reset();
    if (pidPipe) pidPipe->write.reset();
    if (child < 0) return std::unexpected(forkError);

    const auto deadline = Clock::now() + startDeadline;
    Started started;
    if (plan.detached) {
        if (!reapWithin(child, deadline)) {
            endChild(child);
            return std::unexpected(ETIMEDOUT);
        }
        // The intermediate has ended, so the program's pid (or nothing) is in the pipe.
        pid_t program = 0;
        if (::read(pidPipe->read.get(), &program, sizeof program) != static_cast<ssize_t>(sizeof program) || program <= 0)
            return std::unexpected(ECHILD);
        started.pid = program;
        if (const int error = awaitExec(report->read.get(), deadline); error != 0) return std::unexpected(error);
        return started;
    }
    started.pid = child;
    started.pidFd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    if (!started.pidFd) {
        const int error = errno;
        endChild(child);
        return std::unexpected(error);
    }
    if (const int error = awaitExec(report->read.get(), deadline); error != 0) {
        endChild(child);
        return std::unexpected(error);
    }
    return started;
}

} // namespace ProcessStart
