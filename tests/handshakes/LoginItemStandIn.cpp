// Stand-in for both ends of the login-item channel, run from signed copies:
//   desktop RUNTIME HELPER [long]   listens like the desktop app; "long" answers
//                                   with a reply over the limit
//   idle                            only waits
//   impostor RUNTIME PID            answers on the socket named after PID
//   client RUNTIME OP PID MAIN      asks like the receiver app; prints the reply
//                                   or the failure
//   raw RUNTIME PID LINE            sends LINE and a line feed; prints the reply
//                                   or "closed"
// Long-running modes print "ready" once they serve and end after 30 seconds.

#include "handshakes/ReceiverLoginItem.h"
#include "relay/ClaudeNativeIO.h"

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

using namespace ReceiverLoginItem;
using namespace std::chrono_literals;

namespace {

void ready()
{
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
}

int desktop(const std::string& runtime, const std::string& helper, bool longReply)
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
            return state;
        },
        [&](std::function<void()> task) {
            const std::lock_guard guard(lock);
            tasks.push_back(std::move(task));
            wake.notify_one();
        });
    if (!listener) return 2;
    ready();
    const auto end = std::chrono::steady_clock::now() + 30s;
    std::unique_lock guard(lock);
    while (std::chrono::steady_clock::now() < end) {
        wake.wait_until(guard, end, [&] { return !tasks.empty(); });
        while (!tasks.empty()) {
            auto task = std::move(tasks.front());
            tasks.pop_front();
            guard.unlock();
            task();
            guard.lock();
        }
    }
    return 0;
}

int impostor(const std::string& runtime, std::int32_t pid)
{
    const auto stamp = ClaudeProcessStamp::read(pid);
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
    (void)ClaudeNativeIO::line(connection, maxRequestBytes + 1, ClaudeNativeIO::Seconds{5.0});
    (void)ClaudeNativeIO::write(connection, encode(State{.enabled = true}) + "\n", ClaudeNativeIO::Seconds{5.0});
    std::this_thread::sleep_for(5s);
    ::unlink(path->c_str());
    return 0;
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
    const auto stamp = ClaudeProcessStamp::read(pid);
    if (!stamp) return 2;
    const auto path = address(*stamp, runtime);
    if (!path) return 2;
    auto socket = ClaudeNativeIO::connect(*path);
    if (!socket) return 3;
    if (!ClaudeNativeIO::write(socket->get(), line + "\n", ClaudeNativeIO::Seconds{5.0})) return 4;
    const auto reply = ClaudeNativeIO::eof(socket->get(), 4096, ClaudeNativeIO::Seconds{5.0});
    std::printf("%s\n", reply && !reply->empty() ? ("reply:" + *reply).c_str() : "closed");
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "desktop" && (argc == 4 || argc == 5)) return desktop(argv[2], argv[3], argc == 5);
    if (mode == "idle") {
        ready();
        std::this_thread::sleep_for(30s);
        return 0;
    }
    if (mode == "impostor" && argc == 4) return impostor(argv[2], std::atoi(argv[3]));
    if (mode == "client" && argc == 6) return client(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
    if (mode == "raw" && argc == 5) return rawLine(argv[2], std::atoi(argv[3]), argv[4]);
    return 64;
}
