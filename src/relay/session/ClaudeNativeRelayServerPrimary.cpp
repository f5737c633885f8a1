// The primary's side of the relay server: its handshake, and its frames read,
// checked, batched, written to Claude Code and acknowledged.

#include "relay/session/ClaudeNativeRelayServer.h"

#include "relay/session/ClaudeDeliveryWriter.h"
#include "relay/session/ClaudeFrameParser.h"
#include "relay/session/ClaudeLineReader.h"
#include "relay/wire/ClaudeNativeDiagnostics.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeRelayWaitNotice.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <fcntl.h>

#include <array>
#include <chrono>
#include <mutex>

namespace {

namespace Diagnostics = ClaudeNativeDiagnostics;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

constexpr std::size_t lineMax = Wire::defaultMax;

using ClaudeNative::failed;

void stage(Diagnostics::Stage which, bool ok)
{
    Diagnostics::emit(Diagnostics::Role::relay, which, ok ? Diagnostics::Outcome::ok : Diagnostics::Outcome::failed);
}

} // namespace

class ClaudeNativeRelayServer::PrimaryStream final {
public:
    using Result = std::expected<void, ClaudeNativeError>;

    PrimaryStream(ClaudeNativeRelayServer& server, const Socket& socket)
        : server_(server), socket_(socket), reader_(socket->fd(), server.engine_.get()),
          writer_([this](ClaudeDeliveryBatch& batch) { return server_.flushDelivery(batch, socket_); },
                  [](ClaudeDeliveryBatch& batch) { batch.digest(); },
                  [this](const ClaudeDeliveryBatch& batch) { batch.recordInto(server_.delivered_); }, drainLimit)
    {
    }

    Result run()
    {
        while (server_.active()) {
            if (socket_->closed()) break;
            // What has arrived meanwhile joins the batch; only when nothing
            // has does the batch go out, after the one in flight, before the
            // wait for more. A frame that came alone (the service sends one at
            // a time when it is not busy) goes out at once: a look for more
            // would rarely find any.
            if ((!delivery_->empty() || writer_.busy()) && !reader_.buffered() && (reader_.lone() || !reader_.fill())) {
                if (auto flushed = flush(); !flushed) return flushed;
            }
            auto line = reader_.line(lineMax, ClaudeNativeIO::Seconds{86400.0});
            if (!line) {
                (void)flush();
                return failed(line.error());
            }
            if (auto taken = take(*line); !taken) {
                // What came before the broken frame still reaches Claude Code.
                (void)flush();
                return taken;
            }
            if (delivery_->size() >= ClaudeDeliveryBatch::batchLimit) {
                if (auto handed = handOver(); !handed) return handed;
            }
        }
        return flush();
    }

private:
    // A safety net past the batch's own bounds: the write's and the acks'
    // timeouts, one for each of their lines, and the acks' wait for the
    // channel, which each pending request's send to the primary may hold for
    // its own timeout first.
    static constexpr auto drainLimit = std::chrono::seconds(
        (2 * static_cast<int>(ClaudeDeliveryBatch::batchLimit) + static_cast<int>(pendingLimit))
            * static_cast<int>(sendTimeout)
        + 5);

    // One frame: an event's line is written straight into the batch; a
    // frame's line is cut again when the frame is not delivered (a repeat, a
    // refusal, a broken stream, one the batch cannot hold).
    Result take(std::string_view line)
    {
        const std::size_t outputBefore = delivery_->output.size();
        const std::size_t recordedBefore = delivery_->recorded;
        const auto frame = parser_.frame(line, lineMax, server_.metadata_, &delivery_->output);
        if (!frame) return std::unexpected(frame.error());
        if (frame->type == "rpc-result") {
            if (auto flushed = flush(); !flushed) return flushed;
            server_.answerClient(frame->id, *frame->object);
            return {};
        }
        auto delivered = server_.deliver(*frame, line, socket_, *delivery_, writer_.handed());
        if (delivery_->recorded == recordedBefore) {
            delivery_->output.resize(outputBefore);
        } else {
            delivery_->keep(reader_);
        }
        return delivered;
    }

    // Frames that have already arrived together are written to Claude Code
    // in one write and acknowledged in one send, each ack still only after
    // its frame's complete write.
    Result flush()
    {
        auto drained = writer_.drain();
        // Nothing more goes to Claude Code once its engine was seen to end.
        if (drained && reader_.watchedEnded()) drained = failed(ClaudeNativeFailure::proof);
        auto flushed = drained ? server_.flushDelivery(*delivery_, socket_) : drained;
        if (flushed) {
            delivery_->digest();
            delivery_->recordInto(server_.delivered_);
        }
        delivery_->clear(reader_);
        return flushed;
    }

    // A full batch goes to the writer's threads while the next one fills.
    Result handOver()
    {
        // On failure the other batch may still be the writer's: it stays untouched.
        if (auto handed = writer_.hand(*delivery_); !handed) return handed;
        delivery_ = delivery_ == &batches_[0] ? &batches_[1] : &batches_[0];
        delivery_->clear(reader_);
        return {};
    }

    ClaudeNativeRelayServer& server_;
    const Socket& socket_;
    // Every frame, even one that only earns an ack again, is taken from the
    // engine that is still this relay's parent: the reader looks at the
    // engine's descriptor with every read (frames that came in one read
    // arrived at one moment), within the wait for bytes where there is one.
    ClaudeLineReader reader_;
    ClaudeFrameParser parser_;
    std::array<ClaudeDeliveryBatch, 2> batches_;
    ClaudeDeliveryBatch* delivery_ = &batches_[0];
    // Last, so that its threads have ended before the batches go.
    ClaudeDeliveryWriter writer_;
};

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
    // Room in Claude Code's pipe for a whole batch, so that one goes out in
    // one write; where the pipe cannot grow the write waits for room instead.
    // A pipe Claude Code made larger stays as it is.
    constexpr int room = static_cast<int>(ClaudeDeliveryBatch::outputRoom);
    if (const int size = ::fcntl(system_.output, F_GETPIPE_SZ); size > 0 && size < room) {
        (void)::fcntl(system_.output, F_SETPIPE_SZ, room);
    }
    PrimaryStream stream(*this, socket);
    return stream.run();
}

std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::deliver(const ClaudeFrameParser::Frame& frame,
                                                                        std::string_view raw, const Socket& channel,
                                                                        ClaudeDeliveryBatch& delivery,
                                                                        const ClaudeDeliveryBatch* handed)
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
        const auto context = textMember(*frame.object, "context_id");
        if (contextID_ && context != contextID_) return failed(ClaudeNativeFailure::proof);
        if (context) contextID_ = context;
        lease_ = textMember(*frame.object, "lease");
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

std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::flushDelivery(ClaudeDeliveryBatch& delivery, const Socket& channel)
{
    if (delivery.empty()) return {};
    std::lock_guard writing(stdoutWriter_);
    if (!delivery.output.empty()) {
        // The engine was looked at with each read that brought these frames.
        if (!active()) return failed(ClaudeNativeFailure::proof);
        if (!writeOutput(delivery.output)) return failed(ClaudeNativeFailure::protocolFailure);
    }
    if (!channel->send(delivery.acks, sendTimeout, ClaudeNativeIO::Bound::eachLine)) {
        return failed(ClaudeNativeFailure::protocolFailure);
    }
    return {};
}
