/*
 * Builds the per-user notify name and decides whether a refresh request may be acted on. Both
 * functions work from their arguments alone and keep nothing, so the same request bytes pass again
 * until they expire.
 */
#include "desktop/supervision/ReceiverRegistrationRefresh.h"

#include "common/StrictJson.h"

namespace ReceiverRegistrationRefresh {

namespace {

// Compares against ASCII ranges, so the locale has no say and a byte above 127 is simply refused.
bool alphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

} // namespace

std::optional<std::string> notificationName(std::string_view bundleIdentifier, std::uint32_t uid)
{
    // The empty test has to come first, because front() on an empty view is undefined.
    if (bundleIdentifier.empty() || bundleIdentifier.size() > 120 || !alphanumeric(bundleIdentifier.front())) {
        return std::nullopt;
    }
    for (const char c : bundleIdentifier) {
        if (!alphanumeric(c) && c != '.' && c != '-') return std::nullopt;
    }
    // For uid 1000 and "app.one" this gives "user.uid.1000.app.one.refresh-registration".
    return "user.uid." + std::to_string(uid) + "." + std::string(bundleIdentifier) + ".refresh-registration";
}

bool accept(const std::optional<std::string>& data, std::string_view instance, std::string_view nonce,
            const std::function<bool(std::int32_t)>& isReceiver, double nowMs)
{
    // The size is checked before parsing: 1024 bytes go on, 1025 are refused.
    if (!data || data->size() > maximumBytes) return false;
    const auto json = StrictJson::parseObject(*data);
    if (!json || !StrictJson::exactKeys(*json, {"version", "operation", "receiverPid", "appInstanceId", "nonce", "expiresAt"})) {
        return false;
    }
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    const auto* operationValue = StrictJson::member(*json, "operation");
    const auto* instanceValue = StrictJson::member(*json, "appInstanceId");
    const auto* nonceValue = StrictJson::member(*json, "nonce");
    // The range keeps the number within a positive int32, which the cast in the last line relies
    // on.
    const auto pid = StrictJson::exactInteger(StrictJson::member(*json, "receiverPid"), 1, 2147483647);
    const auto expiresAt = StrictJson::number(StrictJson::member(*json, "expiresAt"));
    auto textIs = [](const StrictJson::Json* value, std::string_view expected) {
        return value && value->is_string() && value->get_ref<const std::string&>() == expected;
    };
    if (version != 1 || !textIs(operationValue, operation) || !textIs(instanceValue, instance)
        || !textIs(nonceValue, nonce) || !pid || !expiresAt) {
        return false;
    }
    // With nowMs 50000, an expiry of 50001 up to 60000 passes, while 50000 and 60001 fail. Written
    // as a negation, the test would also refuse a NaN.
    if (!(nowMs < *expiresAt && *expiresAt <= nowMs + static_cast<double>(maximumAheadMs))) return false;
    // An empty function refuses the request instead of throwing.
    return isReceiver && isReceiver(static_cast<std::int32_t>(*pid));
}

} // namespace ReceiverRegistrationRefresh
