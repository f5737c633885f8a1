/*
 * Reads two small files of a bundle into typed values: the property list's top-level entries and
 * the service description. Both go through readSmallFile(), which bounds the memory used, and a
 * file that is missing, too large or unparsable gives an absent result. text() and boolean() then
 * look up entries without converting between types.
 */
#include "receiver/core/ReceiverBundleInfo.h"

#include "common/StrictJson.h"

#include <pugixml.hpp>

#include <charconv>
#include <fstream>

namespace ReceiverBundleInfo {

namespace {

constexpr std::size_t maxServiceDescription = 65536;

std::string trimmed(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::optional<std::string> readSmallFile(const std::string& path, std::size_t maxBytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    // Asks for one byte more than allowed: a file exactly at the limit yields maxBytes and passes,
    // while a longer one yields maxBytes + 1 and is refused.
    bytes.resize(maxBytes + 1);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A shorter file sets the stream's fail state, so the byte count is what tells how much was
    // read.
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got > maxBytes) return std::nullopt;
    bytes.resize(got);
    return bytes;
}

} // namespace

std::optional<Info> read(std::string_view bundle)
{
    const auto bytes = readSmallFile(trimmed(bundle) + "/Contents/Info.plist", 1 << 20);
    if (!bytes) return std::nullopt;
    pugi::xml_document document;
    // Default parse options keep DOCTYPE out of the tree and never load
    // external entities.
    if (!document.load_buffer(bytes->data(), bytes->size())) return std::nullopt;
    // pugixml returns a null node for a missing child and accepts further calls on it, so one
    // check covers both levels.
    const pugi::xml_node dict = document.child("plist").child("dict");
    if (!dict) return std::nullopt;
    Info info;
    // Visits only direct children of the dictionary, so keys inside nested dictionaries are not
    // mixed in. If a key occurs twice, the later supported value wins.
    for (pugi::xml_node key = dict.child("key"); key; key = key.next_sibling("key")) {
        const pugi::xml_node value = key.next_sibling();
        if (!value) break;
        const std::string_view type = value.name();
        const std::string name = key.text().get();
        if (type == "string") {
            info.insert_or_assign(name, std::string(value.text().get()));
        } else if (type == "true" || type == "false") {
            info.insert_or_assign(name, type == "true");
        } else if (type == "integer") {
            const std::string_view digits = value.text().get();
            std::int64_t number = 0;
            const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
            // The whole text must be a number that fits 64 bits: "12" is stored, while "12a", "
            // 12" and an overflowing value are left out.
            if (error == std::errc() && end == digits.data() + digits.size()) info.insert_or_assign(name, number);
        }
    }
    return info;
}

std::optional<std::string> text(const Info& info, std::string_view key)
{
    const auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    // A value of another type counts as absent: a Boolean true is not returned as the text "true".
    if (const auto* value = std::get_if<std::string>(&found->second)) return *value;
    return std::nullopt;
}

std::optional<bool> boolean(const Info& info, std::string_view key)
{
    const auto found = info.find(key);
    if (found == info.end()) return std::nullopt;
    if (const auto* value = std::get_if<bool>(&found->second)) return *value;
    return std::nullopt;
}

std::optional<nlohmann::json> serviceDescription(std::string_view resources)
{
    const auto bytes = readSmallFile(trimmed(resources) + "/receiver/service.json", maxServiceDescription);
    if (!bytes) return std::nullopt;
    return StrictJson::parseObject(*bytes);
}

} // namespace ReceiverBundleInfo
