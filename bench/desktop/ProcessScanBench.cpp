// The /proc scan for this installation's processes on a machine with at least
// 500 processes (sleeping children are started to get there): under 10 ms, and
// at most half the time of `ps -e -o pid=,ppid=,lstart=,command=` measured
// side by side. Prints the medians; exits 1 when a bound is missed.
//   desktop_process_scan_bench [processes]

#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "platform/RunningApplications.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

int processCount()
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) ++count;
    }
    return count;
}

pid_t spawn(std::vector<std::string> arguments, bool quiet)
{
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (quiet) posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

double medianMs(int runs, const std::function<void()>& body)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        body();
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 500;
    std::vector<pid_t> children;
    while (processCount() < wanted) {
        const pid_t pid = spawn({"sleep", "120"}, true);
        if (pid < 0) break;
        children.push_back(pid);
    }
    const int processes = processCount();

    // This installation's executables: a path no process runs finds nothing
    // but still reads every process's executable, as a real poll does.
    const std::set<std::string> executables{"/opt/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/MovraDesktopReceiver"};
    const double installation = medianMs(50, [&] { (void)DesktopUpdateOwnedProcess::matching(executables); });
    const double full = medianMs(50, [] { (void)RunningApplications::scan(); });
    const double ps = medianMs(9, [] {
        const pid_t pid = spawn({"ps", "-e", "-o", "pid=,ppid=,lstart=,command="}, true);
        if (pid > 0) ::waitpid(pid, nullptr, 0);
    });

    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);

    std::printf("processes: %d\n", processes);
    std::printf("scan for this installation's executables: %.3f ms (median of 50)\n", installation);
    std::printf("full scan with argument lists:             %.3f ms (median of 50)\n", full);
    std::printf("ps -e -o pid=,ppid=,lstart=,command=:      %.3f ms (median of 9)\n", ps);
    const bool ok = processes >= 500 && installation < 10.0 && installation <= ps / 2;
    std::printf("%s\n", ok ? "within bounds" : "BOUND MISSED");
    return ok ? 0 : 1;
}
