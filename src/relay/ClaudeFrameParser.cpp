#include "relay/ClaudeFrameParser.h"

#include "common/ByteScan.h"
#include "relay/ClaudeSessionFrames.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

namespace dom = simdjson::dom;
namespace Wire = ClaudeSessionWire;

// In the order the encoder writes them: sorted by their bytes.
constexpr std::array<std::string_view, 10> eventKeys{
    "automatic_response", "body",     "classification", "dispatch_id", "display",
    "display_text",       "event_id", "reply_allowed",  "request_id",  "type",
};
constexpr std::array<std::string_view, 12> displayOrder{
    "channel",           "from_inbox",      "from_inbox_display_name", "from_nickname",
    "recipient_inbox",   "recipient_profile", "recipient_setup",       "sender",
    "title",             "to_inbox",        "to_inbox_display_name",   "to_nickname",
};
static_assert(std::is_sorted(eventKeys.begin(), eventKeys.end()));
static_assert(std::is_sorted(displayOrder.begin(), displayOrder.end()));

template <std::size_t N>
consteval std::size_t position(const std::array<std::string_view, N>& names, std::string_view name)
{
    for (std::size_t index = 0; index < N; ++index) {
        if (names[index] == name) return index;
    }
    throw "not a known name";
}

// Lengths and first letters tell most names apart before any bytes are compared.
template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& names, std::string_view name)
{
    if (name.empty()) return -1;
    for (std::size_t index = 0; index < N; ++index) {
        const std::string_view candidate = names[index];
        if (candidate.size() == name.size() && candidate.front() == name.front()
            && std::memcmp(candidate.data(), name.data(), name.size()) == 0) {
            return static_cast<int>(index);
        }
    }
    return -1;
}

consteval std::size_t eventAt(std::string_view name) { return position(eventKeys, name); }
consteval unsigned eventBit(std::string_view name) { return 1U << eventAt(name); }
consteval unsigned displayBit(std::string_view name) { return 1U << position(displayOrder, name); }

constexpr unsigned requiredEventKeys = eventBit("type") | eventBit("request_id") | eventBit("event_id")
    | eventBit("dispatch_id") | eventBit("body") | eventBit("reply_allowed") | eventBit("automatic_response");

std::string_view textOf(const dom::element& element)
{
    std::string_view text;
    if (element.get_string().get(text) != simdjson::SUCCESS) return {};
    return text;
}

bool isBoolean(const dom::element& element) { return element.type() == dom::element_type::BOOL; }

// The display object's presence rules (ClaudeSessionFrames::display) on the set
// of its keys.
bool displayPresence(unsigned keys)
{
    constexpr unsigned sender = displayBit("sender"), channel = displayBit("channel"), title = displayBit("title");
    constexpr unsigned fromNickname = displayBit("from_nickname"), toNickname = displayBit("to_nickname");
    constexpr unsigned recipientInbox = displayBit("recipient_inbox");
    constexpr unsigned recipientNeeds = displayBit("recipient_profile") | displayBit("recipient_setup");
    constexpr unsigned fromInbox = displayBit("from_inbox"), toInbox = displayBit("to_inbox");
    constexpr unsigned fromInboxName = displayBit("from_inbox_display_name");
    constexpr unsigned toInboxName = displayBit("to_inbox_display_name");
    const auto has = [keys](unsigned bits) { return (keys & bits) != 0; };
    if (!has(sender) || has(fromNickname) != has(toNickname)) return false;
    if (!has(fromNickname) && !has(channel)) return false;
    if (has(title) && !has(fromNickname)) return false;
    if (has(recipientNeeds) && !has(recipientInbox)) return false;
    if ((has(fromInbox) && !has(fromNickname)) || (has(toInbox) && !has(toNickname))) return false;
    if ((has(fromInboxName) && !has(fromInbox)) || (has(toInboxName) && !has(toInbox))) return false;
    return true;
}

// The members present in `keys`, in the names' order (the encoder's sorted
// order), each value written by `value`.
template <std::size_t N, typename Value>
bool appendMembers(std::string& out, const std::array<std::string_view, N>& names, unsigned keys, Value&& value)
{
    out += '{';
    bool first = true;
    for (std::size_t index = 0; index < N; ++index) {
        if ((keys & (1U << index)) == 0) continue;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += names[index];
        out += "\":";
        if (!value(index)) return false;
    }
    out += '}';
    return true;
}

// A valid display object written as the encoder writes it; false when the
// object is not one the quick path can vouch for.
bool appendDisplay(std::string& out, const dom::element& element)
{
    dom::object object;
    if (element.get_object().get(object) != simdjson::SUCCESS) return false;
    std::array<std::string_view, displayOrder.size()> values{};
    unsigned keys = 0;
    for (const dom::key_value_pair field : object) {
        const int index = indexOf(displayOrder, field.key);
        // A repeated key is left to the strict reader, whose last value wins.
        if (index < 0 || (keys & (1U << index)) != 0) return false;
        const std::string_view text = textOf(field.value);
        if (!field.value.is_string() || !ClaudeSessionFrames::displayText(text)) return false;
        keys |= 1U << index;
        values[static_cast<std::size_t>(index)] = text;
    }
    if (!displayPresence(keys)) return false;
    if ((keys & displayBit("recipient_setup")) != 0 && values[position(displayOrder, "recipient_setup")] != "display_name") {
        return false;
    }
    return appendMembers(out, displayOrder, keys, [&](std::size_t index) { return Wire::appendString(out, values[index]); });
}

} // namespace

struct ClaudeFrameParser::Quick {
    dom::parser parser;
    std::vector<char> padded;
};

ClaudeFrameParser::ClaudeFrameParser() : quick_(std::make_unique<Quick>())
{
    // An event without a classification is two levels deep; deeper lines are
    // the full path's.
    [[maybe_unused]] const auto allocated = quick_->parser.allocate(dom::MINIMAL_DOCUMENT_CAPACITY, 4);
}

ClaudeFrameParser::~ClaudeFrameParser() = default;

ClaudeSessionWire::Result<ClaudeSessionWire::Json> ClaudeFrameParser::object(std::string_view bytes, std::size_t max)
{
    if (bytes.empty() || bytes.size() > max) return std::unexpected(ClaudeNativeError(ClaudeNativeFailure::protocolFailure));
    return ClaudeSessionWire::object(reader_.read(bytes));
}

ClaudeSessionWire::Result<ClaudeFrameParser::Frame> ClaudeFrameParser::frame(std::string_view bytes, std::size_t max,
                                                                            const ClaudeSessionMetadata& metadata)
{
    if (!bytes.empty() && bytes.size() <= max && quickEvent(bytes, max)) {
        return Frame{.type = "event", .id = id_, .object = nullptr, .line = line_};
    }
    auto parsed = object(bytes, max);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    object_ = std::move(*parsed);
    auto type = ClaudeSessionFrames::validate(object_, metadata);
    if (!type) return std::unexpected(ClaudeNativeError(type.error()));
    type_ = std::move(*type);
    // validate has found "request_id" to be a text.
    id_ = object_.find("request_id")->get_ref<const std::string&>();
    return Frame{.type = type_, .id = id_, .object = &object_, .line = {}};
}

// Takes only what the strict reader reads as the same object and the full
// check accepts: no control byte (the quick parser would let one through in a
// text), no repeated key, no number, only texts and Booleans two levels deep.
// Anything else, valid or not, is left to the full path.
bool ClaudeFrameParser::quickEvent(std::string_view bytes, std::size_t max)
{
    const auto scanned = ByteScan::scan(bytes);
    if (scanned.control) return false;
    // With no backslash and nothing beyond ASCII, no text holds an escape, a
    // quote, a control or a byte to check as UTF-8: each is written back as
    // its bytes stand, and its length in UTF-16 units is its length in bytes.
    const bool plain = !scanned.nonAscii && std::memchr(bytes.data(), '\\', bytes.size()) == nullptr;
    const auto append = [plain](std::string& out, std::string_view text) {
        if (!plain) return Wire::appendString(out, text);
        out += '"';
        out += text;
        out += '"';
        return true;
    };
    auto& padded = quick_->padded;
    if (padded.size() < bytes.size() + simdjson::SIMDJSON_PADDING) padded.resize(bytes.size() + simdjson::SIMDJSON_PADDING);
    std::memcpy(padded.data(), bytes.data(), bytes.size());
    dom::element document;
    dom::object object;
    if (quick_->parser.parse(padded.data(), bytes.size(), false).get(document) != simdjson::SUCCESS
        || document.get_object().get(object) != simdjson::SUCCESS) {
        return false;
    }
    std::array<dom::element, eventKeys.size()> values{};
    unsigned keys = 0;
    for (const dom::key_value_pair field : object) {
        const int index = indexOf(eventKeys, field.key);
        if (index < 0 || (keys & (1U << index)) != 0) return false;
        keys |= 1U << index;
        values[static_cast<std::size_t>(index)] = field.value;
    }
    if ((keys & requiredEventKeys) != requiredEventKeys || (keys & eventBit("classification")) != 0) return false;
    const auto textWithin = [&](std::size_t at, std::size_t limit) {
        if (!values[at].is_string()) return false;
        const std::string_view text = textOf(values[at]);
        return plain ? !text.empty() && text.size() <= limit : Wire::text(text, limit);
    };
    if (!values[eventAt("type")].is_string() || textOf(values[eventAt("type")]) != "event") return false;
    if (!values[eventAt("request_id")].is_string() || !Wire::lowerHex(textOf(values[eventAt("request_id")]), 48)) return false;
    if (!textWithin(eventAt("event_id"), 256) || !textWithin(eventAt("dispatch_id"), 256) || !textWithin(eventAt("body"), 16384)) return false;
    if ((keys & eventBit("display_text")) != 0 && !textWithin(eventAt("display_text"), 20480)) return false;
    if (!isBoolean(values[eventAt("reply_allowed")]) || !isBoolean(values[eventAt("automatic_response")])) return false;

    line_.clear();
    const bool written = appendMembers(line_, eventKeys, keys, [&](std::size_t index) {
        const dom::element& element = values[index];
        if (eventKeys[index] == "display") return appendDisplay(line_, element);
        if (!isBoolean(element)) return append(line_, textOf(element));
        line_ += element.get_bool().value_unsafe() ? "true" : "false";
        return true;
    });
    if (!written) return false;
    line_ += '\n';
    if (line_.size() > max) return false;
    id_.assign(textOf(values[eventAt("request_id")]));
    return true;
}
