/*
 * Turns the receiver's request and answer records into typed values and back. An Envelope is
 * written with json(), its identifier can come from newRequestId(), and a reply goes through
 * Response::decode() before answers() can match it. leftover() reads back a few fields of an
 * earlier request. Input that does not fit gives nullopt, and no state is kept between calls.
 */
#include "desktop/onboarding/ReceiverBootstrapExchange.h"

#include "common/Crypto.h"
#include "common/StrictJson.h"

#include <cctype>
#include <limits>

namespace ReceiverBootstrapExchange {

std::optional<Response> Response::decode(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::nullopt;
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    auto id = StrictJson::anyString(StrictJson::member(*json, "requestId"));
    auto instance = StrictJson::anyString(StrictJson::member(*json, "appInstanceId"));
    auto nonce = StrictJson::anyString(StrictJson::member(*json, "nonce"));
    auto status = StrictJson::anyString(StrictJson::member(*json, "status"));
    if (!version || !id || !instance || !nonce || !status) return std::nullopt;
    Response response{*version, std::move(*id), std::move(*instance), std::move(*nonce), std::move(*status), std::nullopt};
    // Looked up apart from the others because it may be absent. A key that is present but
    // unreadable rejects the whole answer.
    if (const auto* generation = StrictJson::member(*json, "accountGeneration")) {
        auto text = StrictJson::anyString(generation);
        if (!text) return std::nullopt;
        response.accountGeneration = std::move(*text);
    }
    return response;
}

nlohmann::json Envelope::json() const
{
    // leftover() reads "requestId", "nonce", "appPid" and "expiresAt" back, so these spellings
    // must stay in step with it.
    return {{"version", 1},           {"operation", operation},     {"requestId", requestId},
            {"appInstanceId", instance}, {"nonce", nonce},           {"appPid", appPid},
            {"receiverPid", receiverPid}, {"accountId", accountId}, {"endpoint", endpoint},
            {"expiresAt", expiresAtMs}};
}

std::optional<std::string> newRequestId()
{
    auto id = Crypto::uuidText();
    if (!id) return std::nullopt;
    // answers() compares identifiers byte for byte, so case matters. The unsigned char cast keeps
    // toupper's argument in its defined range.
    for (auto& c : *id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

std::optional<Leftover> leftover(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::nullopt;
    auto id = StrictJson::anyString(StrictJson::member(*json, "requestId"));
    auto nonce = StrictJson::anyString(StrictJson::member(*json, "nonce"));
    // The upper bound makes the later cast to int32 lossless: 2147483648 is refused, not wrapped.
    const auto pid = StrictJson::exactInteger(StrictJson::member(*json, "appPid"), 1, std::numeric_limits<std::int32_t>::max());
    const auto expires = StrictJson::exactInteger(StrictJson::member(*json, "expiresAt"));
    if (!id || !nonce || !pid || !expires) return std::nullopt;
    return Leftover{std::move(*id), std::move(*nonce), static_cast<std::int32_t>(*pid), *expires};
}

} // namespace ReceiverBootstrapExchange
