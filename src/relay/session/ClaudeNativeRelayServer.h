#pragma once

// The hub of one Claude Code session: listens on one socket in the relay
// socket directory, takes one primary (the Claude host bridge) after a
// challenge-and-proof handshake, writes the primary's frames to Claude Code on
// standard output and acknowledges each, and carries RPC clients' requests to
// the primary and its results back. It ends on SIGTERM or SIGINT, with its
// primary, or when the engine that started it goes away.

#include "common/UniqueFd.h"
#include "platform/ProcessStamp.h"
#include "relay/session/ClaudeDeliveredWindow.h"
#include "relay/session/ClaudeDeliveryBatch.h"
#include "relay/session/ClaudeFrameParser.h"
#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/trust/ClaudeNativePackage.h"
#include "relay/session/ClaudeNativeSocket.h"
#include "relay/session/ClaudePendingRPC.h"
#include "relay/wire/ClaudeRPCLimits.h"
#include "relay/wire/ClaudeRelayWaitNotice.h"
#include "relay/wire/ClaudeSessionMetadata.h"
#include "relay/trust/ClaudeEngineTrust.h"

#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

class ClaudeRelayEndpoint;
class ClaudeRelayWorkers;

class ClaudeNativeRelayServer final : public std::enable_shared_from_this<ClaudeNativeRelayServer> {
public:
    using Json = nlohmann::json;
    using Verified = std::pair<ProcessStamp, ClaudeVerifiedHost>;
    // Verifies an RPC client: (descriptor, expected executable) to the client's
    // stamp and the engine that started it.
    using RelayVerifier = std::function<std::expected<Verified, ClaudeNativeFailure>(int, const std::string&)>;

    // The system look-ups the server makes; tests replace them.
    struct System {
        std::function<std::int32_t()> parent;
        std::function<std::optional<ProcessStamp>(std::int32_t)> stamp;
        // A descriptor of the process that has the pid now, readable once it
        // has ended (ClaudeHostWatch). The engine's is taken as the server is
        // made, before any check of its stamp, and the primary's stream waits
        // on it beside its bytes; without one no primary is taken.
        std::function<UniqueFd(std::int32_t)> pin;
        // The primary's peer check: a process of this user running exactly `expectedPath`.
        std::function<std::expected<ProcessStamp, ClaudeNativeFailure>(int, const std::string&)> bridgePeer;
        int output = 1; // Claude Code's end
        static System standard();
    };

    // How long the server waits for what others owe it. The product keeps
    // the defaults; tests shorten or stretch them rather than race the clock.
    struct Timing {
        std::chrono::milliseconds result = ClaudeRPCLimits::result;          // a primary's "rpc-result"
        std::chrono::milliseconds waitNotice = ClaudeRelayWaitNotice::after; // a primary, before the wait notice
    };

    // Open connections besides the primary's: RPC clients and peers that have
    // not said what they are yet. As many as requests may be pending.
    static constexpr std::size_t connectionLimit = 32;
    static constexpr std::size_t pendingLimit = 32;
    static constexpr double sendTimeout = 5.0;

    // Computes the socket path in `directory`; creates nothing on disk.
    // protocolFailure when no random name can be made.
    static std::expected<std::shared_ptr<ClaudeNativeRelayServer>, ClaudeNativeFailure>
    create(ClaudeNativePackage package, ClaudeVerifiedHost host, ClaudeSessionMetadata metadata,
           const std::string& directory, RelayVerifier relayVerifier, System system = System::standard());
    // The same with other waits than the product's (a default argument of a
    // nested type's own defaults cannot be written inside the class).
    static std::expected<std::shared_ptr<ClaudeNativeRelayServer>, ClaudeNativeFailure>
    create(ClaudeNativePackage package, ClaudeVerifiedHost host, ClaudeSessionMetadata metadata,
           const std::string& directory, RelayVerifier relayVerifier, System system, Timing timing);

    // Serves until the relay ends, then removes its own socket file. Blocks
    // SIGTERM and SIGINT on the calling thread first (and so on every thread
    // it starts) and reads them from a signal descriptor: a signal that is
    // merely ignored would be discarded instead of ending the relay in order.
    std::expected<void, ClaudeNativeFailure> run();
    void stop();
    bool active() const;

    const std::string& path() const { return path_; }
    // A fresh id for the relay's own frames; falls back to the general random
    // generator, since a wait notice must not fail for want of entropy.
    static std::string frameID();

    // Under the state lock: live, receiving, a primary and a lease, and the
    // object's "session_id" and "lease" equal to the session's and the lease.
    bool eligible(const Json& object) const;

    ClaudeNativeRelayServer(ClaudeNativePackage package, ClaudeVerifiedHost host, ClaudeSessionMetadata metadata,
                            std::string path, RelayVerifier relayVerifier, System system, Timing timing);

private:
    using Socket = std::shared_ptr<ClaudeNativeSocket>;

    void connectionTask(const std::string& key, const Socket& socket);
    std::expected<void, ClaudeNativeError> handlePrimary(const Socket& socket, const Json& hello);
    std::expected<void, ClaudeNativeError> primaryLoop(const Socket& socket);
    std::expected<void, ClaudeNativeError> handleRPC(const Socket& socket, const Json& hello,
                                                     const std::expected<Verified, ClaudeNativeFailure>& verified);
    // Accepts connections until the relay ends; false once accepting has failed for good.
    bool acceptConnections(const ClaudeRelayEndpoint& endpoint, ClaudeRelayWorkers& workers);
    // Hands an accepted connection to a worker, or closes it when the relay is full or over.
    void admit(const Socket& socket, std::uint64_t serial, ClaudeRelayWorkers& workers);
    // The primary's frame thread: reads, checks and batches its frames.
    class PrimaryStream;
    // Takes a frame into the batch, or acks it again or refuses it. A frame
    // it does not record may leave its line in the batch's output: the
    // caller cuts it.
    std::expected<void, ClaudeNativeError> deliver(const ClaudeFrameParser::Frame& frame, std::string_view raw,
                                                   const Socket& channel, ClaudeDeliveryBatch& delivery,
                                                   const ClaudeDeliveryBatch* handed);
    // Writes a batch to Claude Code and sends its acks.
    std::expected<void, ClaudeNativeError> flushDelivery(ClaudeDeliveryBatch& delivery, const Socket& channel);
    // Passes the primary's "rpc-result" for request `id` to the client waiting for it, if any.
    void answerClient(std::string_view id, const Json& frame);
    // The string member `key` of `object`, if it has one.
    static std::optional<std::string> textMember(const Json& object, const char* key);
    void writeOwn(const Json& frame);
    bool hostAlive() const;
    // Writes lines to Claude Code, each within the send timeout: a batch's
    // lines have the time each would have had written alone.
    bool writeOutput(const std::string& lines);
    void liveness(double elapsedSeconds);
    void leaveGroup();

    friend class ClaudeRelayWatchers;

    const ClaudeNativePackage package_;
    const ClaudeVerifiedHost host_;
    const std::string hostInstance_;
    const ClaudeSessionMetadata metadata_;
    const std::string path_;
    const RelayVerifier relayVerifier_;
    const System system_;
    const Timing timing_;
    const UniqueFd engine_; // readable once the engine has ended

    mutable std::mutex state_;
    std::mutex stdoutWriter_;
    ClaudeNativeIO::Writer output_; // under stdoutWriter_
    // Changed under state_; read without it where only the flag matters (for every frame).
    std::atomic<bool> live_ = true;
    std::atomic<bool> receiving_ = false; // changed under state_, read without it for events
    bool taken_ = false;
    bool announced_ = false;
    std::optional<std::string> lease_;
    std::optional<std::string> contextID_;
    Socket primary_;
    std::map<std::string, Socket> connections_;
    // Each pending request with the client connection waiting for it.
    struct Pending {
        std::shared_ptr<ClaudePendingRPC> rpc;
        Socket client;
        std::size_t receiptLimit = 0; // of the answer's line
    };
    std::map<std::string, Pending> pending_;
    // The primary's frame thread's own (a relay has one primary in its life):
    // looked up for every frame and recorded once a batch is written.
    ClaudeDeliveredWindow delivered_;

    // The connection tasks still running, waited for at the end of `run`.
    std::mutex group_;
    std::condition_variable groupEmpty_;
    std::size_t running_ = 0;
};
