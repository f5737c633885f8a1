#pragma once

// The information keys of a bundle and the receiver's service description.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ReceiverBundleInfo {

// An information key's value with its property-list type kept.
using Value = std::variant<std::string, bool, std::int64_t>;
using Info = std::map<std::string, Value, std::less<>>;

// The top-level dictionary of <bundle>/Contents/Info.plist: strings, Booleans
// and integers (other types are left out). Absent when missing or malformed.
std::optional<Info> read(std::string_view bundle);
std::optional<std::string> text(const Info& info, std::string_view key);
std::optional<bool> boolean(const Info& info, std::string_view key);

// "receiver/service.json" of a resource directory when it is a JSON object.
std::optional<nlohmann::json> serviceDescription(std::string_view resources);

} // namespace ReceiverBundleInfo
