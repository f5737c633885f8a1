#pragma once

// The desktop app's user defaults: one private JSON object (0600, in a 0700
// folder) under the app's folder in the XDG config home. Values keep their
// JSON types, so a Boolean stored under a key is told from a text. Every read
// goes to the file, so two objects over the same folder see each other's writes.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

class DesktopUserDefaults final {
public:
    static constexpr std::string_view fileName = "user-defaults.json";
    static constexpr std::size_t maxBytes = 256 * 1024;

    // `folder`: the app's own config folder, e.g. "<config home>/<bundle identifier>".
    explicit DesktopUserDefaults(std::string folder);

    // Absent when the key, the file or a readable object is missing.
    std::optional<nlohmann::json> value(std::string_view key) const;
    // Writing absent removes the key. False when the file cannot be written.
    bool set(std::string_view key, std::optional<nlohmann::json> value);

private:
    nlohmann::json load() const;

    std::string folder_;
};
