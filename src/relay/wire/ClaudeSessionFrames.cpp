/*
 * Checks that JSON frames of a relay session have exactly the permitted shape, and builds the
 * acknowledgements and the proof handshake lines. A primary frame enters at validate, which checks
 * the type and request id shared by all frames, then hands it to one check per type; an event goes
 * on through its classification or display rules, and a single false on the way turns into
 * protocolFailure. The receipt and error checks used for RPC results belong to the RPC exchange.
 * Nothing is remembered between calls: rules that depend on the session come from the metadata
 * passed in.
 */
#include "relay/wire/ClaudeSessionFrames.h"

#include "common/Crypto.h"
#include "common/JsonWrite.h"
#include "common/StrictJson.h"
#include "common/TextRules.h"
#include "relay/wire/ClaudeSessionFrameFields.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <span>
#include <unordered_map>
#include <vector>

namespace ClaudeSessionFrames {

namespace {

namespace W = ClaudeSessionWire;

using ClaudeSessionFrameFields::field;
using ClaudeSessionFrameFields::isText;
using ClaudeSessionFrameFields::textAt;

// An absent member or a non-string simply counts as no match, so a caller can pass the result of
// field without testing it first.
template <std::size_t N>
bool among(const Json* value, const std::array<std::string_view, N>& names)
{
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return std::find(names.begin(), names.end(), text) != names.end();
}

// Code points no display text may hold: C0 and C1 controls, DEL, line and
// paragraph separators and every bidirectional embedding, override and
// isolate control, which could make a sender's name read as something else.
bool forbiddenInDisplay(UChar32 c)
{
    // U+2028 to U+202E takes the two separators together with the embeddings and overrides that
    // follow them, so U+202E is refused while its neighbour U+202F passes. U+2066 to U+2069 are
    // the isolates.
    return c <= 0x1F || (c >= 0x7F && c <= 0x9F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// \ACONTEXT_[A-Z_]{1,48}\z
bool contextCode(const Json* value)
{
    if (!value || !value->is_string()) return false;
    const std::string_view text = value->get_ref<const std::string&>();
    constexpr std::string_view prefix = "CONTEXT_";
    if (!text.starts_with(prefix)) return false;
    const std::string_view rest = text.substr(prefix.size());
    // "CONTEXT_A_B" leaves "A_B" and passes; "CONTEXT_" leaves nothing and fails, and "CONTEXT_A1"
    // fails on the digit.
    return !rest.empty() && rest.size() <= 48
        && std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; });
}

// The written size of a JSON value: compact, "/" not escaped. Key order does
// not change the size.
std::optional<std::size_t> writtenSize(const Json& value)
{
    // The value is really encoded to be measured, so this costs as much as writing it. Callers
    // treat an absent size as a refusal.
    const auto text = JsonWrite::sorted(value);
    if (!text) return std::nullopt;
    return text->size();
}

std::unexpected<ClaudeNativeFailure> rejected() { return std::unexpected(ClaudeNativeFailure::protocolFailure); }

// Ties the frame to this session: both ids must equal those in the metadata, while the context id
// and the lease are only checked as bounded texts.
bool readyFrame(const Json& frame, const ClaudeSessionMetadata& metadata)
{
    if (!W::keys(frame, {"type", "request_id", "session_id", "instance_id", "context_id", "lease", "receiving"})) {
        return false;
    }
    // Comparing the optional with true refuses false and also a missing or non-Boolean value,
    // because an empty optional does not equal true.
    return isText(field(frame, "session_id"), metadata.sessionID) && isText(field(frame, "instance_id"), metadata.instanceID)
        && textAt(frame, "context_id", 256) && textAt(frame, "lease", 1024) && boolean(field(frame, "receiving")) == true;
}

// Runs from cheap checks to costly ones and leaves the relation between profiles and candidates to
// profileOrder at the end. An event that allows a reply can't carry a classification at all.
bool classification(const Json& value, bool replyAllowed)
{
    if (!value.is_object() || !isText(field(value, "kind"), "person_request_classification")) return false;
    if (replyAllowed) return false;
    // The limit covers the whole object, candidate ids included, so a long candidate list leaves
    // less room for profiles. profilePage measures the page by itself as well.
    const auto size = writtenSize(value);
    if (!size || *size > firstPageLimit) return false;
    const Json* pageObject = field(value, "profiles_page");
    const Json* profiles = field(value, "profiles");
    if (!pageObject || !profiles || !profilePage(*profiles, *pageObject, true)) return false;
    if (!textAt(value, "request_id", 256)) return false;
    const auto revision = pageInteger(field(value, "revision"));
    if (!revision || *revision < 1) return false;
    const Json* candidates = field(value, "candidate_inbox_ids");
    if (!candidates || !candidates->is_array()) return false;
    for (std::size_t index = 0; index < candidates->size(); ++index) {
        if (!W::text(&(*candidates)[index], 128)) return false;
    }
    // The page counts positions in the candidate list, so its total must be the length of that
    // list: three candidates need a total of 3. Without this, an offset could refer to positions
    // that do not exist.
    if (pageInteger(field(*pageObject, "total")) != static_cast<std::int64_t>(candidates->size())) return false;
    return profileOrder(*profiles, *candidates, *pageObject);
}

bool eventFrame(const Json& frame)
{
    // Checked for every frame the relay delivers: the names stay in place.
    std::array<std::string_view, 10> expected{"type", "request_id", "event_id", "dispatch_id", "body", "reply_allowed",
                                              "automatic_response"};
    // Seven names are always required and the three spare slots are for the optional ones. With
    // only "display" present the count becomes 8. A further optional name needs a larger array, or
    // the write below runs past its end.
    std::size_t count = 7;
    for (const std::string_view optional : {"display", "classification", "display_text"}) {
        if (frame.contains(optional)) expected[count++] = optional;
    }
    // The span stops at count, so the unused empty slots are not taken for expected keys.
    if (!W::keys(frame, std::span<const std::string_view>(expected.data(), count))) return false;
    if (frame.contains("display_text") && !textAt(frame, "display_text", 20480)) return false;
    if (!textAt(frame, "event_id", 256) || !textAt(frame, "dispatch_id", 256) || !textAt(frame, "body", 16384)) return false;
    const auto replyAllowed = boolean(field(frame, "reply_allowed"));
    // These test that a Boolean is there, not that it is true: an event with both flags false
    // passes this line. The check also makes the dereference of replyAllowed below valid.
    if (!replyAllowed || !boolean(field(frame, "automatic_response"))) return false;
    if (const Json* value = field(frame, "classification"); value && !classification(*value, *replyAllowed)) return false;
    if (const Json* value = field(frame, "display"); value && !display(*value)) return false;
    return true;
}

// A status frame from the primary can only say that it is not receiving, with at most one
// explanation: a refusal or a wait. Each explanation also needs the matching flag in the session
// metadata, so a session without it rejects the whole frame.
bool statusFrame(const Json& frame, const ClaudeSessionMetadata& metadata)
{
    std::vector<std::string_view> expected{"type", "request_id", "receiving"};
    const bool refusal = frame.contains("refusal");
    const bool wait = frame.contains("wait");
    if (refusal) expected.emplace_back("refusal");
    if (wait) expected.emplace_back("wait");
    if (!W::keys(frame, expected)) return false;
    // A missing or non-Boolean value differs from false too, so it is refused here along with
    // true.
    if (boolean(field(frame, "receiving")) != false) return false;
    if (refusal && wait) return false;
    if (refusal && !(metadata.refusals && ticketRefusal(field(frame, "refusal")))) return false;
    if (wait && !(metadata.waits && connectWait(field(frame, "wait"), metadata.prompts))) return false;
    return true;
}

// The operation behind the result is not known here, so the statuses of all operations are
// accepted together. successfulReceipt is the check that narrows them by operation.
bool statusReceipt(const Json& result)
{
    static constexpr std::array<std::string_view, 3> statuses{"success", "already_replied", "assigned"};
    return W::keys(result, {"status"}) && among(field(result, "status"), statuses);
}

bool rpcResultFrame(const Json& frame)
{
    // Only an object selects the success branch. A null or text result falls through to the error
    // form, whose keys have no "result", and is refused there; a frame with both a result object
    // and an error fails the key check in this branch.
    if (const Json* result = field(frame, "result"); result && result->is_object()) {
        return W::keys(frame, {"type", "request_id", "result"})
            && (profilesReceipt(*result) || replyProfileReceipt(*result) || statusReceipt(*result));
    }
    return W::keys(frame, {"type", "request_id", "error"}) && errorObject(field(frame, "error"));
}

} // namespace

std::optional<bool> boolean(const Json* value)
{
    return StrictJson::boolean(value);
}

// Returns a copy, so the id stays usable after the JSON value is gone.
std::optional<std::string> id(const Json* value)
{
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (!W::lowerHex(text, 48)) return std::nullopt;
    return text;
}

std::optional<std::int64_t> pageInteger(const Json* value)
{
    return StrictJson::integral(value, 0, StrictJson::maxSafeInteger);
}

std::optional<std::string> freshID()
{
    return Crypto::randomHex(24);
}

// The request id is checked before the type is looked at, so a frame that passes has an id in the
// form that appendAckLine can write without escaping.
std::expected<std::string, ClaudeNativeFailure> validate(const Json& frame, const ClaudeSessionMetadata& metadata)
{
    const Json* type = field(frame, "type");
    const Json* request = field(frame, "request_id");
    if (!type || !type->is_string() || !request || !request->is_string()
        || !W::lowerHex(request->get_ref<const std::string&>(), 48)) {
        return rejected();
    }
    const std::string& name = type->get_ref<const std::string&>();
    // Stays false for a type that none of the branches names, which makes an unknown type a
    // protocol failure and not something to skip.
    bool valid = false;
    if (name == "ready") {
        valid = readyFrame(frame, metadata);
    } else if (name == "event") {
        valid = eventFrame(frame);
    } else if (name == "status") {
        valid = statusFrame(frame, metadata);
    } else if (name == "rpc-result") {
        valid = rpcResultFrame(frame);
    }
    if (!valid) return rejected();
    return name;
}

bool displayText(const Json* value)
{
    return value && value->is_string() && displayText(std::string_view(value->get_ref<const std::string&>()));
}

bool displayText(std::string_view text)
{
    // Comes before the cast below: 80 UTF-16 units take at most 240 bytes of UTF-8, so the length
    // fits the 32-bit index that the ICU macro works with.
    if (!W::text(text, 80) || TextRules::trimmed(text).empty()) return false;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t index = 0; index < length;) {
        UChar32 c = 0;
        // U8_NEXT moves index past the sequence it reads, which is why the loop header has no
        // increment. It sets c to a negative value for ill-formed UTF-8, and the next line refuses
        // that.
        U8_NEXT(bytes, index, length, c);
        if (c < 0 || forbiddenInDisplay(c)) return false;
    }
    return true;
}

// Unknown keys are refused first, then combinations of keys, and last the texts. The combinations
// form two layouts, one around a pair of nicknames and one around a channel, and both may be
// present at once.
bool display(const Json& value)
{
    if (!value.is_object()) return false;
    for (const auto& item : value.items()) {
        if (std::find(displayKeys.begin(), displayKeys.end(), item.key()) == displayKeys.end()) return false;
    }
    const auto has = [&](std::string_view key) { return value.contains(key); };
    if (!has("sender")) return false;
    // Nicknames come in pairs. A sender with a channel is enough, but a sender with only
    // "from_nickname" fails here.
    if (has("from_nickname") != has("to_nickname")) return false;
    if (!has("from_nickname") && !has("channel")) return false;
    if (has("title") && !has("from_nickname")) return false;
    if (has("recipient_profile") && !has("recipient_inbox")) return false;
    if (has("recipient_setup") && !(has("recipient_inbox") && isText(field(value, "recipient_setup"), "display_name"))) {
        return false;
    }
    // Each detail hangs on a broader one: an inbox needs its nickname, and an inbox display name
    // needs its inbox. "to_inbox_display_name" therefore can't appear without "to_inbox" and both
    // nicknames.
    if ((has("from_inbox") && !has("from_nickname")) || (has("to_inbox") && !has("to_nickname"))) return false;
    if ((has("from_inbox_display_name") && !has("from_inbox")) || (has("to_inbox_display_name") && !has("to_inbox"))) {
        return false;
    }
    // Every value, whatever its key, has to be a clean short text, so a number or a nested object
    // under a known key is refused here.
    for (const auto& item : value.items()) {
        if (!displayText(&item.value())) return false;
    }
    return true;
}

// INBOX_IN_USE stands alone, while CHAT_TICKET_REFUSED may add either, both or neither of the two
// context codes.
bool ticketRefusal(const Json* value)
{
    if (!value || !value->is_object()) return false;
    const Json* code = field(*value, "code");
    if (isText(code, "INBOX_IN_USE")) return W::keys(*value, {"code"});
    if (!isText(code, "CHAT_TICKET_REFUSED")) return false;
    if (!StrictJson::keysWithin(*value, {"code", "server_code", "fallback_code"})) return false;
    for (const std::string_view key : {"server_code", "fallback_code"}) {
        if (value->contains(key) && !contextCode(field(*value, key))) return false;
    }
    return true;
}

bool connectWait(const Json* value, bool prompts)
{
    if (!value || !value->is_object()) return false;
    if (W::keys(*value, {"code"})) return among(field(*value, "code"), waitCodes);
    // The prompt form exists for one code only and needs a session that takes prompts. A prompt of
    // false is refused, not read as absent.
    return prompts && W::keys(*value, {"code", "prompt"}) && isText(field(*value, "code"), "CHAT_RECONNECT_REQUIRED")
        && boolean(field(*value, "prompt")) == true;
}

// Once this holds, offset and total can be read again with pageInteger and dereferenced untested,
// as profilePage and profileOrder do.
bool page(const Json* value)
{
    if (!value || !W::keys(*value, {"offset", "next_offset", "total"})) return false;
    const auto offset = pageInteger(field(*value, "offset"));
    const auto total = pageInteger(field(*value, "total"));
    if (!offset || !total || *total < *offset) return false;
    const Json* next = field(*value, "next_offset");
    if (next->is_null()) return true;
    const auto nextOffset = pageInteger(next);
    // With offset 0 and total 45, a next offset of 20 passes but 45 does not: the last page has to
    // say null.
    return nextOffset && *offset < *nextOffset && *nextOffset < *total;
}

bool profilePage(const Json& profiles, const Json& pageObject, bool first)
{
    if (!profiles.is_array() || !page(&pageObject)) return false;
    if (!std::all_of(profiles.begin(), profiles.end(), [](const Json& profile) { return profile.is_object(); })) return false;
    const std::int64_t offset = *pageInteger(field(pageObject, "offset"));
    const std::int64_t total = *pageInteger(field(pageObject, "total"));
    if (first && offset != 0) return false;
    const auto count = static_cast<std::int64_t>(profiles.size());
    // total is not below offset after the page check, so the subtraction can't go negative.
    if (count > total - offset) return false;
    // With offset 20 and next offset 40, a page holds at most 20 profiles. Fewer are accepted, so
    // a page may leave out candidates.
    if (const auto next = pageInteger(field(pageObject, "next_offset")); next && count > *next - offset) return false;
    // The size is taken from one flat object, so the limit means the same whether the page fields
    // came nested in a classification or beside the profiles in a receipt.
    const Json written = {{"profiles", profiles},
                          {"offset", pageObject.at("offset")},
                          {"next_offset", pageObject.at("next_offset")},
                          {"total", pageObject.at("total")}};
    const auto size = writtenSize(written);
    return size && *size <= (first ? firstPageLimit : profilePageLimit);
}

// Requires the profiles to appear in candidate order and inside the page's own range. Gaps are
// allowed; repeats are not.
bool profileOrder(const Json& profiles, const Json& candidates, const Json& pageObject)
{
    if (!profiles.is_array() || !candidates.is_array() || !page(&pageObject)) return false;
    // A classification may name tens of thousands of candidates: positions
    // come from one hash map, never from a scan per profile.
    std::unordered_map<std::string_view, std::int64_t> positions;
    // The keys are views into the candidates' own strings, so the candidates must stay unchanged
    // while the map is in use.
    positions.reserve(candidates.size());
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        if (!candidates[index].is_string()) return false;
        // emplace reports false for a key already present, so a candidate listed twice refuses the
        // whole list.
        if (!positions.emplace(candidates[index].get_ref<const std::string&>(), static_cast<std::int64_t>(index)).second) {
            return false;
        }
    }
    const std::int64_t offset = *pageInteger(field(pageObject, "offset"));
    const auto next = pageInteger(field(pageObject, "next_offset"));
    const std::int64_t end = next ? *next : *pageInteger(field(pageObject, "total"));
    // One below the first valid position, so that a profile at position 0 counts as an advance.
    std::int64_t previous = -1;
    for (const Json& profile : profiles) {
        const Json* inbox = field(profile, "inbox_id");
        if (!inbox || !inbox->is_string()) return false;
        const auto found = positions.find(inbox->get_ref<const std::string&>());
        if (found == positions.end()) return false;
        const std::int64_t position = found->second;
        // For candidates a, b, c, d with offset 0 and next offset 3, the profiles a, c pass, c, a
        // fail because position 0 follows 2, and d fails because position 3 is not below the end.
        if (position < offset || position >= end || position <= previous) return false;
        previous = position;
    }
    return true;
}

Json ack(std::string_view requestID)
{
    return {{"type", "ack"}, {"request_id", requestID}, {"accepted", true}};
}

std::string ackLine(std::string_view requestID)
{
    std::string line;
    appendAckLine(line, requestID);
    return line;
}

void appendAckLine(std::string& out, std::string_view requestID)
{
    // A frame id needs no escaping: the line is the encoder's, without the object.
    if (!W::lowerHex(requestID, 48)) {
        (void)W::append(out, ack(requestID));
        return;
    }
    // The keys stand in alphabetical order, as in the object that ack builds. A change to the
    // fields of ack must be repeated here, or the two paths write different lines.
    constexpr std::string_view head = R"({"accepted":true,"request_id":")";
    constexpr std::string_view tail = "\",\"type\":\"ack\"}\n";
    out.append(head).append(requestID).append(tail);
}

Json refusedEvent(std::string_view requestID)
{
    return {{"type", "ack"}, {"request_id", requestID}, {"accepted", false}, {"error", {{"code", "PROFILE_STOPPED"}}}};
}

Json proofRequest(std::string_view challenge)
{
    return {{"version", 1}, {"operation", "proof"}, {"challenge", challenge}};
}

std::expected<std::string, ClaudeNativeFailure> challengeOf(const Json& request)
{
    if (!W::keys(request, {"version", "operation", "challenge"}) || !W::one(field(request, "version"))
        || !isText(field(request, "operation"), "proof")) {
        return std::unexpected(ClaudeNativeFailure::proof);
    }
    // Not tested for null, because the key check above has already required the member.
    const Json* challenge = field(request, "challenge");
    if (!challenge->is_string() || !W::lowerHex(challenge->get_ref<const std::string&>(), 64)) {
        return std::unexpected(ClaudeNativeFailure::proof);
    }
    return challenge->get<std::string>();
}

// The steps go from the line's own shape to the identity of the host, then the challenge, and only
// then the metadata. Binding the answer to the hash of the challenge keeps a proof line made for
// another challenge from being accepted.
std::expected<ClaudeSessionMetadata, ClaudeNativeError> acceptProof(const Json& line, const ProofExpectation& expected)
{
    const auto refused = std::unexpected(ClaudeNativeError(ClaudeNativeFailure::proof));
    if (!W::keys(line, {"version", "kind", "peerVerified", "hostInstance", "challengeSha256", "metadataSha256",
                        "metadataJson"})) {
        return refused;
    }
    if (!W::one(field(line, "version")) || !isText(field(line, "kind"), "claude")
        || boolean(field(line, "peerVerified")) != true) {
        return refused;
    }
    if (!isText(field(line, "hostInstance"), expected.hostInstance)) return refused;
    if (!isText(field(line, "challengeSha256"), W::hash(expected.challenge))) return refused;
    const auto json = W::string(field(line, "metadataJson"), W::metadataMax);
    // The metadata travels as JSON text inside a string so that the hash covers exactly the text
    // received. It is compared before parsing, so text that doesn't match its hash never reaches
    // the parser.
    if (!json || !isText(field(line, "metadataSha256"), W::hash(*json))) return refused;
    auto metadata = W::metadata(*json);
    if (!metadata) return std::unexpected(std::move(metadata.error()));
    // The version is inside the metadata, so it can only be compared after parsing.
    if (metadata->engineVersion != expected.engineVersion) return refused;
    return std::move(*metadata);
}

} // namespace ClaudeSessionFrames
