#pragma once

// A copy of the assembled test bundle in a temporary folder, with the
// stand-in receiver service in place of the real node program, and a small
// loop that plays the desktop app's main thread: timers run on a clock the
// test moves forward, descriptor watches on real poll().

#include "common/ReceiverMcpEndpoints.h"
#include "desktop/supervision/ReceiverCoordinator.h"
#include "platform/RunningApplications.h"
#include "platform/Workspace.h"
#include "support/EndProcesses.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <optional>
#include <nlohmann/json.hpp>

#include <poll.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace SupervisionTest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using TestSupport::waitUntil;

// The receiver executable run as a command rather than as the app, as Claude
// Code starts it for a relay watcher or a host command. Such a command would
// end at once here (its parent is no Claude Code engine), so it is held at its
// first instruction under this test's trace: what /proc tells of it is the
// real command's, a signal sent to it stays pending where the test can see it,
// and SIGKILL still ends it.
class HeldCommand {
public:
    HeldCommand(const fs::path& executable, std::vector<std::string> options)
    {
        std::vector<std::string> arguments{executable.string()};
        arguments.insert(arguments.end(), options.begin(), options.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        // Traced, it stops right after the exec.
        int status = 0;
        if (pid_ > 0 && (::waitpid(pid_, &status, 0) != pid_ || !WIFSTOPPED(status))) pid_ = -1;
    }
    ~HeldCommand()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HeldCommand(const HeldCommand&) = delete;
    HeldCommand& operator=(const HeldCommand&) = delete;

    std::int32_t pid() const { return pid_; }
    // Still there, neither killed nor asked to end.
    bool untouched() const
    {
        siginfo_t ended{};
        if (pid_ <= 0 || ::waitid(P_PID, static_cast<id_t>(pid_), &ended, WEXITED | WNOHANG | WNOWAIT) != 0
            || ended.si_pid != 0) {
            return false;
        }
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);) {
            if (!line.starts_with("SigPnd:") && !line.starts_with("ShdPnd:")) continue;
            const auto pending = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
            if (pending != 0) return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
};

// The development endpoint: the receiver picks its state root by it.
inline const std::string endpoint(ReceiverMcpEndpoints::development);

inline void writeText(const fs::path& path, const std::string& text, mode_t mode = 0644)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

inline std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A line a script writes with "echo ... > file": the file exists as soon as
// the shell opens it, and is whole only once its newline is in.
inline bool written(const fs::path& path)
{
    return readText(path).ends_with('\n');
}

inline double clockSeconds(clockid_t clock)
{
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Timers fire on the test's clock (real time plus what the test skipped);
// descriptor watches fire when poll() says so.
class Loop {
public:
    double skipped = 0; // seconds added to the real clocks

    std::int64_t nowMs() const
    {
        return static_cast<std::int64_t>(((frozen_ ? frozen_->real : clockSeconds(CLOCK_REALTIME)) + skipped) * 1000);
    }
    double bootSeconds() const { return (frozen_ ? frozen_->boot : clockSeconds(CLOCK_BOOTTIME)) + skipped; }

    // While frozen the test's clock moves only by skips, so that a check just
    // before a timer's end holds however slowly a loaded machine runs the test.
    // Thawing lets the real time since the freeze in at once.
    void freeze() { frozen_ = Frozen{clockSeconds(CLOCK_REALTIME), clockSeconds(CLOCK_BOOTTIME)}; }
    void thaw() { frozen_.reset(); }

    ReceiverCoordinator::Cancel schedule(std::chrono::milliseconds delay, std::function<void()> fire)
    {
        const int id = ++next_;
        timers_[id] = Timer{bootSeconds() + static_cast<double>(delay.count()) / 1000.0, delay, std::move(fire)};
        return [this, id] { timers_.erase(id); };
    }
    // From any thread: `fire` runs on the loop's next turn.
    void post(std::function<void()> fire)
    {
        std::lock_guard lock(postedMutex_);
        posted_.push_back(std::move(fire));
    }
    ReceiverCoordinator::Cancel watch(int fd, std::function<void()> fire)
    {
        const int id = ++next_;
        watches_[id] = Watch{fd, std::move(fire)};
        return [this, id] { watches_.erase(id); };
    }

    // The delays of the timers now armed, shortest first.
    std::vector<std::chrono::milliseconds> armed() const
    {
        std::vector<std::chrono::milliseconds> delays;
        for (const auto& [id, timer] : timers_) delays.push_back(timer.delay);
        std::sort(delays.begin(), delays.end());
        return delays;
    }
    std::size_t watches() const { return watches_.size(); }

    // One turn: fires due timers and readable watches, waiting up to `wait` for a descriptor.
    void turn(std::chrono::milliseconds wait = 20ms)
    {
        std::vector<pollfd> fds;
        std::vector<int> ids;
        for (const auto& [id, watch] : watches_) {
            fds.push_back({watch.fd, POLLIN, 0});
            ids.push_back(id);
        }
        ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
        std::vector<std::function<void()>> posted;
        {
            std::lock_guard lock(postedMutex_);
            posted.swap(posted_);
        }
        for (auto& fire : posted) fire();
        for (std::size_t index = 0; index < fds.size(); ++index) {
            if ((fds[index].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const auto found = watches_.find(ids[index]);
            if (found == watches_.end()) continue;
            auto fire = found->second.fire; // may cancel itself
            fire();
        }
        const double now = bootSeconds();
        std::vector<int> due;
        for (const auto& [id, timer] : timers_) {
            if (timer.due <= now) due.push_back(id);
        }
        for (const int id : due) {
            const auto found = timers_.find(id);
            if (found == timers_.end()) continue;
            auto fire = std::move(found->second.fire);
            timers_.erase(found);
            fire();
        }
    }
    // Turns until `done` or the real deadline passes.
    bool until(const std::function<bool()>& done, std::chrono::milliseconds deadline = 30s)
    {
        const auto end = std::chrono::steady_clock::now() + deadline;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            turn();
        }
        return true;
    }
    // Moves the test's clock forward and fires what became due.
    void skip(std::chrono::duration<double> seconds)
    {
        skipped += seconds.count();
        turn(0ms);
    }

private:
    struct Frozen {
        double real = 0;
        double boot = 0;
    };
    std::optional<Frozen> frozen_;
    struct Timer {
        double due = 0;
        std::chrono::milliseconds delay{};
        std::function<void()> fire;
    };
    struct Watch {
        int fd = -1;
        std::function<void()> fire;
    };
    int next_ = 0;
    std::mutex postedMutex_;
    std::vector<std::function<void()>> posted_;
    std::map<int, Timer> timers_;
    std::map<int, Watch> watches_;
};

// The assembled test bundle, copied, with a service endpoint, the node
// runtime and the stand-in service: the real receiver app runs from it.
class Installation {
public:
    TestSupport::TempDir temp;
    fs::path desktop = fs::path(temp.path()) / "Movra Desktop.app";
    fs::path receiver = desktop / "Contents/Helpers/Movra Desktop Receiver.app";
    fs::path home = fs::path(temp.path()) / "home";
    fs::path stateRoot = home / "Library/Application Support/Movra Desktop Receiver";

    Installation() { assemble(desktop); }

    fs::path receiverExecutable() const { return receiver / "Contents/MacOS/MovraDesktopReceiver"; }
    // Claude Code's relay watcher for this state root.
    std::vector<std::string> relayWatch() const
    {
        return {"--claude-session-relay-watch", "--state-directory", stateRoot.string()};
    }

    // Another copy of the same bundle, as a self-update leaves the old one beside the new.
    fs::path copyTo(const fs::path& where) const
    {
        fs::copy(desktop, where, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        // A copy of the executable is a new file, as an update's is.
        return where / "Contents/Helpers/Movra Desktop Receiver.app";
    }

    ReceiverCoordinator::Configuration configuration() const
    {
        return {.enabled = true,
                .bundlePath = desktop.string(),
                .desktopIdentifier = "com.movra.web-desktop.dev",
                .endpoint = endpoint,
                .identifier = "com.movra.desktop-receiver",
                .callbackScheme = "movra-dev",
                .stateDirectoryName = "Movra Desktop Receiver"};
    }

    // The desktop app's environment: the test's own, its home and data
    // folders moved into the temporary folder, and no display but offscreen.
    std::map<std::string, std::string> environment() const
    {
        auto variables = ReceiverLaunchEnvironment::current();
        variables["HOME"] = home.string();
        variables["XDG_DATA_HOME"] = (home / ".local/share").string();
        variables["XDG_CONFIG_HOME"] = (home / ".config").string();
        variables["QT_QPA_PLATFORM"] = "offscreen";
        variables["MOVRA_SESSION_MARKER"] = "kept";
        variables.erase("CFFIXED_USER_HOME");
        variables.erase("CODEX_HOME");
        return variables;
    }

    ReceiverCoordinator::System system(Loop& loop, std::vector<std::vector<std::string>>* launches = nullptr) const
    {
        auto system = ReceiverCoordinator::System::live();
        system.nowMs = [&loop] { return loop.nowMs(); };
        system.bootSeconds = [&loop] { return loop.bootSeconds(); };
        system.schedule = [&loop](std::chrono::milliseconds delay, std::function<void()> fire) {
            return loop.schedule(delay, std::move(fire));
        };
        system.watchReadable = [&loop](int fd, std::function<void()> fire) { return loop.watch(fd, std::move(fire)); };
        system.environment = environment();
        system.home = home.string();
        system.ownExecutable = (receiver / "Contents/MacOS/MovraOfficialClaudeHostBridge").string();
        // Other suites run receiver apps of the same identifier at the same
        // time; the machine seen here holds only this folder's processes.
        system.scan = [live = system.scan, root = temp.path()](const RunningApplications::Filter& filter) {
            auto found = live(filter);
            if (found) {
                std::erase_if(*found, [&](const RunningApplications::Application& application) {
                    return !application.executablePath.starts_with(root);
                });
            }
            return found;
        };
        if (launches != nullptr) {
            system.launch = [launches](const std::string& bundle, const std::vector<std::string>& arguments,
                                       const std::vector<std::string>& environment) {
                launches->push_back(arguments);
                return Platform::launchApplication(bundle, arguments, environment);
            };
        }
        return system;
    }

    // Starts the receiver app of `bundle` outside any coordinator.
    std::optional<std::int32_t> startStray(const fs::path& bundle, const std::vector<std::string>& arguments = {},
                                           const std::map<std::string, std::string>& overrides = {}) const
    {
        return Platform::launchApplication(bundle.string(), arguments,
                                           ReceiverLaunchEnvironment::merged(environment(), overrides));
    }

    // Ends, by pid, every process that runs from this folder or was started
    // with it: asked to end first, so that a receiver app's leak check at exit
    // runs and its report is seen (TestSupport::endProcesses). A second round
    // for what the first one's ends started.
    void endLeftovers() const
    {
        for (int round = 0; round < 2; ++round) {
            const auto processes = RunningApplications::scan();
            if (!processes) return;
            std::vector<pid_t> leftovers;
            for (const auto& process : *processes) {
                bool ours = process.executablePath.starts_with(temp.path());
                if (process.arguments) {
                    for (const auto& argument : *process.arguments) ours = ours || argument.find(temp.path()) != std::string::npos;
                }
                if (ours && process.pid != ::getpid() && !TestSupport::ended(process.pid)) leftovers.push_back(process.pid);
            }
            TestSupport::endProcesses(leftovers);
        }
    }

    // The receiver service's child of `app`, once it runs.
    std::optional<std::int32_t> serviceOf(std::int32_t app) const
    {
        const auto processes = RunningApplications::scan();
        if (!processes) return std::nullopt;
        for (const auto& process : *processes) {
            if (process.parent == app && process.executablePath.ends_with("/runtime/bin/node")) return process.pid;
        }
        return std::nullopt;
    }

    void writeLock(std::int32_t servicePid) const
    {
        writeText(stateRoot / "receiver-process.lock", std::to_string(servicePid), 0600);
    }

    // The account a prepared receiver keeps.
    void writeAccount() const
    {
        writeText(stateRoot / "account.json",
                  nlohmann::json{{"appAccountId", "acct-1"},
                                 {"endpoint", endpoint},
                                 {"generation", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}}
                      .dump(),
                  0600);
    }

    // The desktop app's active lease naming `appPid`, with the account, as a
    // prepared receiver leaves them: an update stop then goes through the handshake.
    void writePrepared(std::int32_t appPid, std::int64_t expiresAtMs) const
    {
        writeText(stateRoot / "integrated-auth/app.json",
                  nlohmann::json{{"version", 2},
                                 {"endpoint", endpoint},
                                 {"appPid", appPid},
                                 {"appInstanceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                 {"nonce", std::string(43, 'N')},
                                 {"phase", "active"},
                                 {"accountId", "acct-1"},
                                 {"expiresAt", expiresAtMs}}
                      .dump(),
                  0600);
        ::chmod((stateRoot / "integrated-auth").c_str(), 0700);
        writeAccount();
    }

    void writePersonStop(std::int32_t pid, std::int64_t atMs) const
    {
        const nlohmann::json receipt{{"version", 1}, {"pid", pid}, {"atMs", atMs}, {"reason", "tray_quit"}};
        writeText(stateRoot / "receiver-person-stop.json", receipt.dump(), 0600);
    }

private:
    void assemble(const fs::path& target) const
    {
        const fs::path built = fs::path(MOVRA_TEST_BUNDLE_DIR) / "Movra Desktop.app";
        fs::copy(built, target, fs::copy_options::recursive);
        const fs::path resources = receiver / "Contents/Resources";
        writeText(resources / "receiver/service.json",
                  nlohmann::json{{"endpoint", endpoint}, {"environment", "dev"}, {"returnURL", "movra-desktop-receiver://open"}}
                      .dump());
        const fs::path scripts = resources / "receiver/src";
        fs::create_directories(scripts);
        // The stand-ins log beside themselves: they live outside the bundle,
        // reached through small scripts inside it, so that the signed bundle
        // stays as signed while the service runs.
        const std::string fixtures = std::string(MOVRA_SOURCE_DIR) + "/tests/fixtures/receiver-service/";
        const fs::path outside = fs::path(temp.path()) / "service";
        fs::create_directories(outside);
        fs::copy_file(fixtures + "desktop-service.mjs", outside / "desktop-service.mjs");
        fs::copy_file(fixtures + "host-stand-in.mjs", outside / "host-stand-in.mjs");
        writeText(scripts / "desktop-service.mjs", "import '" + (outside / "desktop-service.mjs").string() + "';\n");
        for (const char* name : {"claude-host.mjs", "codex-queue-host.mjs", "codex-probe.mjs"}) {
            writeText(scripts / name, "import '" + (outside / "host-stand-in.mjs").string() + "';\n");
        }
        // A copy of the file itself, not a symbolic link: the service then
        // runs under the bundle's own path, as the shipped runtime does. Nor a
        // hard link: its change time would move with every other test's link
        // or unlink, and the bundle's signature check, hashing node just then,
        // would rightly fail with "changed during the check".
        fs::create_directories(resources / "runtime/bin");
        fs::copy_file("/usr/bin/node", resources / "runtime/bin/node");
        // The desktop app's keys name the endpoint the receiver serves.
        std::string info = readText(desktop / "Contents/Info.plist");
        const std::string empty = "<key>MovraReceiverEndpoint</key>\n\t<string></string>";
        if (const auto at = info.find(empty); at != std::string::npos) {
            info.replace(at, empty.size(), "<key>MovraReceiverEndpoint</key>\n\t<string>" + endpoint + "</string>");
        }
        writeText(desktop / "Contents/Info.plist", info);
        fs::create_directories(stateRoot);
        for (fs::path folder = stateRoot; folder != fs::path(temp.path()); folder = folder.parent_path()) {
            ::chmod(folder.c_str(), 0700);
        }
    }
};

} // namespace SupervisionTest
