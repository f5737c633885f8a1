/*
 * Runs the bridge that carries a receiver service's bytes to a relay socket and back, and the
 * watch mode that sets up the relay server. The bridge must read its challenge, connect, prove the
 * peer and that peer's engine, check the peer's proof line and write its own proof to descriptor 3
 * before it streams. Then shuttle moves bytes on the calling thread beside a Ticker that rechecks
 * the processes; both share one ClaudeBridgeLifetime, and whichever stops it first ends the loop.
 * The two main functions turn a returned failure into an exit status through report.
 */
#include "relay/session/ClaudeSessionNative.h"

#include "relay/wire/ClaudeNativeDiagnostics.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/session/ClaudeNativeRelayServer.h"
#include "relay/wire/ClaudeRPCLimits.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <thread>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace Diagnostics = ClaudeNativeDiagnostics;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;
using ClaudeNativeIO::Seconds;

constexpr std::size_t chunk = 32768;
constexpr auto tick = 250ms;
constexpr int proofOut = 3;
constexpr int challengeIn = 4;

using ClaudeNative::failed;

// Without this, a write to a pipe whose reader has gone would kill the process; ignored, it fails
// with EPIPE and is handled as an ordinary error.
void ignorePipeSignals() { ::signal(SIGPIPE, SIG_IGN); }

// The pid alone could by now belong to another process, so the whole stamp is read again and
// compared; a stamp that cannot be read counts as a different process.
bool sameProcess(const ProcessStamp& stamp)
{
    const auto fresh = ProcessStamp::read(stamp.pid);
    return fresh && *fresh == stamp;
}

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The bridge's stage lines: each step names its stage and reports how it went.
template <typename T>
T reported(Diagnostics::Stage stage, T result)
{
    Diagnostics::emit(Diagnostics::Role::bridge, stage,
                      result.has_value() ? Diagnostics::Outcome::ok : Diagnostics::Outcome::failed);
    return result;
}

// A bare std::unexpected has no has_value(), so it needs its own overload; it lets an early
// failure be reported and returned in one statement.
std::unexpected<ClaudeNativeError> reported(Diagnostics::Stage stage, std::unexpected<ClaudeNativeError> failure)
{
    Diagnostics::emit(Diagnostics::Role::bridge, stage, Diagnostics::Outcome::failed);
    return failure;
}

// A repeating check on its own thread until cancelled.
class Ticker final {
public:
    explicit Ticker(std::function<void()> check) : thread_([this, check = std::move(check)] { loop(check); }) {}
    ~Ticker() { cancel(); }
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    // Returns once the thread has ended, so no check runs afterwards. A check must not call it, as
    // the thread would then be joining itself. The joinable test lets the destructor follow an
    // earlier cancel.
    void cancel()
    {
        {
            std::lock_guard guard(lock_);
            cancelled_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void loop(const std::function<void()>& check)
    {
        auto next = Clock::now();
        std::unique_lock guard(lock_);
        while (!cancelled_) {
            // The check runs unlocked so that cancel can set its flag meanwhile; the wait tests
            // the flag under the lock before sleeping, so that wake-up is not lost.
            guard.unlock();
            check();
            guard.lock();
            // Counts from the planned time, not from now, so the check's own duration does not add
            // up: after a check from 0 to 40 ms the next comes at 250 ms, not 290.
            next += tick;
            wake_.wait_until(guard, next, [this] { return cancelled_; });
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    // Has to stay the last member: the constructor starts the thread, and lock_, wake_ and
    // cancelled_ must be initialised before loop touches them.
    std::thread thread_;
};

} // namespace

bool ClaudeBridgeLifetime::active() const
{
    std::lock_guard guard(lock_);
    return !ended_;
}

// The first caller marks the end and stops the socket; later ones return at once. The socket is
// stopped after the lock is released, so active does not wait for it.
void ClaudeBridgeLifetime::stop()
{
    {
        std::lock_guard guard(lock_);
        if (ended_) return;
        ended_ = true;
    }
    socket_->stop();
}

namespace ClaudeSessionNative {

std::expected<int, ClaudeNativeError> relay(std::span<const std::string> arguments)
{
    // An empty list or an unknown option goes to rpcMode as well, where start refuses it as
    // unsupported.
    if (arguments.empty() || arguments[0] != watchOption) return rpcMode(arguments);
    auto started = start(arguments);
    if (!started) return std::unexpected(started.error());
    auto& [package, host, input, directory, system, deadline] = *started;

    auto metadata = Wire::metadata(input);
    if (!metadata) return std::unexpected(metadata.error());
    // start waited for standard input after proving the engine, so the engine is checked again
    // here: still the same process, still the parent, and of the version the metadata names.
    if (metadata->engineVersion != host.version || !sameProcess(host.process) || ::getppid() != host.process.pid) {
        return failed(ClaudeNativeFailure::proof);
    }
    if (!ClaudeNativeIO::nonblocking(STDOUT_FILENO)) return failed(ClaudeNativeFailure::protocolFailure);
    auto server = ClaudeNativeRelayServer::create(
        package, host, std::move(*metadata), directory,
        [host = host](int fd, const std::string& helper)
            -> std::expected<std::pair<ProcessStamp, ClaudeVerifiedHost>, ClaudeNativeFailure> {
            // A client's engine must be this relay's own, verified as the relay started.
            auto client = ClaudeEngineTrust::relayPeerOf(fd, helper, host);
            if (!client) return std::unexpected(client.error());
            return std::pair{*client, host};
        });
    if (!server) return failed(server.error());
    if (auto ran = (*server)->run(); !ran) return failed(ran.error());
    return 0;
}

void shuttle(int input, int output, ClaudeNativeSocket& socket, ClaudeBridgeLifetime& lifetime, Seconds timeout)
{
    // One direction's chunk: read only once the one before it is out, and out
    // within the timeout of its read.
    struct Leg {
        std::array<char, chunk> bytes{};
        std::size_t start = 0;
        std::size_t end = 0;
        Clock::time_point due{};
        bool pending() const { return start < end; }
        std::string_view rest() const { return {bytes.data() + start, end - start}; }
        void took(ssize_t got, Seconds timeout)
        {
            start = 0;
            end = static_cast<std::size_t>(got);
            due = Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
        }
    };
    const auto retryable = [](int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; };
    const auto toService = std::make_unique<Leg>();
    const auto toRelay = std::make_unique<Leg>();
    // What the descriptor takes now; false when the write failed.
    const auto writeOut = [&] {
        // A partial write only moves start: if 20000 of 32768 bytes are taken, 12768 stay pending.
        // A full descriptor returns true, with those bytes left for a later round.
        while (toService->pending()) {
            const auto rest = toService->rest();
            const ssize_t wrote = ::write(output, rest.data(), rest.size());
            if (wrote > 0) {
                toService->start += static_cast<std::size_t>(wrote);
                continue;
            }
            if (wrote < 0 && errno == EINTR) continue;
            return wrote < 0 && retryable(errno);
        }
        return true;
    };
    const auto sendOn = [&] {
        while (toRelay->pending()) {
            const auto sent = socket.sendSome(toRelay->rest());
            if (!sent) return false;
            // Nothing taken counts as a full socket, not as a failure; the rest waits for POLLOUT.
            if (*sent == 0) return true;
            toRelay->start += *sent;
        }
        return true;
    };
    const int relay = socket.fd();
    bool inputOpen = true;
    bool outputBroken = false;
    while (lifetime.active()) {
        const auto relayEvents = static_cast<short>((toService->pending() ? 0 : POLLIN) | (toRelay->pending() ? POLLOUT : 0));
        // poll skips negative descriptors. One with nothing to do is passed as -1 because poll
        // reports a hang-up or error even when no event is asked for, and the loop would then spin
        // without making progress.
        std::array<pollfd, 3> entries{{
            {inputOpen && !toRelay->pending() ? input : -1, POLLIN, 0},
            {relayEvents != 0 ? relay : -1, relayEvents, 0},
            {toService->pending() ? output : -1, POLLOUT, 0},
        }};
        // Sleeps at most one tick, so that the end of the lifetime is noticed, and less when a
        // chunk falls due sooner: 3 s left gives 250 ms, 80 ms left gives 80, an overdue chunk
        // gives 0. Rounding up turns 0.4 ms into 1, which avoids a busy loop just before the due
        // time.
        auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(tick);
        for (const Leg* leg : {toService.get(), toRelay.get()}) {
            if (!leg->pending()) continue;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(leg->due - Clock::now());
            wait = std::clamp(left, std::chrono::milliseconds(0), wait);
        }
        if (::poll(entries.data(), entries.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
        // The relay's bytes first: its acks end the service's waits.
        if (entries[1].revents != 0 && !toService->pending()) {
            const ssize_t got = ::recv(relay, toService->bytes.data(), chunk, MSG_DONTWAIT);
            if (got == 0 || (got < 0 && !retryable(errno))) break;
            if (got > 0) toService->took(got, timeout);
        }
        // Tried every round without waiting for POLLOUT, so bytes just received go out at once; a
        // full output merely leaves them pending.
        if (!writeOut()) {
            outputBroken = true;
            break;
        }
        // Any event counts, not just POLLIN: a hang-up can arrive alone, and it is the read
        // returning 0 that marks the input as ended.
        if (entries[0].revents != 0 && !toRelay->pending()) {
            const ssize_t got = ::read(input, toRelay->bytes.data(), chunk);
            if (got == 0 || (got < 0 && !retryable(errno))) inputOpen = false;
            if (got > 0) toRelay->took(got, timeout);
        }
        if (!sendOn()) break;
        // The service's stream is over once its last bytes are out.
        if (!inputOpen && !toRelay->pending()) break;
        // A peer that takes nothing within the timeout has stalled.
        const auto now = Clock::now();
        if ((toService->pending() && now >= toService->due) || (toRelay->pending() && now >= toRelay->due)) {
            // Only a stalled output rules out the final drain below; when just the relay has
            // stalled, the output can still take what the relay sent.
            outputBroken = toService->pending() && now >= toService->due;
            break;
        }
    }
    lifetime.stop();
    if (outputBroken) return;
    // The relay's last acks and requests may still be queued when the stream
    // ends: they are passed on, or the service would send again frames Claude
    // Code already has. The shut socket takes no more after them.
    if (toService->pending() && !ClaudeNativeIO::write(output, toService->rest(), timeout)) return;
    // Ends at the first read that yields nothing, be it end of stream, an error or an empty queue,
    // so it does not wait for the relay. Each chunk gets a fresh timeout on the output.
    for (;;) {
        const ssize_t got = ::recv(relay, toService->bytes.data(), chunk, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
        if (!ClaudeNativeIO::write(output, std::string_view(toService->bytes.data(), static_cast<std::size_t>(got)), timeout)) return;
    }
}

// Carries the receiver service's bytes to the relay and the relay's back, for
// as long as the launcher and both proven peers live.
static std::expected<void, ClaudeNativeError> stream(const std::shared_ptr<ClaudeNativeSocket>& socket,
                                                     const ProcessStamp& relayStamp, const ProcessStamp& engine)
{
    using Stage = Diagnostics::Stage;
    auto lifetime = std::make_shared<ClaudeBridgeLifetime>(socket);
    // Noted before the ticker starts: when the launcher dies, this process is given another
    // parent, and getppid no longer matches.
    const std::int32_t launcher = ::getppid();
    Ticker timer([lifetime, launcher, relayStamp, engine] {
        if (::getppid() != launcher || !sameProcess(relayStamp) || !sameProcess(engine)) lifetime->stop();
    });

    if (!ClaudeNativeIO::nonblocking(STDIN_FILENO) || !ClaudeNativeIO::nonblocking(STDOUT_FILENO)) {
        timer.cancel();
        lifetime->stop();
        socket->stop();
        return failed(ClaudeNativeFailure::protocolFailure);
    }

    // Both ways on this thread: an ack finds awake the thread that has just
    // sent its frame, and no read of one way wakes a thread waiting on the other.
    shuttle(STDIN_FILENO, STDOUT_FILENO, *socket, *lifetime, Seconds{5.0});
    // However shuttle ended, the stream is reported as closed normally. The ticker is joined next;
    // shuttle has already stopped the lifetime, so stopping it again changes nothing.
    Diagnostics::emit(Diagnostics::Role::bridge, Stage::streamClosed, Diagnostics::Outcome::ok);
    timer.cancel();
    lifetime->stop();
    socket->stop();
    return {};
}

std::expected<void, ClaudeNativeError> bridge(std::span<const std::string> arguments)
{
    using Stage = Diagnostics::Stage;
    ignorePipeSignals();
    if (arguments.size() != 2 || arguments[0] != "--socket") {
        return reported(Stage::package, failed(ClaudeNativeFailure::unsupported));
    }
    // The launcher hands over descriptors 3 and 4. Were either closed, the
    // next descriptor this process opens (the relay socket, say) would take
    // its number, and the proof would go to the wrong place.
    if (!isOpen(challengeIn)) return reported(Stage::challenge, failed(ClaudeNativeFailure::proof));
    if (!isOpen(proofOut)) return reported(Stage::proofEmitted, failed(ClaudeNativeFailure::proof));

    const auto package = reported(Stage::package, ClaudeNativePackage::current());
    if (!package) return failed(package.error());
    const std::string& path = arguments[1];
    if (auto candidate = reported(Stage::candidate, ClaudeNativePackage::candidate(path, ClaudeNativePackage::discoveryBase())); !candidate) {
        return failed(candidate.error());
    }

    // The lambda runs at once and groups the read and the check under one stage line; the later
    // stages built this way do the same.
    const auto challenge = reported(Stage::challenge, [&]() -> std::expected<std::string, ClaudeNativeFailure> {
        const auto bytes = ClaudeNativeIO::eof(challengeIn, 65, Seconds{2.0});
        if (!bytes) return std::unexpected(bytes.error());
        return Wire::challenge(*bytes);
    }());
    ::close(challengeIn);
    if (!challenge) return failed(challenge.error());

    auto connected = reported(Stage::connect, ClaudeNativeIO::connect(path));
    if (!connected) return failed(connected.error());
    // Ownership of the descriptor moves to the shared socket here, so the failures that follow in
    // this function leave through fail, which stops the socket.
    const auto socket = std::make_shared<ClaudeNativeSocket>(connected->release());
    const auto fail = [&](ClaudeNativeError error) {
        socket->stop();
        return std::unexpected(std::move(error));
    };

    // Proves the process at the other end of the socket against the package's helper path, and
    // takes that process's parent as the engine to verify. Both stamps are kept for the later
    // rechecks.
    const auto relay = reported(Stage::relayPeer, ClaudeEngineTrust::relayPeer(socket->fd(), package->helper));
    if (!relay) return fail(relay.error());
    const auto& [relayStamp, engine] = *relay;

    if (auto sent = reported(Stage::helloSent, socket->sendObject(Frames::proofRequest(*challenge), 5.0)); !sent) {
        return fail(sent.error());
    }
    const auto proofLine = reported(Stage::proofReceived, [&]() -> std::expected<Json, ClaudeNativeError> {
        const auto line = ClaudeNativeIO::line(socket->fd(), Wire::defaultMax, Seconds{5.0});
        if (!line) return std::unexpected(line.error());
        return Wire::object(*line, Wire::defaultMax);
    }());
    if (!proofLine) return fail(proofLine.error());

    const auto metadata = reported(Stage::proofValidated, [&]() -> std::expected<ClaudeSessionMetadata, ClaudeNativeError> {
        auto accepted = Frames::acceptProof(
            *proofLine, {.hostInstance = engine.instance(), .challenge = *challenge, .engineVersion = engine.version});
        if (!accepted) return accepted;
        // Sending the request and reading the answer can each take seconds, so both processes are
        // checked again before the proof is accepted.
        if (!sameProcess(relayStamp) || !sameProcess(engine.process)) {
            return std::unexpected(ClaudeNativeError(ClaudeNativeFailure::proof));
        }
        return accepted;
    }());
    if (!metadata) return fail(metadata.error());

    // Built here from what this bridge verified itself, never copied from the relay.
    const auto emitted = reported(Stage::proofEmitted, [&]() -> std::expected<void, ClaudeNativeError> {
        const auto line = Wire::proof(*metadata, *challenge, engine.instance());
        if (!line) return std::unexpected(line.error());
        if (!ClaudeNativeIO::write(proofOut, *line, Seconds{5.0})) {
            return std::unexpected(ClaudeNativeError(ClaudeNativeFailure::protocolFailure));
        }
        return {};
    }());
    ::close(proofOut);
    // Descriptor 3 is closed by now on success and failure alike, so this process does not keep a
    // launcher reading to end of file waiting.
    if (!emitted) return fail(emitted.error());

    return stream(socket, relayStamp, engine.process);
}

int bridgeMain(std::span<const std::string> arguments)
{
    CodeSignature::useBuiltInCrypto();
    // False keeps the failure object off standard output, which carries the stream; the error code
    // goes to standard error alone.
    if (auto ran = bridge(arguments); !ran) return report(ran.error(), false);
    return 0;
}

int relayMain(std::span<const std::string> arguments)
{
    CodeSignature::useBuiltInCrypto();
    // The option is looked for anywhere in the list, though relay picks the mode by the first
    // argument alone. Placed second after an unknown option, it makes the unsupported failure come
    // with a failure object on standard output too.
    const bool rpc = std::find(arguments.begin(), arguments.end(), std::string(rpcOption)) != arguments.end();
    auto status = relay(arguments);
    if (!status) return report(status.error(), rpc);
    return *status;
}

} // namespace ClaudeSessionNative
