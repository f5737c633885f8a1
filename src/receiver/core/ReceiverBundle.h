#pragma once

// The receiver app bundle as laid out on disk:
// <bundle>/Contents/{Info.plist, MacOS/<executable>, Resources/...}.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ReceiverBundle {

// An information key's value with its property-list type kept.
using InfoValue = std::variant<std::string, bool, std::int64_t>;
using Info = std::map<std::string, InfoValue, std::less<>>;

// The running executable (/proc/self/exe); absent when it cannot be read.
std::optional<std::string> executablePath();
// The bundle that holds an executable at <bundle>/Contents/MacOS/<name>.
std::string bundleOf(std::string_view executable);
std::string resourcesOf(std::string_view bundle);
// The bundle of the running executable.
std::optional<std::string> current();

// The top-level dictionary of <bundle>/Contents/Info.plist: strings, Booleans
// and integers (other types are left out). Absent when missing or malformed.
std::optional<Info> readInfo(std::string_view bundle);
std::optional<std::string> text(const Info& info, std::string_view key);
std::optional<bool> boolean(const Info& info, std::string_view key);

// "receiver/service.json" of a resource directory when it is a JSON object.
std::optional<nlohmann::json> serviceDescription(std::string_view resources);

// Drops the last `count` path components ("/a/b/c", 1 -> "/a/b").
std::string parentPath(std::string_view path, int count = 1);
std::string lastComponent(std::string_view path);

} // namespace ReceiverBundle
