#include "relay/session/ClaudeNativeRelayServer.h"

#include "common/Crypto.h"
#include "common/StrictJson.h"
#include "platform/CodeTrust.h"
#include "relay/session/ClaudeHostWatch.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/session/ClaudeRelayEndpoint.h"
#include "relay/wire/ClaudeRelayWaitNotice.h"
#include "relay/session/ClaudeRelayWorkers.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

constexpr std::size_t lineMax = Wire::defaultMax;
constexpr auto tick = 250ms;
// How long a connection's thread waits for the next connection before it ends.
constexpr auto workerLinger = 30s;

// The timer and the signal reader of one run. They hold the server weakly and
// stop once it is gone or the run cancels them.
struct Watch {
    std::mutex lock;
    std::condition_variable wake;
    bool cancelled = false;

    bool sleepUntil(Clock::time_point until)
    {
        std::unique_lock guard(lock);
        return !wake.wait_until(guard, until, [this] { return cancelled; });
    }
    bool running()
    {
        std::lock_guard guard(lock);
        return !cancelled;
    }
    void cancel()
    {
        {
            std::lock_guard guard(lock);
            cancelled = true;
        }
        wake.notify_all();
    }
};

} // namespace

// Runs the liveness check and the signal reader for `run`.
class ClaudeRelayWatchers final {
public:
    static void timer(std::weak_ptr<ClaudeNativeRelayServer> weak, std::shared_ptr<Watch> watch, Clock::time_point created)
    {
        auto next = created;
        while (watch->running()) {
            {
                const auto server = weak.lock();
                if (!server) return;
                server->liveness(std::chrono::duration<double>(Clock::now() - created).count());
            }
            next += tick;
            if (!watch->sleepUntil(next)) return;
        }
    }

    static void signals(std::weak_ptr<ClaudeNativeRelayServer> weak, std::shared_ptr<Watch> watch, int fd)
    {
        while (watch->running()) {
            pollfd entry{fd, POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(tick.count())) <= 0) continue;
            signalfd_siginfo info{};
            bool received = false;
            while (::read(fd, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) received = true;
            if (!received) continue;
            const auto server = weak.lock();
            if (!server) return;
            server->stop();
        }
    }
};

ClaudeNativeRelayServer::System ClaudeNativeRelayServer::System::standard()
{
    System system;
    system.parent = [] { return static_cast<std::int32_t>(::getppid()); };
    system.stamp = [](std::int32_t pid) -> std::optional<ProcessStamp> {
        auto stamp = ProcessStamp::read(pid);
        if (!stamp) return std::nullopt;
        return *stamp;
    };
    system.bridgePeer = [](int fd, const std::string& expected) -> std::expected<ProcessStamp, ClaudeNativeFailure> {
        auto stamp = CodeTrust::peer(fd, expected);
        if (!stamp) {
            return std::unexpected(stamp.error() == Platform::Failure::unsupported ? ClaudeNativeFailure::unsupported
                                                                                  : ClaudeNativeFailure::proof);
        }
        return *stamp;
    };
    system.pin = ClaudeHostWatch::open;
    system.output = STDOUT_FILENO;
    return system;
}

std::expected<std::shared_ptr<ClaudeNativeRelayServer>, ClaudeNativeFailure>
ClaudeNativeRelayServer::create(ClaudeNativePackage package, ClaudeVerifiedHost host, ClaudeSessionMetadata metadata,
                                const std::string& directory, RelayVerifier relayVerifier, System system)
{
    return create(std::move(package), std::move(host), std::move(metadata), directory, std::move(relayVerifier),
                  std::move(system), Timing{});
}

std::expected<std::shared_ptr<ClaudeNativeRelayServer>, ClaudeNativeFailure>
ClaudeNativeRelayServer::create(ClaudeNativePackage package, ClaudeVerifiedHost host, ClaudeSessionMetadata metadata,
                                const std::string& directory, RelayVerifier relayVerifier, System system,
                                Timing timing)
{
    const auto uuid = Crypto::uuidText();
    if (!uuid) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    std::string name;
    for (const char c : *uuid) {
        if (c != '-') name += c;
    }
    return std::make_shared<ClaudeNativeRelayServer>(std::move(package), std::move(host), std::move(metadata),
                                                     directory + "/" + name + ".sock", std::move(relayVerifier),
                                                     std::move(system), timing);
}

ClaudeNativeRelayServer::ClaudeNativeRelayServer(ClaudeNativePackage package, ClaudeVerifiedHost host,
                                                 ClaudeSessionMetadata metadata, std::string path,
                                                 RelayVerifier relayVerifier, System system, Timing timing)
    : package_(std::move(package)), host_(std::move(host)), hostInstance_(host_.instance()),
      metadata_(std::move(metadata)), path_(std::move(path)), relayVerifier_(std::move(relayVerifier)),
      system_(std::move(system)), timing_(timing),
      engine_(system_.pin ? system_.pin(host_.process.pid) : UniqueFd()), output_(system_.output)
{
}

std::string ClaudeNativeRelayServer::frameID()
{
    if (auto id = Frames::freshID()) return *id;
    std::random_device device;
    std::mt19937_64 generator((static_cast<std::uint64_t>(device()) << 32) ^ device()
                              ^ static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    std::array<std::uint8_t, 24> bytes{};
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(generator());
    return Crypto::hex(bytes);
}

bool ClaudeNativeRelayServer::active() const { return live_.load(); }

bool ClaudeNativeRelayServer::hostAlive() const
{
    // The descriptor first: an engine that had not ended then is still this
    // process's parent afterwards. It was taken before any check of the
    // stamp, so one that named another process (the engine had ended before)
    // fails the comparison of the stamp read after it.
    if (!engine_ || ClaudeHostWatch::ended(engine_.get())) return false;
    const auto fresh = system_.stamp(host_.process.pid);
    return fresh && *fresh == host_.process && system_.parent() == host_.process.pid;
}

std::expected<void, ClaudeNativeFailure> ClaudeNativeRelayServer::run()
{
    sigset_t termination;
    ::sigemptyset(&termination);
    ::sigaddset(&termination, SIGTERM);
    ::sigaddset(&termination, SIGINT);
    // Before any thread starts, so that every thread of the relay inherits the mask.
    if (::pthread_sigmask(SIG_BLOCK, &termination, nullptr) != 0) {
        return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }
    UniqueFd signalFd(::signalfd(-1, &termination, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signalFd) return std::unexpected(ClaudeNativeFailure::protocolFailure);

    auto endpoint = ClaudeRelayEndpoint::create(path_);
    if (!endpoint) return std::unexpected(endpoint.error());

    auto watch = std::make_shared<Watch>();
    std::thread timer;
    std::thread signals;
    try {
        timer = std::thread(ClaudeRelayWatchers::timer, weak_from_this(), watch, Clock::now());
        signals = std::thread(ClaudeRelayWatchers::signals, weak_from_this(), watch, signalFd.get());
    } catch (const std::system_error&) {
        watch->cancel();
        if (timer.joinable()) timer.join();
        stop();
        endpoint->remove();
        return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }

    ClaudeRelayWorkers workers(workerLinger);
    const bool acceptFailed = !acceptConnections(*endpoint, workers);

    // A failed accept ends the run while the tasks still work: they are
    // stopped first, so that each waiting client gets its answer and no write
    // to Claude Code is cut short by the process's end.
    if (acceptFailed) stop();
    workers.close();
    bool allLeft = false;
    {
        std::unique_lock guard(group_);
        allLeft = groupEmpty_.wait_until(guard, Clock::now() + 6s, [this] { return running_ == 0; });
    }
    // Tasks that have left the group only return now; one still stuck past
    // the wait is left to end with the process.
    workers.finish(allLeft);
    watch->cancel();
    timer.join();
    signals.join();
    stop();
    endpoint->remove();
    endpoint->close();
    if (acceptFailed) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    return {};
}

bool ClaudeNativeRelayServer::acceptConnections(const ClaudeRelayEndpoint& endpoint, ClaudeRelayWorkers& workers)
{
    std::uint64_t counter = 0;
    while (active()) {
        workers.reap();
        pollfd entry{endpoint.fd(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(tick.count())) <= 0) continue;
        auto accepted = endpoint.accept();
        if (!accepted) {
            if (accepted.error() == ClaudeRelayEndpoint::AcceptError::fatal) return false;
            continue;
        }
        admit(*accepted, ++counter, workers);
    }
    return true;
}

void ClaudeNativeRelayServer::admit(const Socket& socket, std::uint64_t serial, ClaudeRelayWorkers& workers)
{
    const std::string key = std::to_string(serial);
    {
        std::lock_guard guard(state_);
        // The primary's connection (in `connections_` while it is set) is
        // not counted, so that with the bridge connected every one of the
        // pending requests can have its client waiting.
        const std::size_t counted = connections_.size() - (primary_ ? 1 : 0);
        if (!live_ || counted >= connectionLimit) {
            socket->stop();
            return;
        }
        connections_.emplace(key, socket);
    }
    {
        std::lock_guard guard(group_);
        ++running_;
    }
    if (!workers.run([self = shared_from_this(), key, socket] { self->connectionTask(key, socket); })) {
        socket->stop();
        {
            std::lock_guard guard(state_);
            connections_.erase(key);
        }
        leaveGroup();
    }
}

void ClaudeNativeRelayServer::leaveGroup()
{
    {
        std::lock_guard guard(group_);
        --running_;
    }
    groupEmpty_.notify_all();
}

void ClaudeNativeRelayServer::stop()
{
    std::vector<Socket> sockets;
    std::vector<std::shared_ptr<ClaudePendingRPC>> waiting;
    {
        std::lock_guard guard(state_);
        if (!live_) return;
        live_ = false;
        receiving_ = false;
        lease_.reset();
        primary_.reset();
        std::vector<Socket> answering;
        for (const auto& [id, entry] : pending_) {
            waiting.push_back(entry.rpc);
            answering.push_back(entry.client);
        }
        pending_.clear();
        // A client waiting for a result keeps its connection until its task
        // has written the answer below and closes it itself; shutting it down
        // here would lose that answer.
        for (const auto& [key, socket] : connections_) {
            if (std::find(answering.begin(), answering.end(), socket) == answering.end()) sockets.push_back(socket);
        }
    }
    for (const auto& rpc : waiting) rpc->complete(Frames::failure("DELIVERY_UNCERTAIN"));
    for (const auto& socket : sockets) socket->stop();
}

void ClaudeNativeRelayServer::connectionTask(const std::string& key, const Socket& socket)
{
    const auto helloDeadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(ClaudeNativeIO::Seconds{sendTimeout});
    // Who a client is does not depend on what it says: checking it before its
    // hello arrives overlaps this check with the client's own check of this
    // relay, which it makes before it says hello.
    const auto verified = relayVerifier_(socket->fd(), package_.helper);
    const auto left = std::max(ClaudeNativeIO::Seconds{0}, ClaudeNativeIO::Seconds(helloDeadline - Clock::now()));
    if (auto line = ClaudeNativeIO::line(socket->fd(), lineMax, left)) {
        if (auto hello = Wire::object(*line, lineMax)) {
            const auto operation = textMember(*hello, "operation");
            if (operation == "proof") {
                (void)handlePrimary(socket, *hello);
            } else if (operation == "rpc-check") {
                (void)handleRPC(socket, *hello, verified);
            }
        }
    }
    socket->stop();
    {
        std::lock_guard guard(state_);
        connections_.erase(key);
    }
    leaveGroup();
}

void ClaudeNativeRelayServer::writeOwn(const Json& frame)
{
    std::lock_guard writing(stdoutWriter_);
    if (!active() || !hostAlive()) return;
    const auto encoded = Wire::encode(frame, lineMax);
    if (!encoded) return;
    (void)writeOutput(*encoded);
}

bool ClaudeNativeRelayServer::writeOutput(const std::string& lines)
{
    return output_.write(lines, ClaudeNativeIO::Seconds{sendTimeout}, ClaudeNativeIO::Bound::eachLine).has_value();
}

void ClaudeNativeRelayServer::liveness(double elapsedSeconds)
{
    const auto whole = system_.stamp(host_.process.pid);
    if (system_.parent() != host_.process.pid || !whole || *whole != host_.process) {
        stop();
        return;
    }
    bool announce = false;
    {
        std::lock_guard guard(state_);
        if (live_ && ClaudeRelayWaitNotice::due(std::chrono::duration<double>(elapsedSeconds), taken_, announced_,
                                                metadata_.waits, timing_.waitNotice)) {
            announced_ = true;
            announce = true;
        }
    }
    if (announce) writeOwn(ClaudeRelayWaitNotice::notice(frameID()));
}

bool ClaudeNativeRelayServer::eligible(const Json& object) const
{
    std::lock_guard guard(state_);
    if (!live_ || !receiving_ || !primary_ || !lease_) return false;
    return textMember(object, "session_id") == metadata_.sessionID && textMember(object, "lease") == *lease_;
}

std::optional<std::string> ClaudeNativeRelayServer::textMember(const Json& object, const char* key)
{
    const Json* value = StrictJson::member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}
