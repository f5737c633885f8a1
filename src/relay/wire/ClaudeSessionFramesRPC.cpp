// The RPC exchange: its input and payloads, accepted results and errors, the
// answer sizes and the lines around a submission.

#include "relay/wire/ClaudeSessionFrames.h"

#include "common/JsonWrite.h"
#include "common/StrictJson.h"
#include "common/TextRules.h"
#include "relay/wire/ClaudeSessionFrameFields.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <algorithm>
#include <vector>

namespace ClaudeSessionFrames {

namespace {

namespace W = ClaudeSessionWire;

using ClaudeSessionFrameFields::field;
using ClaudeSessionFrameFields::isText;
using ClaudeSessionFrameFields::textAt;

// Not empty once white space and line breaks are trimmed.
bool notBlank(const std::string& text) { return !TextRules::trimmed(text).empty(); }

// \A[a-z_]{1,64}\z
bool reasonCode(const Json* value)
{
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    return !text.empty() && text.size() <= 64
        && std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// Relies on reply having checked the operation name and both ids first: whatever is not one of the
// three named operations is handled as "reply", and the ids are only required as keys here.
bool payload(const Json& reply, std::string_view operation, int inputVersion)
{
    if (operation == "profiles") {
        // The optional is tested for being present, not for its number, so an offset of 0 is
        // accepted.
        return W::keys(reply, {"event_id", "dispatch_id", "offset"}) && pageInteger(field(reply, "offset"));
    }
    if (operation == "observe") {
        static constexpr std::array<std::string_view, 4> stages{"started", "read", "held", "stopped"};
        const Json* stage = field(reply, "stage");
        return W::keys(reply, {"event_id", "dispatch_id", "stage"}) && stage && stage->is_string()
            && std::find(stages.begin(), stages.end(), stage->get_ref<const std::string&>()) != stages.end();
    }
    if (operation == "classify") {
        return W::keys(reply, {"event_id", "dispatch_id", "inbox_id"}) && textAt(reply, "inbox_id", 128);
    }
    // "reply": a work description is an expected key only in version 2.
    const bool described = inputVersion == 2 && reply.contains("work_description");
    // In version 1 a work description is an unexpected key, so it makes the input fail instead of
    // being ignored.
    const bool keysMatch = described ? W::keys(reply, {"event_id", "dispatch_id", "body", "work_description"})
                                     : W::keys(reply, {"event_id", "dispatch_id", "body"});
    if (!keysMatch) return false;
    const auto body = W::string(field(reply, "body"), 4000);
    if (!body || !notBlank(*body)) return false;
    return !described || workDescription(field(reply, "work_description"));
}

} // namespace

// Narrows step by step: the outer keys, the version together with its operation, the session
// texts, and last the inner object by operation. Reading "reply" with at can't throw, because the
// key check has already required it.
std::expected<void, ClaudeNativeFailure> reply(const Json& input)
{
    const auto rejected = std::unexpected(ClaudeNativeFailure::protocolFailure);
    if (!W::keys(input, {"version", "operation", "session_id", "lease", "reply"})) return rejected;
    const auto inputVersion = version(input);
    if (!inputVersion) return rejected;
    static constexpr std::array<std::string_view, 4> operations{"reply", "classify", "observe", "profiles"};
    const Json* operation = field(input, "operation");
    if (!operation->is_string()) return rejected;
    const std::string& name = operation->get_ref<const std::string&>();
    if (std::find(operations.begin(), operations.end(), name) == operations.end()) return rejected;
    if (!textAt(input, "session_id", 256) || !textAt(input, "lease", 1024)) return rejected;
    const Json& body = input.at("reply");
    // Both ids are checked here once for all operations, so payload doesn't repeat it.
    if (!body.is_object() || !textAt(body, "event_id", 256) || !textAt(body, "dispatch_id", 256)) return rejected;
    if (!payload(body, name, *inputVersion)) return rejected;
    return {};
}

// Version 2 depends on the operation: with "reply" it gives 2, with "observe" it gives nothing and
// the input is refused. The number is compared as a floating value, so 2 and 2.0 read alike.
std::optional<int> version(const Json& input)
{
    const Json* value = field(input, "version");
    if (W::one(value)) return 1;
    const auto number = StrictJson::number(value);
    if (number && *number == 2.0 && isText(field(input, "operation"), "reply")) return 2;
    return std::nullopt;
}

bool workDescription(const Json* value)
{
    if (!value || !value->is_string()) return false;
    const auto& text = value->get_ref<const std::string&>();
    if (TextRules::hasNul(text) || !notBlank(text)) return false;
    // The limit counts graphemes, the characters a reader sees, not bytes: a letter with a
    // combining accent counts once. An absent count is a refusal.
    const auto characters = TextRules::graphemeCount(text);
    return characters && *characters <= 500;
}

// Only "updated" is required, so {"updated": false} is a complete profile. Each other field may be
// missing, but once present it must keep its own limit, and an unknown key refuses the whole
// object.
bool workProfile(const Json* value)
{
    if (!value || !value->is_object()) return false;
    if (!StrictJson::keysWithin(*value, {"updated", "channel_id", "role", "description_preview",
                                         "description_truncated", "description_updated_at", "reason"})) {
        return false;
    }
    const Json& profile = *value;
    // Tests that the flag is a Boolean; either value passes.
    if (!boolean(field(profile, "updated"))) return false;
    if (profile.contains("channel_id") && !textAt(profile, "channel_id", 128)) return false;
    if (profile.contains("role") && !textAt(profile, "role", 200)) return false;
    if (profile.contains("description_updated_at") && !textAt(profile, "description_updated_at", 64)) return false;
    if (const Json* preview = field(profile, "description_preview")) {
        if (!preview->is_string()) return false;
        const auto characters = TextRules::graphemeCount(preview->get_ref<const std::string&>());
        if (!characters || *characters > 160) return false;
    }
    if (profile.contains("description_truncated") && !boolean(field(profile, "description_truncated"))) return false;
    if (profile.contains("reason") && !reasonCode(field(profile, "reason"))) return false;
    return true;
}

bool profilesReceipt(const Json& result)
{
    if (!W::keys(result, {"request_id", "revision", "profiles", "offset", "next_offset", "total"})) return false;
    if (!textAt(result, "request_id", 256)) return false;
    const auto revision = pageInteger(field(result, "revision"));
    if (!revision || *revision < 1) return false;
    // A receipt carries the page fields beside the profiles, while profilePage expects them in an
    // object of exactly three keys, so that object is put together here.
    const Json pageObject = {
        {"offset", result.at("offset")}, {"next_offset", result.at("next_offset")}, {"total", result.at("total")}};
    // Passing false allows an offset above 0 and applies the smaller page limit.
    if (!profilePage(result.at("profiles"), pageObject, false)) return false;
    // profilePage measured only the profiles and page fields. This second measure adds the request
    // id and the revision, so the whole answer stays within the length that receiptLimit allows
    // before the line feed.
    const auto written = JsonWrite::sorted(result);
    return written && written->size() <= profilePageLimit;
}

bool replyProfileReceipt(const Json& result)
{
    return W::keys(result, {"status", "work_profile"}) && isText(field(result, "status"), "success")
        && workProfile(field(result, "work_profile"));
}

// Matches a result against the operation that asked for it. An "assigned" status, for example, is
// a success for "classify" but not for "reply", and an unknown operation has no success.
bool successfulReceipt(const Json& result, std::string_view operation, int inputVersion)
{
    if (operation == "profiles") return profilesReceipt(result);
    // A result that isn't a profile receipt goes on to the plain status check, so a version 2
    // reply may also be answered with a bare {"status": "success"}. "already_replied" is accepted
    // only in that bare form.
    if (operation == "reply" && inputVersion == 2 && replyProfileReceipt(result)) return true;
    if (!W::keys(result, {"status"})) return false;
    const Json* status = field(result, "status");
    if (operation == "classify") return isText(status, "assigned");
    if (operation == "observe") return isText(status, "success");
    if (operation == "reply") return isText(status, "success") || isText(status, "already_replied");
    return false;
}

// An unlisted code makes the object invalid, so a new code has to be added to errorCodes before an
// answer carrying it is accepted.
bool errorObject(const Json* value)
{
    if (!value || !W::keys(*value, {"code", "message"})) return false;
    const Json* code = field(*value, "code");
    return code->is_string()
        && std::find(errorCodes.begin(), errorCodes.end(), code->get_ref<const std::string&>()) != errorCodes.end()
        && textAt(*value, "message", 512);
}

bool errorAnswer(const Json& answer)
{
    return W::keys(answer, {"error"}) && errorObject(field(answer, "error"));
}

Json failure(std::string_view code)
{
    return {{"error", {{"code", code}, {"message", failureMessage}}}};
}

std::size_t receiptLimit(std::string_view operation)
{
    // A profiles page of 98304 bytes and its line feed.
    return operation == "profiles" ? profilePageLimit + 1 : 4096;
}

// Reads what rpcCheckLine writes, so the keys and the operation name must change in both together.
// The returned texts are owned by the result and do not depend on the line.
std::optional<RPCCheck> rpcCheck(const Json& line)
{
    if (!W::keys(line, {"version", "operation", "session_id", "lease"}) || !W::one(field(line, "version"))
        || !isText(field(line, "operation"), "rpc-check")) {
        return std::nullopt;
    }
    auto sessionID = W::string(field(line, "session_id"), 256);
    auto lease = W::string(field(line, "lease"), 1024);
    if (!sessionID || !lease) return std::nullopt;
    return RPCCheck{.sessionID = std::move(*sessionID), .lease = std::move(*lease)};
}

Json rpcCheckLine(std::string_view sessionID, std::string_view lease)
{
    return {{"version", 1}, {"operation", "rpc-check"}, {"session_id", sessionID}, {"lease", lease}};
}

Json eligibility(bool eligible)
{
    return {{"version", 1}, {"eligible", eligible}};
}

// The result has three states: empty for a malformed line, or the answer itself. A caller must
// tell an empty result from false, since testing the optional alone would read a refusal as
// eligible.
std::optional<bool> eligibilityOf(const Json& line)
{
    if (!W::keys(line, {"version", "eligible"}) || !W::one(field(line, "version"))) return std::nullopt;
    return boolean(field(line, "eligible"));
}

// Only wraps the input and doesn't check it; submittedInput does that when the line is read.
Json rpcSubmit(const Json& input)
{
    return {{"version", 1}, {"operation", "rpc-submit"}, {"input", input}};
}

std::expected<Json, ClaudeNativeFailure> submittedInput(const Json& line)
{
    if (!W::keys(line, {"version", "operation", "input"}) || !W::one(field(line, "version"))
        || !isText(field(line, "operation"), "rpc-submit")) {
        return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }
    const Json& input = line.at("input");
    // The input goes through the full check of reply again on this side, and its failure is passed
    // on unchanged, so what is returned has met every input rule.
    if (const auto checked = reply(input); !checked) return std::unexpected(checked.error());
    return input;
}

Json rpc(std::string_view requestID, const Json& input)
{
    return {{"type", "rpc"}, {"request_id", requestID}, {"input", input}};
}

} // namespace ClaudeSessionFrames
