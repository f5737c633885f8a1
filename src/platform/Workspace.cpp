#include "platform/Workspace.h"

#include "common/UniqueFd.h"
#include "platform/Bundle.h"
#include "platform/ClaudeProcessStamp.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string_view>

extern char** environ;

namespace Platform {

namespace {

using Clock = std::chrono::steady_clock;

// The intermediate process only starts a session and forks once, and the
// executable has only to be loaded: anything slower is a stuck system.
constexpr std::chrono::milliseconds launchDeadline{5000};
// After SIGKILL the intermediate ends at once unless the kernel holds it.
constexpr std::chrono::milliseconds killDeadline{1000};

// Where programs are looked for when PATH is unset, as the C library does.
constexpr std::string_view defaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool usableArgument(const std::string& text) { return text.find('\0') == std::string::npos; }

bool executableFile(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::euidaccess(path.c_str(), X_OK) == 0;
}

int remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
}

// A descriptor at 3 or above, so that putting /dev/null on 0, 1 and 2 in the
// new process can never overwrite it (this process may run with a standard
// stream closed).
UniqueFd aboveStandardStreams(UniqueFd fd)
{
    if (!fd || fd.get() > STDERR_FILENO) return fd;
    return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
}

// Reaps `pid` if it ends before the deadline.
bool reapWithin(pid_t pid, Clock::time_point deadline)
{
    UniqueFd pidFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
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

// Everything the new process needs, made before the fork: after it only
// async-signal-safe calls may run, because other threads of this process may
// hold the allocator's or any library's locks at the moment of the fork.
struct LaunchPlan {
    std::vector<std::string> argumentTexts;
    std::vector<std::string> environmentTexts;
    std::vector<char*> argv;
    std::vector<char*> envp;
    UniqueFd devNull;
    sigset_t emptyMask{};
    struct sigaction defaultAction {};
};

std::optional<LaunchPlan> makePlan(const std::string& executable, const std::vector<std::string>& arguments,
                                   const std::vector<std::string>* environment = nullptr)
{
    LaunchPlan plan;
    plan.argumentTexts.push_back(executable);
    for (const auto& argument : arguments) {
        if (!usableArgument(argument)) return std::nullopt;
        plan.argumentTexts.push_back(argument);
    }
    // The caller's own environment, so the display and session variables reach the app.
    if (environment != nullptr) {
        for (const auto& entry : *environment) {
            if (!usableArgument(entry) || entry.find('=') == std::string::npos) return std::nullopt;
            plan.environmentTexts.push_back(entry);
        }
    } else {
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) plan.environmentTexts.emplace_back(*entry);
    }
    for (auto& text : plan.argumentTexts) plan.argv.push_back(text.data());
    plan.argv.push_back(nullptr);
    for (auto& text : plan.environmentTexts) plan.envp.push_back(text.data());
    plan.envp.push_back(nullptr);
    plan.devNull = aboveStandardStreams(UniqueFd(::open("/dev/null", O_RDWR | O_CLOEXEC)));
    if (!plan.devNull) return std::nullopt;
    ::sigemptyset(&plan.emptyMask);
    plan.defaultAction.sa_handler = SIG_DFL;
    ::sigemptyset(&plan.defaultAction.sa_mask);
    return plan;
}

[[noreturn]] void reportAndExit(int report, int code)
{
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(code);
}

// The new process: default signal dispositions and an empty mask whatever this
// process ignores or blocks, /dev/null on its standard streams, no descriptor
// of ours but the report pipe (which closes on exec), "/" as its folder so it
// pins no folder of ours.
[[noreturn]] void becomeApplication(const std::string& executable, LaunchPlan& plan, int report)
{
    for (int number = 1; number < NSIG; ++number) ::sigaction(number, &plan.defaultAction, nullptr);
    ::sigprocmask(SIG_SETMASK, &plan.emptyMask, nullptr);
    for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
        if (::dup2(plan.devNull.get(), stream) < 0) reportAndExit(report, 127);
    }
    const auto reportFd = static_cast<unsigned int>(report);
    if (reportFd > 3) ::close_range(3, reportFd - 1, 0);
    ::close_range(reportFd + 1, UINT_MAX, 0);
    if (::chdir("/") != 0) reportAndExit(report, 127);
    ::execve(executable.c_str(), plan.argv.data(), plan.envp.data());
    reportAndExit(report, 127);
}

// Starts `executable` with `arguments` in a new session as a grandchild: the
// intermediate child exits at once and is reaped here, so the application is
// adopted by the system (or the session's subreaper) and never stays our zombie.
// True once the executable has been loaded.
bool launchDetached(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>* environment = nullptr, pid_t* launched = nullptr)
{
    if (!usableArgument(executable)) return false;
    auto plan = makePlan(executable, arguments, environment);
    if (!plan) return false;
    // The intermediate tells the application's pid on a pipe of its own: the
    // report pipe may already carry the application's errno by then.
    UniqueFd pidRead;
    UniqueFd pidWrite;
    if (launched != nullptr) {
        std::array<int, 2> pidFds{};
        if (::pipe2(pidFds.data(), O_CLOEXEC) != 0) return false;
        pidRead = aboveStandardStreams(UniqueFd(pidFds[0]));
        pidWrite = aboveStandardStreams(UniqueFd(pidFds[1]));
        if (!pidRead || !pidWrite) return false;
    }
    std::array<int, 2> pipeFds{};
    if (::pipe2(pipeFds.data(), O_CLOEXEC) != 0) return false;
    UniqueFd reportRead = aboveStandardStreams(UniqueFd(pipeFds[0]));
    UniqueFd reportWrite = aboveStandardStreams(UniqueFd(pipeFds[1]));
    if (!reportRead || !reportWrite) return false;

    // No signal handler of this process may run in the children before their
    // dispositions are reset.
    sigset_t all;
    sigset_t previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // _Fork runs no fork handlers of the libraries in this process, which is
    // what makes it safe to call in a child of a multi-threaded process.
    const pid_t intermediate = ::_Fork();
    if (intermediate == 0) {
        reportRead.release();
        if (::setsid() < 0) reportAndExit(reportWrite.get(), 1);
        const pid_t application = ::_Fork();
        if (application < 0) reportAndExit(reportWrite.get(), 1);
        if (application == 0) {
            becomeApplication(executable, *plan, reportWrite.get());
        }
        if (pidWrite) {
            [[maybe_unused]] const ssize_t written = ::write(pidWrite.get(), &application, sizeof application);
        }
        ::_exit(0);
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    reportWrite.reset();
    pidWrite.reset();
    if (intermediate < 0) return false;

    const auto deadline = Clock::now() + launchDeadline;
    if (!reapWithin(intermediate, deadline)) {
        ::kill(intermediate, SIGKILL);
        reapWithin(intermediate, Clock::now() + killDeadline);
        return false;
    }
    if (launched != nullptr) {
        // The intermediate has ended, so its pid (or nothing) is in the pipe.
        pid_t pid = 0;
        if (::read(pidRead.get(), &pid, sizeof pid) != static_cast<ssize_t>(sizeof pid) || pid <= 0) return false;
        *launched = pid;
    }
    // The report pipe reaches its end when the application's copy closes on
    // exec; an errno arrives before that when the start failed.
    int error = 0;
    std::size_t received = 0;
    for (;;) {
        pollfd readable{reportRead.get(), POLLIN, 0};
        const int left = remainingMs(deadline);
        const int ready = ::poll(&readable, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t count = ::read(reportRead.get(), reinterpret_cast<char*>(&error) + received, sizeof error - received);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) return received == 0;
        received += static_cast<std::size_t>(count);
        if (received == sizeof error) return false;
    }
}

std::optional<std::string> bundleExecutable(const std::string& application)
{
    const auto bundle = Bundle::open(application);
    if (!bundle) return std::nullopt;
    auto executable = bundle->executablePath();
    if (!executable || !executableFile(*executable)) return std::nullopt;
    return executable;
}

// Only http and https go to the person's handler; the scheme is compared
// without case, and an authority must follow.
bool webURL(const std::string& url)
{
    if (!usableArgument(url)) return false;
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "http" && scheme != "https") return false;
    const std::size_t host = colon + 3;
    if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#') return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

} // namespace

// Resolved here because a PATH search after the fork is not
// async-signal-safe. Relative entries are skipped so that a working folder
// never supplies the program.
std::optional<std::string> findProgram(std::string_view program)
{
    if (program.empty() || program.find('/') != std::string_view::npos || !usableArgument(std::string(program)))
        return std::nullopt;
    const char* variable = std::getenv("PATH");
    const std::string_view search = variable != nullptr ? std::string_view(variable) : defaultSearchPath;
    std::size_t position = 0;
    while (position <= search.size()) {
        auto end = search.find(':', position);
        if (end == std::string_view::npos) end = search.size();
        const std::string_view folder = search.substr(position, end - position);
        position = end + 1;
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate(folder);
        if (candidate.back() != '/') candidate += '/';
        candidate += program;
        if (executableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

bool launchProgram(const std::string& executable, const std::vector<std::string>& arguments)
{
    return executable.starts_with('/') && executableFile(executable) && launchDetached(executable, arguments);
}

namespace {

class SystemWorkspace final : public Workspace {
public:
    bool openURLs(const std::vector<std::string>& urls, const std::string& application) override
    {
        const auto executable = bundleExecutable(application);
        return executable && launchDetached(*executable, urls);
    }

    bool openApplication(const std::string& application) override
    {
        const auto executable = bundleExecutable(application);
        return executable && launchDetached(*executable, {});
    }

    bool openURL(const std::string& url) override
    {
        if (!webURL(url)) return false;
        const auto opener = findProgram("xdg-open");
        return opener && launchDetached(*opener, {url});
    }

    bool isRunningApplication(std::int32_t pid) const override
    {
        if (pid <= 0) return false;
        const auto directory = ClaudeProcessStamp::openProcess(pid);
        if (!directory) return false;
        const auto fields = ClaudeProcessStamp::readStatAt(directory->get());
        if (!fields || fields->pid != pid) return false;
        if (fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') return false;
        // A thread id opens under /proc too, but names no application.
        return ClaudeProcessStamp::readThreadGroupAt(directory->get()) == pid;
    }
};

} // namespace

std::unique_ptr<Workspace> systemWorkspace() { return std::make_unique<SystemWorkspace>(); }

std::optional<std::int32_t> launchApplication(const std::string& application, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment)
{
    const auto executable = bundleExecutable(application);
    if (!executable) return std::nullopt;
    pid_t pid = 0;
    if (!launchDetached(*executable, arguments, &environment, &pid)) return std::nullopt;
    return pid;
}

} // namespace Platform
