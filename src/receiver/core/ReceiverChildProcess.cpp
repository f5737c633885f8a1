#include "receiver/core/ReceiverChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

extern char** environ;

namespace {

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

std::optional<Pipe> makePipe()
{
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) return std::nullopt;
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class SpawnSetup final {
public:
    SpawnSetup()
    {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup()
    {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions{};
    posix_spawnattr_t attributes{};
};

} // namespace

std::expected<ReceiverChildProcess, int> ReceiverChildProcess::spawn(
    const ReceiverPersonality::ChildPlan& plan, Streams streams)
{
    SpawnSetup setup;
    sigset_t defaults;
    sigset_t empty;
    ::sigemptyset(&empty);
    ::sigemptyset(&defaults);
    for (const int number : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD}) ::sigaddset(&defaults, number);
    ::posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    ::posix_spawnattr_setsigmask(&setup.attributes, &empty);
    ::posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::optional<Pipe> in;
    std::optional<Pipe> out;
    std::optional<Pipe> err;
    if (streams == Streams::pipes) {
        in = makePipe();
        out = makePipe();
        err = makePipe();
        if (!in || !out || !err) return std::unexpected(errno);
        ::posix_spawn_file_actions_adddup2(&setup.actions, in->read.get(), STDIN_FILENO);
        ::posix_spawn_file_actions_adddup2(&setup.actions, out->write.get(), STDOUT_FILENO);
        ::posix_spawn_file_actions_adddup2(&setup.actions, err->write.get(), STDERR_FILENO);
    }
    if (plan.workingDirectory) {
        ::posix_spawn_file_actions_addchdir_np(&setup.actions, plan.workingDirectory->c_str());
    }

    std::vector<std::string> argumentTexts;
    argumentTexts.push_back(plan.executable);
    argumentTexts.insert(argumentTexts.end(), plan.arguments.begin(), plan.arguments.end());
    std::vector<char*> argv;
    for (auto& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    for (const auto& [key, value] : plan.environment) environmentTexts.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : environmentTexts) envp.push_back(text.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int failed = ::posix_spawn(&pid, plan.executable.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                     envp.data());
    if (failed != 0) return std::unexpected(failed);

    ReceiverChildProcess child;
    child.pid_ = pid;
    child.pidFd_ = UniqueFd(pidfdOpen(pid));
    if (!child.pidFd_) {
        const int error = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        child.pid_ = -1;
        return std::unexpected(error);
    }
    if (streams == Streams::pipes) {
        child.input_ = std::move(in->write);
        child.output_ = std::move(out->read);
        child.errors_ = std::move(err->read);
        ::fcntl(child.output_.get(), F_SETFL, ::fcntl(child.output_.get(), F_GETFL) | O_NONBLOCK);
        ::fcntl(child.errors_.get(), F_SETFL, ::fcntl(child.errors_.get(), F_GETFL) | O_NONBLOCK);
    }
    return child;
}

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
    status_ = got == pid_ ? status : (2 << 8);
    return *status_;
}

bool ReceiverChildProcess::signal(int number) const
{
    if (status_ || !pidFd_) return false;
    return ::syscall(SYS_pidfd_send_signal, pidFd_.get(), number, nullptr, 0) == 0;
}

bool ReceiverChildProcess::terminate() const { return signal(SIGTERM); }

bool ReceiverChildProcess::kill() const { return signal(SIGKILL); }
