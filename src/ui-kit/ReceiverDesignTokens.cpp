/*
 * Finds the token file in an app bundle, reads it and answers lookups by name. locate picks the
 * path, load collects the bytes and parse fills three groups, each of which stands or falls on its
 * own. An unreadable file, a failed parse or a malformed group leaves groups unset, and lookups
 * then return the caller's fallback or no colour.
 */
#include "ui-kit/ReceiverDesignTokens.h"

#include "common/StrictJson.h"

#include <fstream>
#include <system_error>

namespace {

using Json = StrictJson::Json;

// One malformed entry discards the whole group, not just itself. The number of components is left
// for color() to check.
std::optional<std::map<std::string, std::vector<double>, std::less<>>> readColors(const Json* group)
{
    if (!StrictJson::object(group)) return std::nullopt;
    std::map<std::string, std::vector<double>, std::less<>> result;
    for (const auto& [name, value] : group->items()) {
        if (!value.is_array()) return std::nullopt;
        std::vector<double> components;
        for (const auto& component : value) {
            auto number = StrictJson::number(&component);
            if (!number) return std::nullopt;
            components.push_back(*number);
        }
        result.emplace(name, std::move(components));
    }
    return result;
}

// As with colours, a single value that is no number drops the group, so its valid names fall back
// too.
std::optional<std::map<std::string, double, std::less<>>> readNumbers(const Json* group)
{
    if (!StrictJson::object(group)) return std::nullopt;
    std::map<std::string, double, std::less<>> result;
    for (const auto& [name, value] : group->items()) {
        auto number = StrictJson::number(&value);
        if (!number) return std::nullopt;
        result.emplace(name, *number);
    }
    return result;
}

// An unset group and an unknown name look the same to the caller. The map's transparent comparison
// finds a string_view without building a string.
double lookup(const std::optional<std::map<std::string, double, std::less<>>>& group, std::string_view name,
              double fallback)
{
    if (!group) return fallback;
    auto it = group->find(name);
    return it == group->end() ? fallback : it->second;
}

bool isFile(const std::filesystem::path& path)
{
    // With the error code, a path that cannot be examined counts as no file instead of throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

} // namespace

ReceiverDesignTokens ReceiverDesignTokens::parse(std::string_view bytes)
{
    ReceiverDesignTokens tokens;
    auto top = StrictJson::parseObject(bytes);
    if (!top) return tokens;
    tokens.colors = readColors(StrictJson::member(*top, "colors"));
    tokens.metrics = readNumbers(StrictJson::member(*top, "metrics"));
    tokens.motion = readNumbers(StrictJson::member(*top, "motion"));
    return tokens;
}

ReceiverDesignTokens ReceiverDesignTokens::load(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file) return {};
    std::string bytes;
    char chunk[8192];
    // The last, short read fails yet still delivers bytes, hence the gcount test: 10000 bytes
    // arrive as 8192 and then 1808.
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) {
        bytes.append(chunk, static_cast<std::size_t>(file.gcount()));
    }
    // A read error midway discards the partial text; reaching the end does not set bad().
    if (file.bad()) return {};
    return parse(bytes);
}

std::optional<std::filesystem::path> ReceiverDesignTokens::locate(const std::filesystem::path& bundle)
{
    // The bundle's own file takes precedence over the one in the app embedded under its helpers.
    auto own = bundle / "Contents" / "Resources" / fileName;
    if (isFile(own)) return own;
    auto embedded = bundle / "Contents/Helpers/Movra Desktop Receiver.app/Contents/Resources" / fileName;
    if (isFile(embedded)) return embedded;
    return std::nullopt;
}

std::optional<ReceiverDesignTokens::Rgb> ReceiverDesignTokens::color(std::string_view name) const
{
    if (!colors) return std::nullopt;
    auto it = colors->find(name);
    // A colour without exactly three components stays in the map but counts as absent.
    if (it == colors->end() || it->second.size() != 3) return std::nullopt;
    return Rgb{it->second[0], it->second[1], it->second[2]};
}

double ReceiverDesignTokens::metric(std::string_view name, double fallback) const
{
    return lookup(metrics, name, fallback);
}

double ReceiverDesignTokens::motionDuration(std::string_view name, double fallback) const
{
    return lookup(motion, name, fallback);
}
