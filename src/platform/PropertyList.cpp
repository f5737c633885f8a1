/*
 * Turns XML text into a tree of typed values and offers typed look-ups on the result. parse checks
 * the size, the XML and the plist wrapper, then hands the single value element to readValue, which
 * calls itself for containers and uses the small parsers above it for numbers, dates and data. The
 * first error ends the whole read and travels up unchanged, so a caller gets a complete tree or an
 * Error, not a partial tree. The values hold copies of the text, so they outlive the pugixml
 * document.
 */
#include "platform/PropertyList.h"

#include <openssl/evp.h>
#include <pugixml.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <regex>

namespace PropertyList {

bool Value::operator==(const Value& other) const
{
    return data == other.data;
}

namespace {

// Joins text and CDATA pieces in document order. The flag is set afresh on each call, and the text
// counts only when it comes back true: a nested element is left out of the text, not reported in
// it.
std::string contentOf(const pugi::xml_node& node, bool& onlyText)
{
    std::string text;
    onlyText = true;
    for (const auto child : node.children()) {
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
            text += child.value();
        } else {
            onlyText = false;
        }
    }
    return text;
}

std::optional<std::int64_t> parseInteger(std::string_view text)
{
    // from_chars accepts a minus but no plus, so one plus is dropped first: "+12" gives 12, while
    // "++12" stays malformed.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::int64_t value = 0;
    if (text.empty() || text.front() == '+') return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "12 " and "0x10" stop early and fail, and
    // 9223372036854775808 fails as out of range.
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseReal(std::string_view text)
{
    double value = 0;
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also reads "inf" and "nan", hence the check for a finite value.
    if (error != std::errc{} || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Decodes base64 after dropping the white space that line wrapping puts into it. Empty content is
// valid and gives zero bytes, not an absent result.
std::optional<Data> parseData(std::string_view text)
{
    std::string compact;
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        compact.push_back(c);
    }
    if (compact.size() % 4 != 0) return std::nullopt;
    for (std::size_t i = 0; i < compact.size(); ++i) {
        const char c = compact[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
        // Padding may stand only in the last two places, and a "=" in the last but one needs
        // another after it: "TQ==" passes, "TQ=A" does not.
        const bool padding = c == '=' && i + 2 >= compact.size() && (i + 1 == compact.size() || compact[i + 1] == '=');
        if (!alphabet && !padding) return std::nullopt;
    }
    Data bytes(compact.size() / 4 * 3);
    if (compact.empty()) return bytes;
    const int written = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(compact.data()),
                                        static_cast<int>(compact.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts three bytes for each four characters, padding included. "TQ=="
    // reports 3, and taking off 2 leaves the one real byte, "M".
    std::size_t size = static_cast<std::size_t>(written);
    if (compact.ends_with("==")) size -= 2;
    else if (compact.ends_with('=')) size -= 1;
    bytes.resize(size);
    return bytes;
}

// Checks the layout of digits and separators, not calendar ranges; the text is kept as written and
// never converted.
bool validDate(const std::string& text)
{
    static const std::regex pattern(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)");
    return std::regex_match(text, pattern);
}

std::expected<Value, Error> readValue(const pugi::xml_node& node, int depth)
{
    // Bounds the recursion, and with it the stack that hostile nesting could use. The outermost
    // value has depth 1, so depth 64 is still read and 65 fails.
    if (depth > maxDepth) return std::unexpected(Error::badValue);
    const std::string_view name = node.name();
    bool onlyText = true;
    if (name == "dict") {
        Dictionary dictionary;
        // The key waiting for its value. Being optional, it tells an empty key name from no key at
        // all.
        std::optional<std::string> key;
        for (const auto child : node.children()) {
            if (child.type() != pugi::node_element) {
                // Only white space may sit between entries.
                if (child.type() == pugi::node_pcdata && std::string_view(child.value()).find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
                return std::unexpected(Error::badDictionary);
            }
            if (std::string_view(child.name()) == "key") {
                if (key) return std::unexpected(Error::badDictionary);
                key = contentOf(child, onlyText);
                if (!onlyText) return std::unexpected(Error::badDictionary);
                continue;
            }
            if (!key) return std::unexpected(Error::badDictionary);
            auto value = readValue(child, depth + 1);
            if (!value) return std::unexpected(value.error());
            // emplace leaves the first entry in place when the key exists, so a repeated key is an
            // error instead of a silent choice between two values.
            if (!dictionary.emplace(std::move(*key), std::move(*value)).second) return std::unexpected(Error::badDictionary);
            // A moved-from optional still holds a value; without the reset the next key would look
            // like a second key in a row.
            key.reset();
        }
        if (key) return std::unexpected(Error::badDictionary);
        return Value{std::move(dictionary)};
    }
    if (name == "array") {
        Array array;
        for (const auto child : node.children()) {
            if (child.type() != pugi::node_element) {
                if (child.type() == pugi::node_pcdata && std::string_view(child.value()).find_first_not_of(" \t\r\n") == std::string_view::npos) continue;
                return std::unexpected(Error::badValue);
            }
            auto value = readValue(child, depth + 1);
            if (!value) return std::unexpected(value.error());
            array.push_back(std::move(*value));
        }
        return Value{std::move(array)};
    }
    if (name == "true" || name == "false") {
        // Even white space between the tags is a child here, because the parse flags keep it when
        // it is the only content.
        if (node.first_child()) return std::unexpected(Error::badValue);
        return Value{name == "true"};
    }
    const std::string content = contentOf(node, onlyText);
    if (!onlyText) return std::unexpected(Error::badValue);
    if (name == "string") return Value{content};
    if (name == "integer") {
        const auto value = parseInteger(content);
        if (!value) return std::unexpected(Error::badValue);
        return Value{*value};
    }
    if (name == "real") {
        const auto value = parseReal(content);
        if (!value) return std::unexpected(Error::badValue);
        return Value{*value};
    }
    if (name == "date") {
        if (!validDate(content)) return std::unexpected(Error::badValue);
        return Value{Date{content}};
    }
    if (name == "data") {
        auto bytes = parseData(content);
        if (!bytes) return std::unexpected(Error::badValue);
        return Value{std::move(*bytes)};
    }
    // Unknown element names end here, including a key that stands outside a dictionary.
    return std::unexpected(Error::badValue);
}

} // namespace

std::expected<Value, Error> parse(std::string_view xml)
{
    if (xml.size() > maxBytes) return std::unexpected(Error::tooLarge);
    pugi::xml_document document;
    // No DOCTYPE processing: pugixml never resolves external entities, and the
    // declared DTD is skipped.
    const unsigned flags = pugi::parse_cdata | pugi::parse_escapes | pugi::parse_eol | pugi::parse_ws_pcdata_single;
    // The single-white-space flag keeps a string made of one blank from being read as empty, which
    // is why the container loops must skip blank text. The encoding is fixed to UTF-8 instead of
    // being detected.
    const auto result = document.load_buffer(xml.data(), xml.size(), flags, pugi::encoding_utf8);
    if (!result) return std::unexpected(Error::notXml);
    pugi::xml_node root;
    for (const auto child : document.children()) {
        if (child.type() != pugi::node_element) continue;
        if (root) return std::unexpected(Error::notPropertyList);
        root = child;
    }
    if (!root || std::string_view(root.name()) != "plist") return std::unexpected(Error::notPropertyList);
    pugi::xml_node value;
    for (const auto child : root.children()) {
        if (child.type() == pugi::node_element) {
            if (value) return std::unexpected(Error::notPropertyList);
            value = child;
        } else if (child.type() == pugi::node_pcdata && std::string_view(child.value()).find_first_not_of(" \t\r\n") == std::string_view::npos) {
            continue;
        } else {
            return std::unexpected(Error::notPropertyList);
        }
    }
    if (!value) return std::unexpected(Error::notPropertyList);
    return readValue(value, 1);
}

// The pointer reaches into the local value, so the dictionary is moved out before that value goes
// away. A valid list with another top-level type gives notPropertyList.
std::expected<Dictionary, Error> parseDictionary(std::string_view xml)
{
    auto value = parse(xml);
    if (!value) return std::unexpected(value.error());
    auto* dictionary = std::get_if<Dictionary>(&value->data);
    if (!dictionary) return std::unexpected(Error::notPropertyList);
    return std::move(*dictionary);
}

// The map's transparent comparison looks the key up without building a string. The pointer belongs
// to the dictionary and is valid only while that entry exists.
const Value* find(const Dictionary& dictionary, std::string_view key)
{
    const auto found = dictionary.find(key);
    return found == dictionary.end() ? nullptr : &found->second;
}

std::optional<std::string> text(const Dictionary& dictionary, std::string_view key)
{
    const Value* value = find(dictionary, key);
    if (!value || !value->text()) return std::nullopt;
    return *value->text();
}

// No conversion takes place: a real 1.0 or a string "1" under the key is reported as absent.
std::optional<std::int64_t> integer(const Dictionary& dictionary, std::string_view key)
{
    const Value* value = find(dictionary, key);
    if (!value || !value->integer()) return std::nullopt;
    return *value->integer();
}

std::optional<bool> boolean(const Dictionary& dictionary, std::string_view key)
{
    const Value* value = find(dictionary, key);
    if (!value || !value->boolean()) return std::nullopt;
    return *value->boolean();
}

} // namespace PropertyList
