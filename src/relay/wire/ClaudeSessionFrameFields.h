#pragma once

// Field readers shared by the frame validators of the relay's two frame families.

#include "common/StrictJson.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace ClaudeSessionFrameFields {

using Json = nlohmann::json;

inline const Json* field(const Json& object, std::string_view key) { return StrictJson::member(object, key); }

inline bool textAt(const Json& object, std::string_view key, std::size_t max)
{
    return ClaudeSessionWire::text(field(object, key), max);
}

inline bool isText(const Json* value, std::string_view expected)
{
    return value && value->is_string() && value->get_ref<const std::string&>() == expected;
}

} // namespace ClaudeSessionFrameFields
