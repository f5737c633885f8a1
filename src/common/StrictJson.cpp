/*
 * Parses bytes into a Json tree, then takes checked values out of it. read tests the bytes, runs
 * the parser through BoundedDocument and says why a text was refused; parse and parseObject reduce
 * that to an empty optional. Readers such as text and integral accept a null pointer, so what
 * member returns can go straight in. Pointers from member, list and object point into the caller's
 * document and must not outlive it.
 */
#include "common/StrictJson.h"

#include "common/TextRules.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace StrictJson {

namespace {

// Builds the document like the library's own parser, but stops at the first
// array or object past maxDepth, and keeps the parse error's text.
class BoundedDocument final : public nlohmann::detail::json_sax_dom_parser<Json> {
public:
    explicit BoundedDocument(Json& document) : json_sax_dom_parser(document, false) {}

    // sax_parse is a template on the handler's type, so these methods replace the base's
    // non-virtual ones only when it is given a BoundedDocument pointer.
    bool start_object(std::size_t elements) { return enter() && json_sax_dom_parser::start_object(elements); }
    bool start_array(std::size_t elements) { return enter() && json_sax_dom_parser::start_array(elements); }
    bool end_object()
    {
        // Closing gives the level back, so nesting is counted, not containers: "[[],[]]" reaches
        // 2, not 3.
        --depth_;
        return json_sax_dom_parser::end_object();
    }
    bool end_array()
    {
        --depth_;
        return json_sax_dom_parser::end_array();
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error)
    {
        message = error.what();
        return false;
    }

    bool tooDeep = false;
    std::string message;

private:
    bool enter()
    {
        // Returning false ends the parse without a parse_error call, so tooDeep stays true and
        // read can tell this from bad syntax. A container at exactly maxDepth still passes.
        tooDeep = ++depth_ > maxDepth;
        return !tooDeep;
    }

    std::size_t depth_ = 0;
};

bool safe(std::int64_t value) { return value >= -maxSafeInteger && value <= maxSafeInteger; }

} // namespace

Parsed read(std::string_view bytes)
{
    if (!TextRules::validUtf8(bytes)) return std::unexpected(ParseError{ParseError::Kind::invalidUtf8, {}});
    // The parser takes a NUL byte for the end of the input, so "{}" followed by a
    // NUL and anything at all would pass; a raw NUL is never part of JSON text.
    if (bytes.find('\0') != std::string_view::npos) {
        return std::unexpected(ParseError{ParseError::Kind::syntax, "syntax error: a NUL byte is not JSON text"});
    }
    Json root;
    BoundedDocument document(root);
    if (!Json::sax_parse(bytes.begin(), bytes.end(), &document)) {
        if (document.tooDeep) return std::unexpected(ParseError{ParseError::Kind::tooDeep, {}});
        return std::unexpected(ParseError{ParseError::Kind::syntax, std::move(document.message)});
    }
    return root;
}

std::optional<Json> parse(std::string_view bytes)
{
    auto value = read(bytes);
    if (!value) return std::nullopt;
    return std::move(*value);
}

std::optional<Json> parseObject(std::string_view bytes)
{
    auto value = parse(bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return value;
}

// A key whose value is null gives a pointer to that null value, not nullptr.
const Json* member(const Json& object, std::string_view key)
{
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const Json* member(const Json* object, std::string_view key)
{
    return object ? member(*object, key) : nullptr;
}

std::optional<bool> boolean(const Json* value)
{
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::int64_t> exactInteger(const Json* value)
{
    if (!value) return std::nullopt;
    // Must come first: is_number_integer is also true for unsigned values, and
    // 18446744073709551615 read as int64 would become -1 and pass the range check.
    if (value->is_number_unsigned()) {
        auto v = value->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(maxSafeInteger)) return std::nullopt;
        return static_cast<std::int64_t>(v);
    }
    if (value->is_number_integer()) {
        auto v = value->get<std::int64_t>();
        if (!safe(v)) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

// Unlike exactInteger, takes a float without a fraction: 3.0 gives 3, 2.5 gives nothing.
std::optional<std::int64_t> integral(const Json* value)
{
    if (!value) return std::nullopt;
    if (value->is_number_integer()) return exactInteger(value);
    if (!value->is_number_float()) return std::nullopt;
    double v = value->get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) return std::nullopt;
    // Checked before the cast, since converting a double outside the int64 range is undefined.
    if (v < -static_cast<double>(maxSafeInteger) || v > static_cast<double>(maxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(v) + 0; // -0.0 converts to 0
}

// Rounds toward minus infinity: 2.9 gives 2 and -0.5 gives -1.
std::optional<std::int64_t> floored(double value)
{
    if (!std::isfinite(value)) return std::nullopt;
    const double whole = std::floor(value);
    if (whole < -static_cast<double>(maxSafeInteger) || whole > static_cast<double>(maxSafeInteger)) return std::nullopt;
    return static_cast<std::int64_t>(whole) + 0; // -0.0 converts to 0
}

// Integers are accepted too; one a double cannot hold exactly comes back rounded.
std::optional<double> number(const Json* value)
{
    if (!value || !value->is_number()) return std::nullopt;
    double v = value->get<double>();
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// Both bounds are inclusive and can only narrow the range already applied by the one-argument
// form.
std::optional<std::int64_t> exactInteger(const Json* value, std::int64_t min, std::int64_t max)
{
    auto v = exactInteger(value);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<std::int64_t> integral(const Json* value, std::int64_t min, std::int64_t max)
{
    auto v = integral(value);
    if (!v || *v < min || *v > max) return std::nullopt;
    return v;
}

std::optional<std::string> text(const Json* value, TextRule rule)
{
    if (!value || !value->is_string()) return std::nullopt;
    const auto& s = value->get_ref<const std::string&>();
    if (s.empty() && !rule.allowEmpty) return std::nullopt;
    if (TextRules::hasNul(s)) return std::nullopt;
    // Counted in UTF-16 units, so an emoji outside the basic plane takes 2.
    auto length = TextRules::utf16Length(s);
    if (!length || *length > rule.maxUtf16) return std::nullopt;
    if (rule.requireTrimmed && !TextRules::isTrimmed(s)) return std::nullopt;
    return s;
}

std::optional<std::string> text(const Json* value, std::size_t maxUtf16)
{
    return text(value, TextRule{.maxUtf16 = maxUtf16});
}

// Applies no length limit and no NUL check, unlike text.
std::optional<std::string> anyString(const Json* value)
{
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// An array over maxCount is refused whole, never cut short.
const Json::array_t* list(const Json* value, std::size_t maxCount)
{
    if (!value || !value->is_array()) return nullptr;
    const auto& array = value->get_ref<const Json::array_t&>();
    return array.size() <= maxCount ? &array : nullptr;
}

const Json* object(const Json* value)
{
    return value && value->is_object() ? value : nullptr;
}

bool exactKeys(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object()) return false;
    std::set<std::string_view> wanted(keys.begin(), keys.end());
    // Equal sizes with every wanted key present leave no room for an extra one: keys a and c
    // against a and b pass here but fail below. The set has already dropped repeated names, which
    // would upset the count.
    if (wanted.size() != object.size()) return false;
    return std::all_of(wanted.begin(), wanted.end(),
                       [&](std::string_view key) { return object.contains(key); });
}

// Missing keys are allowed, so an empty object passes.
bool keysWithin(const Json& object, std::initializer_list<std::string_view> keys)
{
    if (!object.is_object()) return false;
    for (const auto& item : object.items()) {
        if (std::find(keys.begin(), keys.end(), std::string_view(item.key())) == keys.end()) return false;
    }
    return true;
}

} // namespace StrictJson
