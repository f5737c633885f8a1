/*
 * Keeps string-keyed values as one JSON object in a single file under a folder. Nothing is cached:
 * a lookup parses the file again, and a change reads the whole object, edits one member and
 * replaces the file.
 */
#include "desktop/shell/DesktopUserDefaults.h"

#include "common/PrivateFiles.h"
#include "common/StrictJson.h"

DesktopUserDefaults::DesktopUserDefaults(std::string folder) : folder_(std::move(folder)) {}

nlohmann::json DesktopUserDefaults::load() const
{
    auto dir = PrivateFiles::openDirectoryPath(folder_, false);
    if (!dir) return nlohmann::json::object();
    const auto bytes = PrivateFiles::read(dir->get(), fileName, maxBytes);
    if (!bytes) return nlohmann::json::object();
    auto object = StrictJson::parseObject(*bytes);
    return object ? std::move(*object) : nlohmann::json::object();
}

std::optional<nlohmann::json> DesktopUserDefaults::value(std::string_view key) const
{
    const nlohmann::json object = load();
    const auto* found = StrictJson::member(object, key);
    if (!found) return std::nullopt;
    return *found;
}

bool DesktopUserDefaults::set(std::string_view key, std::optional<nlohmann::json> value)
{
    nlohmann::json object = load();
    if (value)
        object[std::string(key)] = std::move(*value);
    else
        object.erase(std::string(key));
    auto dir = PrivateFiles::openDirectoryPath(folder_, true);
    if (!dir) return false;
    const std::string text = object.dump();
    // Measured against the same limit load() reads with, and before the replace: an oversized
    // object is refused and the stored file keeps its old content.
    if (text.size() > maxBytes) return false;
    return PrivateFiles::replace(dir->get(), fileName, text).has_value();
}
