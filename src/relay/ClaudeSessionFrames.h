#pragma once

// Strict readers of single JSON values that every frame check is built from.
// None fails: absent means the value does not qualify.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace ClaudeSessionFrames {

// A JSON Boolean literal; the numbers 0 and 1 are not Booleans.
std::optional<bool> boolean(const nlohmann::json* value);

// A text of 48 lowercase hexadecimal digits.
std::optional<std::string> id(const nlohmann::json* value);

// A JSON number (not a Boolean) that is finite, integral and within
// [0, 2^53 - 1]; negative zero reads as 0.
std::optional<std::int64_t> pageInteger(const nlohmann::json* value);

} // namespace ClaudeSessionFrames
