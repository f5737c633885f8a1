#pragma once

// The receiver bundle's "receiver/service.json": the service's MCP endpoint,
// environment marker and return URL.

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>

namespace ReceiverServiceDescription {

// The file of a resource directory when it is a JSON object of at most 64 KiB.
std::optional<nlohmann::json> read(std::string_view resources);

} // namespace ReceiverServiceDescription
