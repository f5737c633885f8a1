/*
 * Converts the inbox check interval between picker positions and its stored JSON. decode judges
 * only the structure, and selection then judges version and interval, so an unfamiliar setting
 * shows as no selection instead of passing for a default.
 */
#include "desktop/supervision/ReceiverInboxCheckPreference.h"

#include "common/JsonWrite.h"
#include "common/StrictJson.h"

std::optional<ReceiverInboxCheckPreference> ReceiverInboxCheckPreference::decode(std::string_view bytes)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::nullopt;
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    const auto minutes = StrictJson::exactInteger(StrictJson::member(*json, "minutes"));
    if (!version || !minutes) return std::nullopt;
    return ReceiverInboxCheckPreference{.version = *version, .minutes = *minutes};
}

std::optional<std::string> ReceiverInboxCheckPreference::encode(std::int64_t minutes)
{
    return JsonWrite::sorted(nlohmann::json{{"version", currentVersion}, {"minutes", minutes}});
}

std::optional<std::int64_t> ReceiverInboxCheckPreference::minutesAt(int index)
{
    // These positions must stay in step with selection: 60 minutes is position 1 in both.
    switch (index) {
    case 0: return 30;
    case 1: return 60;
    default: return std::nullopt;
    }
}

std::optional<int> ReceiverInboxCheckPreference::selection(
    const std::expected<std::optional<std::string>, ReceiverConsentStore::Unsafe>& read)
{
    if (!read) return std::nullopt;
    if (!*read) return 0;
    const auto preference = decode(**read);
    // A version 2 file with 30 minutes decodes, yet ends here without a position.
    if (!preference || preference->version != currentVersion) return std::nullopt;
    if (preference->minutes == 30) return 0;
    if (preference->minutes == 60) return 1;
    return std::nullopt;
}
