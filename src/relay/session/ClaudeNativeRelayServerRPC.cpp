// The RPC side of the relay server: eligibility, one forwarded request per
// client connection, and the primary's result passed back to its client.

#include "relay/session/ClaudeNativeRelayServer.h"

#include "common/Crypto.h"
#include "common/StrictJson.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeRPCLimits.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

namespace {

using Json = nlohmann::json;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

using ClaudeNative::failed;

// Both absent counts as equal, one absent as different.
bool sameText(const Json& a, const Json& b, const char* key)
{
    const auto left = a.find(key);
    const auto right = b.find(key);
    const bool hasLeft = left != a.end();
    const bool hasRight = right != b.end();
    if (!hasLeft || !hasRight) return hasLeft == hasRight;
    // Two values that are equal but not text, such as 5 and 5, still count as different here, so a
    // lease sent as a number never matches.
    return left->is_string() && right->is_string() && *left == *right;
}

} // namespace

// Runs on the client's own task and reads one further line, the submission; `hello` is the check
// that was already read. A refusal before the eligibility reply returns a failure without writing
// anything to the client from here.
std::expected<void, ClaudeNativeError> ClaudeNativeRelayServer::handleRPC(
    const Socket& socket, const Json& hello, const std::expected<Verified, ClaudeNativeFailure>& verified)
{
    const double send = std::chrono::duration<double>(ClaudeRPCLimits::relaySend).count();
    if (!verified) return failed(verified.error());
    const auto& [client, engine] = *verified;
    if (engine.instance() != hostInstance_) return failed(ClaudeNativeFailure::proof);
    if (!Frames::rpcCheck(hello)) return failed(ClaudeNativeFailure::proof);

    const bool allowed = eligible(hello);
    // A "no" is sent as well, so the client gets a definite answer; the exchange then ends without
    // an error.
    if (auto answered = socket->sendObject(Frames::eligibility(allowed), send); !answered) return answered;
    if (!allowed) return {};

    const auto line = ClaudeNativeIO::line(socket->fd(), Wire::defaultMax,
                                           ClaudeNativeIO::Seconds{ClaudeRPCLimits::submission});
    if (!line) return failed(ClaudeNativeFailure::protocolFailure);
    const auto submission = Wire::object(*line, Wire::defaultMax);
    if (!submission) return failed(ClaudeNativeFailure::protocolFailure);
    const auto input = Frames::submittedInput(*submission);
    if (!input) return failed(input.error());

    // The client and its engine must still be the processes verified above,
    // and the input must name this session and its current lease.
    const auto clientNow = system_.stamp(client.pid);
    const auto engineNow = system_.stamp(engine.process.pid);
    // Eligibility is asked a second time, now for the submitted input, because the answer may have
    // changed while this task waited for the line.
    if (!clientNow || *clientNow != client || !engineNow || *engineNow != engine.process || !eligible(*input)
        || !sameText(*input, hello, "session_id") || !sameText(*input, hello, "lease")) {
        return failed(ClaudeNativeFailure::proof);
    }

    const auto id = Crypto::randomHex(24);
    if (!id) return failed(ClaudeNativeFailure::protocolFailure);

    const Json* operation = input->contains("operation") ? &(*input)["operation"] : nullptr;
    const std::string operationText = operation && operation->is_string() ? operation->get<std::string>() : "";
    const std::size_t receiptLimit = Frames::receiptLimit(operationText);
    // Shared between the table entry, the copy taken in answerClient and this task, so a result
    // being delivered while forget() runs still has a live object.
    auto rpc = std::make_shared<ClaudePendingRPC>();
    Socket channel;
    {
        std::lock_guard guard(state_);
        if (live_ && receiving_ && primary_ && pending_.size() < pendingLimit) {
            // Registered before the frame is sent, since the primary could otherwise answer an id
            // that answerClient cannot find. The primary's socket is copied out so that the send
            // below runs without state_ held.
            pending_.emplace(*id, Pending{.rpc = rpc, .client = socket, .receiptLimit = receiptLimit});
            channel = primary_;
        }
    }
    if (!channel) return socket->sendObject(Frames::failure("PROFILE_STOPPED"), send);

    const auto forget = [&] {
        std::lock_guard guard(state_);
        pending_.erase(*id);
    };
    // A failed send may already have written part of the frame, so the client is told the delivery
    // is uncertain, not that nothing happened.
    if (!channel->sendObject(Frames::rpc(*id, *input), send)) {
        forget();
        return socket->sendObject(Frames::failure("DELIVERY_UNCERTAIN"), send);
    }

    // An empty result means the deadline passed. wait() has then marked the request abandoned, so
    // a late result is not written to the client beside the answer sent below.
    const auto result = rpc->wait(std::chrono::steady_clock::now() + timing_.result);
    std::expected<void, ClaudeNativeError> outcome;
    if (result && !result->line.empty()) {
        // The primary's task has written what the socket took at once.
        const std::string_view rest = std::string_view(result->line).substr(result->written);
        // If 600 of 1000 bytes are already written, the other 400 go out here, this time waiting
        // for room. If sendNow wrote nothing because the connection broke, the whole line is tried
        // and the failure surfaces here.
        if (!rest.empty()) {
            if (auto sent = socket->send(rest, send); !sent) outcome = failed(sent.error());
        }
    } else {
        const Json answer = result ? result->result : Frames::failure("DELIVERY_UNCERTAIN");
        const auto encoded = Wire::encode(answer, receiptLimit);
        // This is also where a result too long for receiptLimit ends up: answerClient passes it on
        // unencoded, it fails to encode again, and the client gets no line.
        if (!encoded) {
            outcome = failed(ClaudeNativeFailure::protocolFailure);
        } else if (auto sent = socket->send(*encoded, send); !sent) {
            outcome = failed(sent.error());
        }
    }
    // Erased only after the answer is out, so the request counts towards pendingLimit until then.
    forget();
    return outcome;
}

void ClaudeNativeRelayServer::answerClient(std::string_view id, const Json& frame)
{
    Pending waiting;
    {
        std::lock_guard guard(state_);
        // The copy keeps the request and the client's socket alive after the lock is dropped, even
        // if handleRPC erases the entry meanwhile. An unknown or forgotten id leaves `rpc` null
        // and the frame is ignored.
        if (const auto found = pending_.find(std::string(id)); found != pending_.end()) waiting = found->second;
    }
    if (!waiting.rpc) return;
    std::optional<Json> answer;
    if (const Json* result = StrictJson::member(frame, "result"); result && result->is_object()) {
        answer = *result;
    } else if (const Json* error = StrictJson::member(frame, "error"); error && error->is_object()) {
        answer = Json{{"error", *error}};
    }
    // A frame with neither an object result nor an object error leaves the request pending, so a
    // later frame can still answer it.
    if (!answer) return;
    // Written to the client from here, on the primary's frame thread: the
    // client's own task would first have to be woken to do it.
    auto encoded = Wire::encode(*answer, waiting.receiptLimit);
    if (!encoded) {
        waiting.rpc->complete(std::move(*answer));
        return;
    }
    // The writer refers to the local `waiting`, which is fine because complete() calls it before
    // returning and does not keep it.
    waiting.rpc->complete(std::move(*answer), std::move(*encoded),
                          [&client = waiting.client](std::string_view bytes) { return client->sendNow(bytes); });
}
