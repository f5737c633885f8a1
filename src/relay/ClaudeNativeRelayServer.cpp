#include "relay/ClaudeNativeRelayServer.h"

#include "common/Crypto.h"
#include "platform/ClaudeNativeTrust.h"
#include "relay/ClaudeNativeDiagnostics.h"
#include "relay/ClaudeFrameParser.h"
#include "relay/ClaudeHostWatch.h"
#include "relay/ClaudeLineReader.h"
#include "relay/ClaudeNativeIO.h"
#include "relay/ClaudeRelayEndpoint.h"
#include "relay/ClaudeRelayWaitNotice.h"
#include "relay/ClaudeRelayWorkers.h"
#include "relay/ClaudeSessionFrames.h"
#include "relay/ClaudeSessionWire.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace Diagnostics = ClaudeNativeDiagnostics;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

constexpr std::size_t lineMax = Wire::defaultMax;
constexpr auto tick = 250ms;
// How long a connection's thread waits for the next connection before it ends.
constexpr auto workerLinger = 30s;

using ClaudeNative::failed;

void stage(Diagnostics::Stage which, bool ok)
{
    Diagnostics::emit(Diagnostics::Role::relay, which, ok ? Diagnostics::Outcome::ok : Diagnostics::Outcome::failed);
}

const Json* member(const Json& object, const char* key)
{
    if (!object.is_object()) return nullptr;
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string> text(const Json& object, const char* key)
{
    const Json* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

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
    system.stamp = [](std::int32_t pid) -> std::optional<ClaudeProcessStamp> {
        auto stamp = ClaudeProcessStamp::read(pid);
        if (!stamp) return std::nullopt;
        return *stamp;
    };
    system.bridgePeer = [](int fd, const std::string& expected) -> std::expected<ClaudeProcessStamp, ClaudeNativeFailure> {
        auto stamp = ClaudeNativeTrust::peer(fd, expected);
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

void ClaudeNativeRelayServer::Delivery::acknowledge(std::string_view id)
{
    Frames::appendAckLine(acks, id);
    ++count;
}

bool ClaudeNativeRelayServer::Delivery::record(std::string_view id, std::size_t hash, std::string_view bytes)
{
    if (recorded == records.size()) records.emplace_back();
    Record& slot = records[recorded];
    if (!slot.id.assign(id)) return false;
    ++recorded;
    slot.hash = hash;
    slot.raw = bytes;
    // The batch goes out at batchLimit frames, so the table is never more than a quarter full.
    std::size_t at = hash % indexSize;
    while (index[at] != 0) at = (at + 1) % indexSize;
    index[at] = static_cast<std::uint16_t>(recorded);
    return true;
}

std::optional<std::string_view> ClaudeNativeRelayServer::Delivery::queued(std::string_view id, std::size_t hash) const
{
    for (std::size_t at = hash % indexSize; index[at] != 0; at = (at + 1) % indexSize) {
        const Record& record = records[index[at] - 1U];
        if (record.hash == hash && record.id.view() == id) return record.raw;
    }
    return std::nullopt;
}

// Writes full batches to Claude Code while the frame thread takes the next
// batch from the primary: the write and the acks on one thread, the digests
// of the batch's frames on another, side by side; each costs about as much
// as the parse. One batch is in flight at a time, and a batch is handed over
// only once the one before it is written, acknowledged and digested, so acks
// still follow their frames' complete writes in order. A batch found done is
// passed to `written` on the frame thread, which records it: until then its
// frames are found in the batch itself.
class ClaudeNativeRelayServer::BatchWriter final {
public:
    using Result = std::expected<void, ClaudeNativeError>;
    using Flush = std::function<Result(Delivery&)>;
    using Digest = std::function<void(Delivery&)>;
    using Written = std::function<void(const Delivery&)>;

    BatchWriter(Flush flush, Digest digest, Written written)
        : flush_(std::move(flush)), digest_(std::move(digest)), written_(std::move(written))
    {
    }
    BatchWriter(const BatchWriter&) = delete;
    BatchWriter& operator=(const BatchWriter&) = delete;
    ~BatchWriter()
    {
        {
            std::lock_guard guard(lock_);
            closed_ = true;
        }
        wake_.notify_all();
        // The batch in flight ends within its write's and its acks' timeouts.
        for (auto& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    // Waits for the batch in flight, then hands `batch` to the threads;
    // where none can be started, does its work here. `batch` is not touched
    // by the caller until the next `hand` or `drain` returns.
    Result hand(Delivery& batch)
    {
        if (auto drained = drain(); !drained) return drained;
        bool running = false;
        for (auto& thread : threads_) {
            if (!thread.joinable()) {
                try {
                    thread = std::thread([this] { loop(); });
                } catch (const std::system_error&) {
                    continue;
                }
            }
            running = true;
        }
        if (!running) {
            auto flushed = flush_(batch);
            if (!flushed) return flushed;
            digest_(batch);
            written_(batch);
            return {};
        }
        {
            std::lock_guard guard(lock_);
            job_ = &batch;
            claimed_ = 0;
            completed_ = 0;
        }
        handed_ = &batch;
        wake_.notify_all();
        return {};
    }

    // Waits for the batch in flight to be written, acknowledged and digested.
    Result drain()
    {
        std::unique_lock guard(lock_);
        if (!job_) return {};
        // Once a wait has run out, the stream is over: later drains on the
        // way out do not wait again.
        if (stuck_ || !finished_.wait_until(guard, Clock::now() + drainLimit, [this] { return completed_ == tasks; })) {
            stuck_ = true;
            return failed(ClaudeNativeFailure::protocolFailure);
        }
        const Delivery* finished = std::exchange(job_, nullptr);
        Result result = std::exchange(result_, Result{});
        guard.unlock();
        if (result) written_(*finished);
        return result;
    }

    bool busy() const
    {
        std::lock_guard guard(lock_);
        return job_ != nullptr;
    }
    // The batch handed over last, in flight or written since: a frame the
    // primary sends again meanwhile is found there.
    const Delivery* handed() const { return handed_; }

private:
    // A safety net past the batch's own bounds: the write's and the acks'
    // timeouts, and the acks' wait for the channel, which each pending
    // request's send to the primary may hold for its own timeout first.
    static constexpr auto drainLimit =
        std::chrono::seconds((2 + static_cast<int>(pendingLimit)) * static_cast<int>(sendTimeout) + 5);
    // The write with its acks, then the digests: a thread takes the next task
    // not yet taken, so a single thread does both in turn.
    static constexpr int tasks = 2;

    void loop()
    {
        std::unique_lock guard(lock_);
        for (;;) {
            wake_.wait(guard, [this] { return closed_ || (job_ && claimed_ < tasks); });
            if (job_ && claimed_ < tasks) {
                const int task = claimed_++;
                Delivery* job = job_;
                guard.unlock();
                Result result;
                if (task == 0) {
                    result = flush_(*job);
                } else {
                    digest_(*job);
                }
                guard.lock();
                if (task == 0) result_ = std::move(result);
                if (++completed_ == tasks) finished_.notify_all();
                continue;
            }
            if (closed_) return;
        }
    }

    const Flush flush_;
    const Digest digest_;
    const Written written_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    Delivery* job_ = nullptr; // handed over and not drained
    int claimed_ = 0;         // of the job's tasks
    int completed_ = 0;
    bool closed_ = false;
    bool stuck_ = false;
    Result result_;
    const Delivery* handed_ = nullptr; // the frame thread's own
    std::array<std::thread, tasks> threads_;
};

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

    bool acceptFailed = false;
    std::uint64_t counter = 0;
    ClaudeRelayWorkers workers(workerLinger);
    while (active()) {
        workers.reap();
        pollfd entry{endpoint->fd(), POLLIN, 0};
        if (::poll(&entry, 1, static_cast<int>(tick.count())) <= 0) continue;
        auto accepted = endpoint->accept();
        if (!accepted) {
            if (accepted.error() == ClaudeRelayEndpoint::AcceptError::fatal) {
                acceptFailed = true;
                break;
            }
            continue;
        }
        const Socket socket = *accepted;
        const std::string key = std::to_string(++counter);
        {
            std::lock_guard guard(state_);
            // The primary's connection (in `connections_` while it is set) is
            // not counted, so that with the bridge connected every one of the
            // pending requests can have its client waiting.
            const std::size_t counted = connections_.size() - (primary_ ? 1 : 0);
            if (!live_ || counted >= connectionLimit) {
                socket->stop();
                continue;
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
            const auto operation = text(*hello, "operation");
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

std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::handlePrimary(const Socket& socket, const Json& hello)
{
    using Stage = Diagnostics::Stage;
    const auto peer = system_.bridgePeer(socket->fd(), package_.bridge);
    stage(Stage::bridgePeer, peer.has_value());
    if (!peer) return failed(peer.error());

    const auto challenge = Frames::challengeOf(hello);
    stage(Stage::hello, challenge.has_value());
    if (!challenge) return failed(ClaudeNativeFailure::proof);

    const bool live = hostAlive();
    stage(Stage::hostLive, live);
    if (!live) return failed(ClaudeNativeFailure::proof);

    bool slot = false;
    bool wasAnnounced = false;
    {
        std::lock_guard guard(state_);
        if (live_ && !primary_) {
            primary_ = socket;
            taken_ = true;
            wasAnnounced = announced_;
            slot = true;
        }
    }
    stage(Stage::primarySlot, slot);
    if (!slot) return failed(ClaudeNativeFailure::proof);

    // From here the relay lives and dies with this primary.
    const auto proofLine = Wire::proof(metadata_, *challenge, hostInstance_);
    const bool sent = proofLine && socket->send(*proofLine, sendTimeout);
    stage(Stage::proofSent, sent);
    if (!sent) {
        stop();
        return proofLine ? failed(ClaudeNativeFailure::protocolFailure) : std::unexpected(proofLine.error());
    }
    if (wasAnnounced) writeOwn(ClaudeRelayWaitNotice::taken(frameID()));

    auto result = primaryLoop(socket);
    stop();
    return result;
}

std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::primaryLoop(const Socket& socket)
{
    // Every frame, even one that only earns an ack again, is taken from the
    // engine that is still this relay's parent: the reader looks at the
    // engine's descriptor with every read (frames that came in one read
    // arrived at one moment), within the wait for bytes where there is one.
    ClaudeLineReader reader(socket->fd(), engine_.get());
    ClaudeFrameParser parser;
    // Room in Claude Code's pipe for a whole batch, so that one goes out in
    // one write; where the pipe cannot grow the write waits for room instead.
    // A pipe Claude Code made larger stays as it is.
    constexpr int room = static_cast<int>(Delivery::outputRoom);
    if (const int size = ::fcntl(system_.output, F_GETPIPE_SZ); size > 0 && size < room) {
        (void)::fcntl(system_.output, F_SETPIPE_SZ, room);
    }
    std::array<Delivery, 2> batches;
    Delivery* delivery = &batches[0];
    BatchWriter writer([this, &socket](Delivery& batch) { return flushDelivery(batch, socket); }, digestDelivery,
                       [this](const Delivery& batch) { recordDelivered(batch); });
    // Frames that have already arrived together are written to Claude Code
    // in one write and acknowledged in one send, each ack still only after its
    // frame's complete write.
    const auto flush = [&]() -> std::expected<void, ClaudeNativeError> {
        auto drained = writer.drain();
        // Nothing more goes to Claude Code once its engine was seen to end.
        if (drained && reader.watchedEnded()) drained = failed(ClaudeNativeFailure::proof);
        auto flushed = drained ? flushDelivery(*delivery, socket) : drained;
        if (flushed) {
            digestDelivery(*delivery);
            recordDelivered(*delivery);
        }
        delivery->clear(reader);
        return flushed;
    };
    const auto handOver = [&]() -> std::expected<void, ClaudeNativeError> {
        // On failure the other batch may still be the writer's: it stays untouched.
        if (auto handed = writer.hand(*delivery); !handed) return handed;
        delivery = delivery == &batches[0] ? &batches[1] : &batches[0];
        delivery->clear(reader);
        return {};
    };
    while (active()) {
        if (socket->closed()) break;
        // What has arrived meanwhile joins the batch; only when nothing has
        // does the batch go out, after the one in flight, before the wait for
        // more. A frame that came alone (the service sends one at a time when
        // it is not busy) goes out at once: a look for more would rarely find
        // any.
        if ((!delivery->empty() || writer.busy()) && !reader.buffered() && (reader.lone() || !reader.fill())) {
            if (auto flushed = flush(); !flushed) return flushed;
        }
        auto line = reader.line(lineMax, ClaudeNativeIO::Seconds{86400.0});
        if (!line) {
            (void)flush();
            return failed(line.error());
        }
        const auto step = [&]() -> std::expected<void, ClaudeNativeError> {
            // An event's line is written straight into the batch; a frame's
            // line is cut again when the frame is not delivered (a repeat, a
            // refusal, a broken stream, one the batch cannot hold).
            const std::size_t outputBefore = delivery->output.size();
            const std::size_t recordedBefore = delivery->recorded;
            const auto frame = parser.frame(*line, lineMax, metadata_, &delivery->output);
            if (!frame) return std::unexpected(frame.error());
            if (frame->type != "rpc-result") {
                auto delivered = deliver(*frame, *line, socket, *delivery, writer.handed());
                if (delivery->recorded == recordedBefore) {
                    delivery->output.resize(outputBefore);
                } else {
                    delivery->keep(reader);
                }
                return delivered;
            }

            if (auto flushed = flush(); !flushed) return flushed;
            const Json& object = *frame->object;
            Pending waiting;
            {
                std::lock_guard guard(state_);
                if (const auto found = pending_.find(std::string(frame->id)); found != pending_.end()) waiting = found->second;
            }
            if (!waiting.rpc) return {};
            std::optional<Json> answer;
            if (const Json* result = member(object, "result"); result && result->is_object()) {
                answer = *result;
            } else if (const Json* error = member(object, "error"); error && error->is_object()) {
                answer = Json{{"error", *error}};
            }
            if (!answer) return {};
            // Written to the client from here: its own task would first have
            // to be woken to do it.
            auto encoded = Wire::encode(*answer, waiting.receiptLimit);
            if (!encoded) {
                waiting.rpc->complete(std::move(*answer));
                return {};
            }
            waiting.rpc->complete(std::move(*answer), std::move(*encoded),
                                  [&client = waiting.client](std::string_view bytes) { return client->sendNow(bytes); });
            return {};
        }();
        if (!step) {
            // What came before the broken frame still reaches Claude Code.
            (void)flush();
            return step;
        }
        if (delivery->size() >= Delivery::batchLimit) {
            if (auto handed = handOver(); !handed) return handed;
        }
    }
    return flush();
}

std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::deliver(const ClaudeFrameParser::Frame& frame,
                                                                        std::string_view raw, const Socket& channel,
                                                                        Delivery& delivery, const Delivery* handed)
{
    const std::string_view id = frame.id;
    const std::string_view type = frame.type;
    // An event, the frame that comes by the thousand, changes nothing other
    // threads read: it is checked against the two flags alone, without the
    // lock. While the relay lives, its one primary is this channel.
    const bool event = type == "event";
    std::unique_lock guard(state_, std::defer_lock);
    if (!event) guard.lock();
    if (!live_ || (!event && primary_ != channel)) return failed(ClaudeNativeFailure::proof);
    // The bridge lost our ack and sent the frame again: ack it again, deliver
    // nothing. The same id with other bytes is a broken stream. A frame
    // already recorded is compared by its digest, one still in a batch by
    // its bytes (the window and the batches are this thread's own).
    const std::size_t hash = std::hash<std::string_view>{}(id);
    if (const auto known = delivered_.find(id, hash)) {
        if (*known != Wire::hash(raw)) return failed(ClaudeNativeFailure::protocolFailure);
        delivery.acknowledge(id);
        return {};
    }
    auto queued = delivery.queued(id, hash);
    if (!queued && handed) queued = handed->queued(id, hash);
    if (queued) {
        if (*queued != raw) return failed(ClaudeNativeFailure::protocolFailure);
        delivery.acknowledge(id);
        return {};
    }
    if (event) {
        if (!receiving_) {
            if (auto refused = Wire::append(delivery.acks, Frames::refusedEvent(id), lineMax); !refused) {
                return std::unexpected(refused.error());
            }
            ++delivery.count;
            return {};
        }
    } else if (type == "ready") {
        // Only events take the quick path: a "ready" comes with its object.
        if (!frame.object) return failed(ClaudeNativeFailure::protocolFailure);
        if (receiving_) return failed(ClaudeNativeFailure::proof);
        const auto context = text(*frame.object, "context_id");
        if (contextID_ && context != contextID_) return failed(ClaudeNativeFailure::proof);
        if (context) contextID_ = context;
        lease_ = text(*frame.object, "lease");
        receiving_ = true;
    } else if (type == "status") {
        receiving_ = false;
        lease_.reset();
    }
    if (guard.owns_lock()) guard.unlock();

    if (frame.object) {
        if (auto appended = Wire::append(delivery.output, *frame.object, lineMax); !appended) {
            return std::unexpected(appended.error());
        }
    } else if (!frame.inOut) {
        delivery.output += frame.line;
    }
    // A frame the batch cannot hold is neither acked nor, its line cut by
    // the caller, written.
    if (!delivery.record(id, hash, raw)) return failed(ClaudeNativeFailure::protocolFailure);
    delivery.acknowledge(id);
    return {};
}

std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::flushDelivery(Delivery& delivery, const Socket& channel)
{
    if (delivery.empty()) return {};
    std::lock_guard writing(stdoutWriter_);
    if (!delivery.output.empty()) {
        // The engine was looked at with each read that brought these frames.
        if (!active()) return failed(ClaudeNativeFailure::proof);
        if (!writeOutput(delivery.output)) return failed(ClaudeNativeFailure::protocolFailure);
    }
    if (!channel->send(delivery.acks, sendTimeout)) return failed(ClaudeNativeFailure::protocolFailure);
    return {};
}

void ClaudeNativeRelayServer::digestDelivery(Delivery& delivery)
{
    for (std::size_t i = 0; i < delivery.recorded; ++i) {
        auto& record = delivery.records[i];
        Wire::hash(record.raw, record.digest);
    }
}

void ClaudeNativeRelayServer::recordDelivered(const Delivery& delivery)
{
    for (std::size_t i = 0; i < delivery.recorded; ++i) {
        const auto& record = delivery.records[i];
        // The batch took only ids the window holds.
        (void)delivered_.record(record.id.view(), record.hash, std::string_view(record.digest.data(), record.digest.size()));
    }
}

void ClaudeNativeRelayServer::writeOwn(const Json& frame)
{
    std::lock_guard writing(stdoutWriter_);
    if (!active() || !hostAlive()) return;
    const auto encoded = Wire::encode(frame, lineMax);
    if (!encoded) return;
    (void)writeOutput(*encoded);
}

bool ClaudeNativeRelayServer::writeOutput(const std::string& line)
{
    return output_.write(line, ClaudeNativeIO::Seconds{sendTimeout}).has_value();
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
    return text(object, "session_id") == metadata_.sessionID && text(object, "lease") == *lease_;
}
