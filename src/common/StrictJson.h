#pragma once

// Strict reading of JSON that comes from other processes: a value counts only
// with its exact JSON type and within its bounds; anything else reads as absent
// and the caller decides. Nothing here throws.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace StrictJson {

using Json = nlohmann::json;

// Largest integer a double holds exactly (2^53 - 1).
inline constexpr std::int64_t maxSafeInteger = 9007199254740991;

// The deepest nesting of arrays and objects any reader accepts, the top level
// counting as 1. No message of the system comes near it; it keeps every walk
// over a parsed value (writers, copies, comparisons) far from the stack's end.
inline constexpr std::size_t maxDepth = 64;

struct ParseError {
    enum class Kind { invalidUtf8, tooDeep, syntax };
    Kind kind = Kind::syntax;
    std::string message; // the parser's own words for a syntax error, else empty

    bool operator==(const ParseError&) const = default;
};
using Parsed = std::expected<Json, ParseError>;

// The one reading of outside JSON text, without exceptions: any top-level
// value, refused for ill-formed UTF-8, for nesting deeper than maxDepth (found
// while parsing, before anything walks the value) or for anything the grammar
// refuses, trailing bytes included.
Parsed read(std::string_view bytes);

// read() as an optional: absent for any failure.
std::optional<Json> parse(std::string_view bytes);
// Like parse, but also absent when the top level is not an object.
std::optional<Json> parseObject(std::string_view bytes);

// The member `key` of `object`, or null when `object` is not an object or lacks it.
const Json* member(const Json& object, std::string_view key);
const Json* member(const Json* object, std::string_view key);

// True only for a JSON Boolean literal; numbers are never Booleans.
std::optional<bool> boolean(const Json* value);

// An integer written as an integer literal ("3", never "3.0" or "1e3") within
// [-(2^53-1), 2^53-1].
std::optional<std::int64_t> exactInteger(const Json* value);
// Any finite JSON number (not a Boolean) with an integral value within
// [-(2^53-1), 2^53-1]: 3, 3.0 and 1e3 all count. Negative zero reads as 0.
std::optional<std::int64_t> integral(const Json* value);
// Any finite JSON number, not a Boolean.
std::optional<double> number(const Json* value);
// The largest integer not above `value`, when that lies within
// [-(2^53-1), 2^53-1]; outside it (or not finite) a cast would be undefined
// or lose the value, so there is none.
std::optional<std::int64_t> floored(double value);

// Range-checked forms of the two integer rules.
std::optional<std::int64_t> exactInteger(const Json* value, std::int64_t min, std::int64_t max);
std::optional<std::int64_t> integral(const Json* value, std::int64_t min, std::int64_t max);

struct TextRule {
    std::size_t maxUtf16 = 256;    // inclusive bound on UTF-16 code units
    bool requireTrimmed = true;    // no leading or trailing white space
    bool allowEmpty = false;
};
// A JSON text that is valid UTF-8, has no NUL, and obeys `rule`.
std::optional<std::string> text(const Json* value, TextRule rule = {});
std::optional<std::string> text(const Json* value, std::size_t maxUtf16);

// Any JSON string, as it is (empty, untrimmed, with NUL); absent for any other value.
std::optional<std::string> anyString(const Json* value);

// A JSON array of at most `maxCount` elements (not checked element by element).
const Json::array_t* list(const Json* value, std::size_t maxCount);
// A JSON object.
const Json* object(const Json* value);

// True when the object's key set is exactly `keys`.
bool exactKeys(const Json& object, std::initializer_list<std::string_view> keys);
// True when every key of the object is among `keys`.
bool keysWithin(const Json& object, std::initializer_list<std::string_view> keys);

} // namespace StrictJson
