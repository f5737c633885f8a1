#include "desktop/onboarding/ReceiverBootstrapExchange.h"

#include "common/Crypto.h"
#include "common/StrictJson.h"

#include <cctype>
#include <limits>

namespace ReceiverBootstrapExchange {

namespace {

std::optional<std::string> anyText(const StrictJson::Json* value)
{
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

} // namespace

std::optional<Response> Response::decode(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::nullopt;
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    auto id = anyText(StrictJson::member(*json, "requestId"));
    auto instance = anyText(StrictJson::member(*json, "appInstanceId"));
    auto nonce = anyText(StrictJson::member(*json, "nonce"));
    auto status = anyText(StrictJson::member(*json, "status"));
    if (!version || !id || !instance || !nonce || !status) return std::nullopt;
    Response response{*version, std::move(*id), std::move(*instance), std::move(*nonce), std::move(*status), std::nullopt};
    if (const auto* generation = StrictJson::member(*json, "accountGeneration")) {
        auto text = anyText(generation);
        if (!text) return std::nullopt;
        response.accountGeneration = std::move(*text);
    }
    return response;
}

nlohmann::json Envelope::json() const
{
    return {{"version", 1},           {"operation", operation},     {"requestId", requestId},
            {"appInstanceId", instance}, {"nonce", nonce},           {"appPid", appPid},
            {"receiverPid", receiverPid}, {"accountId", accountId}, {"endpoint", endpoint},
            {"expiresAt", expiresAtMs}};
}

std::optional<std::string> newRequestId()
{
    auto id = Crypto::uuidText();
    if (!id) return std::nullopt;
    for (auto& c : *id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return id;
}

std::optional<Leftover> leftover(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::nullopt;
    auto id = anyText(StrictJson::member(*json, "requestId"));
    auto nonce = anyText(StrictJson::member(*json, "nonce"));
    const auto pid = StrictJson::exactInteger(StrictJson::member(*json, "appPid"), 1, std::numeric_limits<std::int32_t>::max());
    const auto expires = StrictJson::exactInteger(StrictJson::member(*json, "expiresAt"));
    if (!id || !nonce || !pid || !expires) return std::nullopt;
    return Leftover{std::move(*id), std::move(*nonce), static_cast<std::int32_t>(*pid), *expires};
}

} // namespace ReceiverBootstrapExchange
