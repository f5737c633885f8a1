#pragma once

// The frames of a relay session and the checks each one passes before anything
// acts on it: strict readers of single JSON values, the primary's frames, the
// relay's answers, the bridge handshake and the RPC exchange. Every check
// rejects a whole frame on any deviation; none throws.

#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/wire/ClaudeSessionMetadata.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ClaudeSessionFrames {

using Json = nlohmann::json;

// A JSON Boolean literal; the numbers 0 and 1 are not Booleans.
std::optional<bool> boolean(const Json* value);

// A text of 48 lowercase hexadecimal digits.
std::optional<std::string> id(const Json* value);

// A JSON number (not a Boolean) that is finite, integral and within
// [0, 2^53 - 1]; negative zero reads as 0.
std::optional<std::int64_t> pageInteger(const Json* value);

// A fresh frame id: 48 lowercase hexadecimal digits from 24 secure random bytes.
std::optional<std::string> freshID();

inline constexpr std::array<std::string_view, 12> displayKeys{
    "sender",      "channel",       "recipient_inbox", "recipient_profile",       "recipient_setup", "title",
    "from_nickname", "from_inbox", "from_inbox_display_name", "to_nickname", "to_inbox", "to_inbox_display_name",
};
inline constexpr std::array<std::string_view, 4> waitCodes{
    "SERVER_WAIT", "CHAT_RECONNECT_REQUIRED", "ACCOUNT_REQUIRED", "INBOX_CHOICE_REQUIRED",
};
// The codes an RPC answer may carry between the receiver service, the relay
// and the RPC client.
inline constexpr std::array<std::string_view, 7> errorCodes{
    "HOST_IDENTITY",      "PROFILE_STOPPED",    "REPLY_HELD",       "DELIVERY_UNCERTAIN",
    "ACCOUNT_REPLY_AUTHORITY_REQUIRED", "SERVER_UNAVAILABLE", "REPLY_NOT_POSTED",
};
// A page of profiles after the first, and the answer to a "profiles" RPC.
inline constexpr std::size_t profilePageLimit = 98304;
// A classification object, and the first page of profiles inside it.
inline constexpr std::size_t firstPageLimit = 196608;

// Primary frames

// The frame's "type" ("ready", "event", "status" or "rpc-result") once every
// rule of that type holds; protocolFailure otherwise.
std::expected<std::string, ClaudeNativeFailure> validate(const Json& frame, const ClaudeSessionMetadata& metadata);

// A text of at most 80 UTF-16 units, not blank, without control characters,
// line or paragraph separators or bidirectional controls.
bool displayText(const Json* value);
bool displayText(std::string_view text);
bool display(const Json& value);
bool ticketRefusal(const Json* value);
bool connectWait(const Json* value, bool prompts);
// {"offset", "next_offset", "total"} with offset <= total and a "next_offset"
// that is null or strictly between them.
bool page(const Json* value);
bool profilePage(const Json& profiles, const Json& pageObject, bool first);
bool profileOrder(const Json& profiles, const Json& candidates, const Json& pageObject);

// The relay's answers on the primary connection.
Json ack(std::string_view requestID);
// The encoded line of `ack`, as ClaudeSessionWire::encode writes it.
std::string ackLine(std::string_view requestID);
void appendAckLine(std::string& out, std::string_view requestID);
Json refusedEvent(std::string_view requestID);

// Bridge handshake

// The bridge's first line.
Json proofRequest(std::string_view challenge);
// The challenge of a well-formed "proof" request; proof otherwise.
std::expected<std::string, ClaudeNativeFailure> challengeOf(const Json& request);

// What the bridge knows for itself when the relay's proof line arrives.
struct ProofExpectation {
    std::string hostInstance;  // the instance of the engine the bridge verified
    std::string challenge;     // the challenge it sent
    std::string engineVersion; // that engine's version
};
// The session metadata of an acceptable proof line. Any mismatch is proof;
// metadata that does not parse fails as ClaudeSessionWire::metadata does.
std::expected<ClaudeSessionMetadata, ClaudeNativeError> acceptProof(const Json& line,
                                                                   const ProofExpectation& expected);

// RPC exchange

// Checks an RPC input; protocolFailure on the first rule it breaks.
std::expected<void, ClaudeNativeFailure> reply(const Json& input);
// 1, 2 (only with "operation" "reply"), or absent.
std::optional<int> version(const Json& input);
bool workDescription(const Json* value);
bool workProfile(const Json* value);
bool profilesReceipt(const Json& result);
bool replyProfileReceipt(const Json& result);
bool successfulReceipt(const Json& result, std::string_view operation, int version = 1);
// {"code", "message"} with an accepted code and a message of at most 512 units.
bool errorObject(const Json* value);
// {"error": an error object}: an answer that is not a failure of the call.
bool errorAnswer(const Json& answer);

// The relay's own error answer, and the rpc mode's report on standard output.
// The code is written as given: the report uses it for its process-level codes
// too, which are not among `errorCodes`.
Json failure(std::string_view code = "DELIVERY_UNCERTAIN");
inline constexpr std::string_view failureMessage = "이 요청의 처리 결과를 확인하지 못했습니다.";
// The longest RPC answer line, line feed included.
std::size_t receiptLimit(std::string_view operation);

struct RPCCheck {
    std::string sessionID;
    std::string lease;
};
// An RPC client's first line; absent for anything else.
std::optional<RPCCheck> rpcCheck(const Json& line);
Json rpcCheckLine(std::string_view sessionID, std::string_view lease);
Json eligibility(bool eligible);
// The relay's eligibility answer; absent when malformed.
std::optional<bool> eligibilityOf(const Json& line);
Json rpcSubmit(const Json& input);
// The checked input of an "rpc-submit" line; protocolFailure otherwise.
std::expected<Json, ClaudeNativeFailure> submittedInput(const Json& line);
Json rpc(std::string_view requestID, const Json& input);

} // namespace ClaudeSessionFrames
