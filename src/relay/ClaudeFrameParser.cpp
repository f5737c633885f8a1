#include "relay/ClaudeFrameParser.h"

#include "common/TextRules.h"
#include "relay/ClaudeByteScan.h"

#include <simdjson.h>

#include <string>

namespace {

using Json = ClaudeSessionWire::Json;
namespace dom = simdjson::dom;

// Builds the object as the library's own parser would: a repeated key keeps
// its last value. False for a number, which only the library reads exactly as
// before (its integer kinds, its floating-point range and "-0").
bool build(const dom::element& element, Json& into)
{
    switch (element.type()) {
    case dom::element_type::OBJECT: {
        dom::object object;
        if (element.get_object().get(object) != simdjson::SUCCESS) return false;
        into = Json::object();
        for (const dom::key_value_pair field : object) {
            if (!build(field.value, into[std::string(field.key)])) return false;
        }
        return true;
    }
    case dom::element_type::ARRAY: {
        dom::array array;
        if (element.get_array().get(array) != simdjson::SUCCESS) return false;
        into = Json::array();
        for (const dom::element item : array) {
            Json value;
            if (!build(item, value)) return false;
            into.push_back(std::move(value));
        }
        return true;
    }
    case dom::element_type::STRING: {
        std::string_view text;
        if (element.get_string().get(text) != simdjson::SUCCESS) return false;
        into = std::string(text);
        return true;
    }
    case dom::element_type::BOOL: {
        bool value = false;
        if (element.get_bool().get(value) != simdjson::SUCCESS) return false;
        into = value;
        return true;
    }
    case dom::element_type::NULL_VALUE:
        into = nullptr;
        return true;
    default:
        return false;
    }
}

} // namespace

struct ClaudeFrameParser::State {
    dom::parser parser;
};

ClaudeFrameParser::ClaudeFrameParser() : state_(std::make_unique<State>()) {}
ClaudeFrameParser::~ClaudeFrameParser() = default;

ClaudeSessionWire::Result<Json> ClaudeFrameParser::object(std::string_view bytes, std::size_t max)
{
    if (!bytes.empty() && bytes.size() <= max) {
        // Bytes below 0x20 (white space other than a space, or a control
        // character the library would refuse with its own words) and
        // ill-formed UTF-8 take the library's path.
        const auto found = ClaudeByteScan::scan(bytes);
        if (!found.control && (!found.nonAscii || TextRules::validUtf8(bytes))) {
            dom::element document;
            Json root;
            if (state_->parser.parse(bytes.data(), bytes.size(), true).get(document) == simdjson::SUCCESS
                && document.is_object() && build(document, root)) {
                return root;
            }
        }
    }
    return ClaudeSessionWire::object(bytes, max);
}
