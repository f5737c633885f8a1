/*
 * Converts the notification permission to and from its small JSON record, with one name table
 * serving both directions. Reading is strict and gives nothing for an unexpected record, while
 * writing always produces a record that can be read back.
 */
#include "receiver/tray/ReceiverNotificationRecord.h"

#include "common/StrictJson.h"

#include <array>
#include <utility>

namespace ReceiverNotificationRecord {

namespace {

// The ephemeral authorization has no name here, so it can be neither read nor written as itself.
constexpr std::array<std::pair<ReceiverNotificationAuthorization, std::string_view>, 4> names{{
    {ReceiverNotificationAuthorization::notDetermined, "notDetermined"},
    {ReceiverNotificationAuthorization::denied, "denied"},
    {ReceiverNotificationAuthorization::authorized, "authorized"},
    {ReceiverNotificationAuthorization::provisional, "provisional"},
}};

} // namespace

std::optional<ReceiverNotificationAuthorization> parse(std::string_view text)
{
    // The size limit comes before parsing, so an oversized text costs no parsing work.
    if (text.size() > maxBytes) return std::nullopt;
    const auto record = StrictJson::parseObject(text);
    if (!record || StrictJson::exactInteger(StrictJson::member(*record, "version")) != 1) return std::nullopt;
    const auto* status = StrictJson::member(*record, "status");
    if (status == nullptr || !status->is_string()) return std::nullopt;
    const auto& value = status->get_ref<const std::string&>();
    for (const auto& [authorization, rawName] : names) {
        if (rawName == value) return authorization;
    }
    return std::nullopt;
}

std::string serialize(ReceiverNotificationAuthorization authorization)
{
    // Stays in place when the table has no match: ephemeral is written as "notDetermined" and
    // reads back as that.
    std::string_view rawName = "notDetermined";
    for (const auto& [candidate, candidateName] : names) {
        if (candidate == authorization) rawName = candidateName;
    }
    return nlohmann::json{{"status", std::string(rawName)}, {"version", 1}}.dump();
}

} // namespace ReceiverNotificationRecord
