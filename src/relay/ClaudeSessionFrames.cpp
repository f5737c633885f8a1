/*
 * Checks single JSON values and hands back plain C++ ones, leaving the rules to StrictJson and
 * ClaudeSessionWire.
 */
#include "relay/ClaudeSessionFrames.h"

#include "common/StrictJson.h"
#include "relay/ClaudeSessionWire.h"

namespace ClaudeSessionFrames {

std::optional<bool> boolean(const nlohmann::json* value)
{
    return StrictJson::boolean(value);
}

std::optional<std::string> id(const nlohmann::json* value)
{
    // Must come first: get_ref throws on a value that is not a string.
    if (!value || !value->is_string()) return std::nullopt;
    const auto& text = value->get_ref<const std::string&>();
    if (!ClaudeSessionWire::lowerHex(text, 48)) return std::nullopt;
    return text;
}

std::optional<std::int64_t> pageInteger(const nlohmann::json* value)
{
    return StrictJson::integral(value, 0, StrictJson::maxSafeInteger);
}

} // namespace ClaudeSessionFrames
