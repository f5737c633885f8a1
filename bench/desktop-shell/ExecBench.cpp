// The desktop app as a person starts it, against a bare web view program on
// the same page: the time from exec to the home page's load event (the page
// posts "/bench/loaded" to the stand-in, read here from its request log), then
// the CPU time each process tree spends while the page sits idle. The app's
// tree leaves out the receiver app it launches (and that app's children): a
// separate app with costs of its own, reported apart. Rounds alternate app
// and bare view; the medians and their ratios are printed.
//   desktop_shell_exec_bench SERVER_JS APP BARE_VIEW [ROUNDS] [IDLE_SECONDS]
// Runs inside tests/desktop/app/app-session.sh (private network, the test
// host names, the stand-in's certificate, a process namespace of its own).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char* const homeUrl = "https://dev.movra.app/";

pid_t spawn(const std::vector<std::string>& arguments, int in, int out)
{
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    if (in >= 0) ::posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// The stand-in's request log, one JSON line per request.
class StandIn final {
public:
    bool start(const std::string& server)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
        const char* cert = std::getenv("MOVRA_WEB_APP_CERT");
        const char* key = std::getenv("MOVRA_WEB_APP_KEY");
        if (!cert || !key) return false;
        pid_ = spawn({"node", server, "--cert", cert, "--key", key, "--port", "443"}, in[0], out[1]);
        ::close(in[0]);
        ::close(out[1]);
        control_ = in[1];
        log_ = out[0];
        return pid_ > 0 && waitForLine("ready ", Clock::now() + 10s);
    }
    ~StandIn()
    {
        if (control_ >= 0) ::close(control_); // the stand-in ends with its input
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    void control(const std::string& line)
    {
        const std::string text = line + "\n";
        (void)!::write(control_, text.data(), text.size());
        waitForLine(R"("kind":"control")", Clock::now() + 5s);
    }
    // The moment a line holding `marker` was read, or none by `deadline`.
    std::optional<Clock::time_point> waitForLine(const std::string& marker, Clock::time_point deadline)
    {
        for (;;) {
            for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (line.find(marker) != std::string::npos) return Clock::now();
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) return std::nullopt;
            pollfd p{log_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[65536];
            const ssize_t got = ::read(log_, chunk, sizeof chunk);
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(got));
        }
    }

private:
    pid_t pid_ = -1;
    int control_ = -1;
    int log_ = -1;
    std::string buffer_;
};

struct Process {
    pid_t parent = 0;
    unsigned long long ticks = 0; // utime + stime + cutime + cstime
    bool helper = false;          // the receiver app of the bundle
};

std::map<pid_t, Process> processes()
{
    std::map<pid_t, Process> all;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::vector<std::string> f;
        for (std::string field; fields >> field;) f.push_back(field);
        if (f.size() < 15) continue;
        Process p;
        p.parent = static_cast<pid_t>(std::stoll(f[1]));
        for (int i : {11, 12, 13, 14}) p.ticks += std::stoull(f[static_cast<std::size_t>(i)]);
        std::error_code error;
        const auto exe = std::filesystem::read_symlink(entry.path() / "exe", error).string();
        p.helper = exe.find("/Contents/Helpers/") != std::string::npos;
        all.emplace(static_cast<pid_t>(std::stoll(name)), p);
    }
    return all;
}

struct Tree {
    std::vector<pid_t> pids;
    unsigned long long ticks = 0;       // the tree without the helper's part
    unsigned long long helperTicks = 0; // the receiver app and its children
};

Tree tree(pid_t root)
{
    const auto all = processes();
    Tree t;
    std::vector<std::pair<pid_t, bool>> pending{{root, false}};
    while (!pending.empty()) {
        const auto [pid, underHelper] = pending.back();
        pending.pop_back();
        const auto found = all.find(pid);
        if (found == all.end()) continue;
        const bool helper = underHelper || found->second.helper;
        t.pids.push_back(pid);
        (helper ? t.helperTicks : t.ticks) += found->second.ticks;
        for (const auto& [child, p] : all) {
            if (p.parent == pid) pending.emplace_back(child, helper);
        }
    }
    return t;
}

void end(pid_t root)
{
    for (pid_t pid : tree(root).pids) ::kill(pid, SIGKILL);
    ::waitpid(root, nullptr, 0);
}

struct Round {
    double askedMs = -1;
    double startMs = -1;
    double idlePercent = -1;
    double helperPercent = -1;
};

Round measure(StandIn& standIn, const std::vector<std::string>& command, int idleSeconds)
{
    Round round;
    const int quiet = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto started = Clock::now();
    const pid_t pid = spawn(command, -1, quiet);
    ::close(quiet);
    if (pid <= 0) return round;
    // The home document's request shows how much of the start comes before the engine asks for the page.
    const auto asked = standIn.waitForLine(R"("path":"/",)", started + 60s);
    const auto loaded = standIn.waitForLine(R"("path":"/bench/loaded")", started + 60s);
    if (asked && loaded) {
        round.askedMs = std::chrono::duration<double, std::milli>(*asked - started).count();
        round.startMs = std::chrono::duration<double, std::milli>(*loaded - started).count();
        // What a start does after the load (the account check, the receiver's
        // launch) settles first; then the page sits idle.
        std::this_thread::sleep_for(3s);
        const Tree before = tree(pid);
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        const Tree after = tree(pid);
        const double seconds = std::chrono::duration<double>(Clock::now() - from).count();
        const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
        // A process that ended meanwhile leaves the sums; clamp rather than go negative.
        const auto delta = [](unsigned long long a, unsigned long long b) { return b > a ? double(b - a) : 0.0; };
        round.idlePercent = 100.0 * delta(before.ticks, after.ticks) / tick / seconds;
        round.helperPercent = 100.0 * delta(before.helperTicks, after.helperTicks) / tick / seconds;
    }
    end(pid);
    return round;
}

double median(std::vector<double> values)
{
    std::erase_if(values, [](double v) { return v < 0; });
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SERVER_JS APP BARE_VIEW [ROUNDS] [IDLE_SECONDS]\n", argv[0]);
        return 2;
    }
    // The engine trusts the stand-in's authority through the NSS database of
    // the home it runs in; the Secret Service session gave it a home of its own.
    if (const char* home = std::getenv("HOME"); home && std::getenv("MOVRA_WEB_APP_CERT")) {
        const std::filesystem::path own = std::filesystem::path(home) / ".pki";
        const auto web = std::filesystem::path(std::getenv("MOVRA_WEB_APP_CERT")).parent_path().parent_path() / ".pki";
        std::error_code error;
        if (!std::filesystem::exists(own)) std::filesystem::copy(web, own, std::filesystem::copy_options::recursive, error);
    }
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;
    const int idleSeconds = argc > 5 ? std::atoi(argv[5]) : 10;
    StandIn standIn;
    if (!standIn.start(argv[1])) {
        std::fprintf(stderr, "the stand-in did not start\n");
        return 1;
    }
    standIn.control(R"({"switches":{"loadBeacon":true}})");
    std::vector<double> appStart, bareStart, appAsked, bareAsked, appIdle, bareIdle, helperIdle;
    for (int i = 0; i < rounds; ++i) {
        const Round app = measure(standIn, {argv[2]}, idleSeconds);
        const Round bare = measure(standIn, {argv[3], homeUrl}, idleSeconds);
        std::printf("round %d: app %.0f ms (page asked at %.0f), idle %.2f%% (receiver %.2f%%); "
                    "bare view %.0f ms (page asked at %.0f), idle %.2f%%\n",
                    i + 1, app.startMs, app.askedMs, app.idlePercent, app.helperPercent, bare.startMs, bare.askedMs,
                    bare.idlePercent);
        appAsked.push_back(app.askedMs);
        bareAsked.push_back(bare.askedMs);
        std::fflush(stdout);
        appStart.push_back(app.startMs);
        appIdle.push_back(app.idlePercent);
        helperIdle.push_back(app.helperPercent);
        bareStart.push_back(bare.startMs);
        bareIdle.push_back(bare.idlePercent);
    }
    const double a = median(appStart), b = median(bareStart), ai = median(appIdle), bi = median(bareIdle);
    if (a < 0 || b < 0) {
        std::fprintf(stderr, "a page never loaded\n");
        return 1;
    }
    std::printf("exec to home page loaded: app %.0f ms, bare view %.0f ms, ratio %.2f (goal <= 1.20; median of %d)\n", a,
                b, a / b, rounds);
    std::printf("exec to the home page asked of the server: app %.0f ms, bare view %.0f ms\n", median(appAsked),
                median(bareAsked));
    std::printf("idle CPU over %d s: app tree %.2f%% of a core, bare view tree %.2f%%, ratio %.2f "
                "(goal <= 1.50 or under 1%%); the receiver app it launched %.2f%%\n",
                idleSeconds, ai, bi, bi > 0 ? ai / bi : 0.0, median(helperIdle));
    return 0;
}
