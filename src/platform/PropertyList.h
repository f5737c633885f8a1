#pragma once

// XML property lists (Info.plist and the information dictionary of a signed
// executable), read with their value types kept: a string is never an integer,
// an integer never a Boolean, a real never an integer.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace PropertyList {

struct Value;
using Array = std::vector<Value>;
using Dictionary = std::map<std::string, Value, std::less<>>;
// An ISO 8601 text as written; kept apart from strings.
struct Date {
    std::string text;
    bool operator==(const Date&) const = default;
};
using Data = std::vector<std::uint8_t>;

struct Value {
    std::variant<std::string, std::int64_t, double, bool, Date, Data, Array, Dictionary> data;

    const std::string* text() const { return std::get_if<std::string>(&data); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&data); }
    const double* real() const { return std::get_if<double>(&data); }
    const bool* boolean() const { return std::get_if<bool>(&data); }
    const Date* date() const { return std::get_if<Date>(&data); }
    const Data* bytes() const { return std::get_if<Data>(&data); }
    const Array* array() const { return std::get_if<Array>(&data); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&data); }

    bool operator==(const Value&) const;
};

enum class Error {
    tooLarge,
    notXml,
    notPropertyList, // no <plist> root with exactly one value
    badValue,        // an unknown element, a malformed number, date or data, or nesting too deep
    badDictionary,   // a key without a value, a value without a key, or a key twice
};

inline constexpr std::size_t maxBytes = 4 * 1024 * 1024;
inline constexpr int maxDepth = 64;

std::expected<Value, Error> parse(std::string_view xml);
// The top level must be a dictionary (an Info.plist).
std::expected<Dictionary, Error> parseDictionary(std::string_view xml);

// Typed look-ups on a dictionary; absent when missing or of another type.
const Value* find(const Dictionary& dictionary, std::string_view key);
std::optional<std::string> text(const Dictionary& dictionary, std::string_view key);
std::optional<std::int64_t> integer(const Dictionary& dictionary, std::string_view key);
std::optional<bool> boolean(const Dictionary& dictionary, std::string_view key);

} // namespace PropertyList
