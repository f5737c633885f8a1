// Stand-in for both ends of the login-item channel, run from signed copies:
//   desktop RUNTIME HELPER [long|LOG]
//                                   listens like the desktop app; "long" answers
//                                   with a reply over the limit; an absolute LOG
//                                   gets one line per operation carried out, and
//                                   the replies then carry a web-login time of now
//   idle                            only waits
//   desktop-app [ignore-term LOG]   waits as a desktop app that ends on SIGTERM,
//                                   or ignores it, noting "asked" in LOG
//   impostor RUNTIME PID [LOG]      answers on the socket named after PID (0:
//                                   its own); LOG
//                                   gets "request:LINE" or "closed" for the
//                                   first connection
//   client RUNTIME OP PID MAIN      asks like the receiver app; prints the reply
//                                   or the failure
//   raw RUNTIME PID LINE            sends LINE and a line feed; prints the reply
//                                   or "closed" (also when the line could not be sent)
// Long-running modes print "ready" once they serve and run until the test kills
// them or ends itself: a test decides how long it needs its peer, and a loaded
// machine stretches every step of it.

#include "handshakes/ReceiverLoginItem.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

using namespace ReceiverLoginItem;

namespace {

std::atomic<const char*> askedLog = nullptr;

void logLine(const std::string& log, const std::string& line)
{
    if (log.empty()) return;
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string bytes = line + "\n";
    [[maybe_unused]] const auto written = ::write(fd, bytes.data(), bytes.size());
    ::close(fd);
}

void ready()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

// Ends this process with the test that started it, so that a test that dies
// leaves no peer behind. False when the test ended before the watch began.
bool followParent()
{
    const pid_t parent = ::getppid();
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

[[noreturn]] void waitForever()
{
    for (;;) ::pause();
}

// Only async-signal-safe calls; noted once, at the first request.
void noteAsked(int)
{
    const char* log = askedLog.exchange(nullptr);
    if (log == nullptr) return;
    const int fd = ::open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    [[maybe_unused]] const auto written = ::write(fd, "asked\n", 6);
    ::close(fd);
}

int desktop(const std::string& runtime, const std::string& helper, bool longReply, const std::string& log)
{
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    State state{.enabled = false, .canChange = true, .needsSettings = false,
                .authentication = longReply ? std::string(300, 'x') : std::string("authenticated"),
                .authenticationCheckedAtMs = 1700000000000.0};
    auto listener = Listener::start(
        helper, runtime,
        [&](Operation operation) -> std::optional<State> {
            if (operation == Operation::enable) state.enabled = true;
            if (operation == Operation::disable) state.enabled = false;
            logLine(log, std::string(rawValue(operation)));
            if (log.empty()) return state;
            // Vouched for at the reply, as the desktop app does while its checks run.
            auto fresh = state;
            fresh.authenticationCheckedAtMs = static_cast<double>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
            return fresh;
        },
        [&](std::function<void()> task) {
            const std::lock_guard guard(lock);
            tasks.push_back(std::move(task));
            wake.notify_one();
        });
    if (!listener) return 2;
    ready();
    std::unique_lock guard(lock);
    for (;;) {
        wake.wait(guard, [&] { return !tasks.empty(); });
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            guard.unlock();
            task();
            guard.lock();
        }
    }
}

int impostor(const std::string& runtime, std::int32_t pid, const std::string& log)
{
    const auto stamp = ProcessStamp::read(pid != 0 ? pid : static_cast<std::int32_t>(::getpid()));
    if (!stamp) return 2;
    const auto path = address(*stamp, runtime);
    if (!path) return 3;
    const auto socketAddress = ClaudeNativeIO::socketPath(*path);
    if (!socketAddress) return 3;
    const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listening, reinterpret_cast<const sockaddr*>(&socketAddress->address), socketAddress->length) != 0
        || ::listen(listening, 4) != 0) {
        return 4;
    }
    ready();
    const int connection = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return 5;
    const auto line = ClaudeNativeIO::line(connection, maxRequestBytes + 1, ClaudeNativeIO::Seconds{5.0});
    logLine(log, line ? "request:" + *line : std::string("closed"));
    (void)ClaudeNativeIO::write(connection, encode(State{.enabled = true}) + "\n", ClaudeNativeIO::Seconds{5.0});
    waitForever();
}

int client(const std::string& runtime, std::string_view raw, std::int32_t pid, const std::string& main)
{
    const auto operation = parseOperation(raw);
    if (!operation) return 2;
    const auto state = request(*operation, pid, main, runtime);
    if (state) {
        std::printf("%s\n", encode(*state).c_str());
    } else {
        std::printf("%s\n", state.error() == ClaudeNativeFailure::proof ? "proof" : "protocolFailure");
    }
    return 0;
}

int rawLine(const std::string& runtime, std::int32_t pid, const std::string& line)
{
    const auto stamp = ProcessStamp::read(pid);
    if (!stamp) return 2;
    const auto path = address(*stamp, runtime);
    if (!path) return 2;
    auto socket = ClaudeNativeIO::connect(*path);
    if (!socket) return 3;
    // A listener that refuses the peer at once closes before the line is written.
    std::string reply;
    if (ClaudeNativeIO::write(socket->get(), line + "\n", ClaudeNativeIO::Seconds{5.0})) {
        reply = ClaudeNativeIO::eof(socket->get(), 4096, ClaudeNativeIO::Seconds{5.0}).value_or(std::string());
    }
    std::printf("%s\n", !reply.empty() ? ("reply:" + reply).c_str() : "closed");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (!followParent()) return 70;
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "desktop" && (argc == 4 || argc == 5)) {
        const std::string option = argc == 5 ? argv[4] : "";
        return desktop(argv[2], argv[3], option == "long", option.starts_with("/") ? option : std::string());
    }
    if (mode == "idle") {
        ready();
        waitForever();
    }
    if (mode == "desktop-app" && (argc == 2 || (argc == 4 && std::string_view(argv[2]) == "ignore-term"))) {
        if (argc == 4) {
            askedLog = argv[3];
            ::signal(SIGTERM, noteAsked);
        }
        ready();
        waitForever();
    }
    if (mode == "impostor" && (argc == 4 || argc == 5)) return impostor(argv[2], std::atoi(argv[3]), argc == 5 ? argv[4] : "");
    if (mode == "client" && argc == 6) return client(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    if (mode == "raw" && argc == 5) return rawLine(argv[2], std::atoi(argv[3]), argv[4]);
    return 64;
}
