#pragma once

// JSON written for other processes.

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace JsonWrite {

// Sorted keys, compact, "/" not escaped, non-ASCII as UTF-8. Absent when a
// text is not valid UTF-8.
std::optional<std::string> sorted(const nlohmann::json& value);

// Compact in the order the keys were inserted, as the service link writes.
std::optional<std::string> compact(const nlohmann::ordered_json& value);

} // namespace JsonWrite
