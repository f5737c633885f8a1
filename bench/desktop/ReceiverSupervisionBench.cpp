// The receiver coordinator's two hot paths on a machine with at least 500
// processes (sleeping children are started to get there): deciding whether to
// reuse or launch the receiver (an open up to the launch request) under 20 ms,
// and from the receiver's end (its pidfd readable) to the reopen timer armed
// under 5 ms. Prints the medians and worst cases; exits 1 when a bound is missed.
//   desktop_receiver_supervision_bench [processes]

#include "desktop/supervision/ReceiverCoordinator.h"
#include "platform/Workspace.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

// Times a real ReceiverCoordinator whose launch, timer and descriptor watch are replaced by hooks
// that stamp the clock, so no event loop runs and main drives every step itself. It first fills
// the machine with sleeping processes and builds a throwaway app bundle and home. Opens are then
// timed with launching refused, followed by the process scan alone. Last, real launches are killed
// one after another, and the callbacks the hooks stored are called by hand to reach the reopen
// timer and the next launch.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Goes into both the bundle's service.json and the coordinator's configuration, so the two agree.
const std::string endpoint = "https://movra.example/mcp";

int processCount()
{
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) ++count;
    }
    return count;
}

pid_t spawnSleep()
{
    // The strings must outlive the spawn call, since argv only points into them.
    std::vector<std::string> arguments{"sleep", "300"};
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    return pid;
}

void write(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Both values are in milliseconds.
struct Figures {
    double median = 0;
    double worst = 0;
};
// Sorts its own copy, so the caller's order stays. The list must not be empty. With an even count
// the upper middle value is taken: 50 runs give index 25, the 26th smallest.
Figures figures(std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], times.back()};
}
double ms(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

} // namespace

int main(int argc, char** argv)
{
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 500;
    std::vector<pid_t> children;
    // Counts afresh before each spawn, so processes that come or go meanwhile are allowed for:
    // with 180 running and 500 wanted, about 320 sleepers start. A failed spawn ends the filling,
    // and the count below then decides the verdict.
    while (processCount() < wanted) {
        const pid_t pid = spawnSleep();
        if (pid < 0) break;
        children.push_back(pid);
    }
    const int processes = processCount();

    char pattern[] = "/tmp/movra-supervision-bench-XXXXXX";
    const fs::path root = ::mkdtemp(pattern);
    const fs::path desktop = root / "Movra Desktop.app";
    const fs::path receiver = desktop / "Contents/Helpers/Movra Desktop Receiver.app";
    write(receiver / "Contents/Info.plist",
          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>com.movra.desktop-receiver.bench"
          "</string><key>CFBundleExecutable</key><string>MovraDesktopReceiver</string></dict></plist>");
    write(receiver / "Contents/Resources/receiver/service.json", "{\"endpoint\":\"" + endpoint + "\"}");
    fs::create_directories(receiver / "Contents/MacOS");
    // A copy rather than a link, because /proc reports a link's target as the running executable,
    // which would lie outside the bundle.
    fs::copy_file(RECEIVER_STAND_IN, receiver / "Contents/MacOS/MovraDesktopReceiver");
    const fs::path home = root / "home";
    fs::create_directories(home / "Library/Application Support/Movra Desktop Receiver");
    ::chmod((home / "Library/Application Support/Movra Desktop Receiver").c_str(), 0700);

    // The identifier repeats the one in Info.plist, and the state directory name the one created
    // under the temporary home.
    const ReceiverCoordinator::Configuration configuration{.enabled = true,
                                                           .bundlePath = desktop.string(),
                                                           .desktopIdentifier = "com.movra.web-desktop.dev",
                                                           .endpoint = endpoint,
                                                           .identifier = "com.movra.desktop-receiver.bench",
                                                           .callbackScheme = "movra-dev",
                                                           .stateDirectoryName = "Movra Desktop Receiver"};
    // The hooks below hold these variables by reference. They are declared before the coordinator
    // so that they are destroyed after it.
    Clock::time_point launchAsked;
    bool reallyLaunch = false;
    std::function<void()> reopen;
    Clock::time_point armed;
    int watchFd = -1;
    std::function<void()> watchFire;
    auto system = ReceiverCoordinator::System::live();
    system.home = home.string();
    // The delay is ignored and nothing fires by itself: the callback is kept for the loop below,
    // which need not sit out the wait.
    system.schedule = [&](std::chrono::milliseconds, std::function<void()> fire) {
        armed = Clock::now();
        reopen = std::move(fire);
        return ReceiverCoordinator::Cancel([] {});
    };
    system.watchReadable = [&](int fd, std::function<void()> fire) {
        watchFd = fd;
        watchFire = std::move(fire);
        // Cancelling clears the descriptor, which ends the kill loop unless a new watch has been
        // set.
        return ReceiverCoordinator::Cancel([&] { watchFd = -1; });
    };
    system.launch = [&](const std::string& bundle, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) -> std::optional<std::int32_t> {
        // Stamped before the refusal, so a decision is timed the same whether or not a launch
        // follows.
        launchAsked = Clock::now();
        if (!reallyLaunch) return std::nullopt;
        return Platform::launchApplication(bundle, arguments, environment);
    };
    ReceiverCoordinator coordinator(configuration, std::move(system));

    // Deciding: nothing of ours runs among the processes, so every open
    // examines them all and asks for a launch (which the timing stops at).
    std::vector<double> decisions;
    for (int run = 0; run < 50; ++run) {
        const auto start = Clock::now();
        coordinator.open(false, true);
        decisions.push_back(ms(launchAsked - start));
    }

    std::vector<double> scans;
    for (int run = 0; run < 50; ++run) {
        const auto start = Clock::now();
        (void)coordinator.runningReceivers();
        scans.push_back(ms(Clock::now() - start));
    }
    const auto scanOnly = figures(scans);

    // From the end of a launched receiver to the reopen timer.
    reallyLaunch = true;
    std::vector<double> reopens;
    // Starts the first receiver; later ones come from the stored reopen callback at the end of
    // each round.
    coordinator.open(false, true);
    for (int run = 0; run < 30 && coordinator.trackedPID() && watchFd >= 0; ++run) {
        ::kill(*coordinator.trackedPID(), SIGKILL);
        pollfd ended{watchFd, POLLIN, 0};
        if (::poll(&ended, 1, 5000) != 1) break;
        // The clock starts once the pidfd is readable, so the time the kernel takes to end the
        // process is left out.
        const auto start = Clock::now();
        // Called through a copy, since a new watch set during the call would overwrite watchFire
        // while it runs.
        auto fire = watchFire;
        fire();
        // The schedule hook sets the armed time inside the call above, so the difference covers
        // just the coordinator's handling of the end.
        reopens.push_back(ms(armed - start));
        auto next = std::move(reopen);
        if (next) next();
    }
    if (coordinator.trackedPID()) ::kill(*coordinator.trackedPID(), SIGKILL);

    // All are killed before the first wait, so no wait has to sit through a sleeper's 300 seconds.
    for (const pid_t pid : children) ::kill(pid, SIGKILL);
    for (const pid_t pid : children) ::waitpid(pid, nullptr, 0);
    // With an error code a failed cleanup does not throw, and the results are still printed.
    std::error_code ignored;
    fs::remove_all(root, ignored);

    // Also keeps an empty list away from figures below.
    if (reopens.empty()) {
        std::printf("the stand-in receiver did not run: %s %s\n", std::string(ReceiverCoordinator::word(coordinator.lastMode())).c_str(),
                    coordinator.blocker() ? std::string(ReceiverCoordinator::describe(coordinator.blocker()->reason)).c_str() : "");
        return 1;
    }
    const auto decide = figures(decisions);
    const auto end = figures(reopens);
    std::printf("processes: %d\n", processes);
    std::printf("reuse or launch decision:       median %.3f ms, worst %.3f ms (%zu runs)\n", decide.median, decide.worst,
                decisions.size());
    std::printf("the /proc scan within it:       median %.3f ms, worst %.3f ms (%zu runs); decision %.2fx the scan\n",
                scanOnly.median, scanOnly.worst, scans.size(), decide.median / scanOnly.median);
    std::printf("receiver end to reopen timer:   median %.3f ms, worst %.3f ms (%zu runs)\n", end.median, end.worst,
                reopens.size());
    // Medians alone are judged; the worst cases are only printed. The floor of 500 holds whatever
    // the argument says, so a run asked for 300 on a quiet machine misses the bound however fast
    // it is.
    const bool ok = processes >= 500 && decide.median < 20.0 && end.median < 5.0;
    std::printf("%s\n", ok ? "within bounds" : "BOUND MISSED");
    return ok ? 0 : 1;
}
