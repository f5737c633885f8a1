#include "relay/session/ClaudeFrameParser.h"

#include "common/ByteScan.h"
#include "relay/wire/ClaudeSessionFrames.h"

#include <simdjson.h>

#include <algorithm>
#include <array>
#include <bit>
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

// The names of a table by their length, at most two of a length: a name read
// is compared with one or two of them.
constexpr std::size_t longestName = 24;
template <std::size_t N>
consteval std::array<std::array<std::int8_t, 2>, longestName + 1> byLength(const std::array<std::string_view, N>& names)
{
    std::array<std::array<std::int8_t, 2>, longestName + 1> table{};
    for (auto& both : table) both = {-1, -1};
    for (std::size_t index = 0; index < N; ++index) {
        auto& both = table.at(names[index].size());
        if (both[1] >= 0) throw "three names of one length";
        both[both[0] >= 0 ? 1 : 0] = static_cast<std::int8_t>(index);
    }
    return table;
}

// Two texts of one length of at most 24 bytes, compared a word at a time
// (words that may overlap) rather than by a call.
bool sameShort(const char* a, const char* b, std::size_t size)
{
    const auto eight = [](const char* at) {
        std::uint64_t word = 0;
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    const auto four = [](const char* at) {
        std::uint32_t word = 0;
        std::memcpy(&word, at, sizeof word);
        return word;
    };
    if (size >= 8) {
        if (eight(a) != eight(b) || eight(a + size - 8) != eight(b + size - 8)) return false;
        return size <= 16 || eight(a + 8) == eight(b + 8);
    }
    if (size >= 4) return four(a) == four(b) && four(a + size - 4) == four(b + size - 4);
    return std::memcmp(a, b, size) == 0;
}

template <std::size_t N>
int indexOf(const std::array<std::string_view, N>& names, const std::array<std::array<std::int8_t, 2>, longestName + 1>& table,
            std::string_view name)
{
    if (name.empty() || name.size() > longestName) return -1;
    for (const std::int8_t index : table[name.size()]) {
        if (index < 0) break;
        if (sameShort(names[static_cast<std::size_t>(index)].data(), name.data(), name.size())) return index;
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

// Each name as a member starts: a comma, the quoted name and the colon, so
// that a member's start is one append.
template <std::size_t N>
std::array<std::string, N> memberStarts(const std::array<std::string_view, N>& names)
{
    std::array<std::string, N> starts;
    for (std::size_t index = 0; index < N; ++index) starts[index] = ",\"" + std::string(names[index]) + "\":";
    return starts;
}
const std::array<std::string, eventKeys.size()> eventStarts = memberStarts(eventKeys);
const std::array<std::string, displayOrder.size()> displayStarts = memberStarts(displayOrder);

// The members present in `keys`, in the names' order (the encoder's sorted
// order), each value written by `value`.
template <std::size_t N, typename Value>
bool appendMembers(std::string& out, const std::array<std::string, N>& starts, unsigned keys, Value&& value)
{
    out += '{';
    bool first = true;
    for (std::size_t index = 0; index < N; ++index) {
        if ((keys & (1U << index)) == 0) continue;
        out.append(std::string_view(starts[index]).substr(first ? 1 : 0));
        first = false;
        if (!value(index)) return false;
    }
    out += '}';
    return true;
}

// An event's members as either reader found them: texts as they read (the
// plain reader's are the bytes between the quotes), Booleans, and the display
// object's texts by name.
// Only the members named in `keys` and `displayKeys` belong to the frame:
// the parser keeps one set and clears only the names between frames, since
// clearing the arrays took longer than reading a frame's members.
struct EventMembers {
    enum class Kind : std::uint8_t { text, boolean, display };
    struct Member {
        Kind kind = Kind::text;
        std::string_view text;
        bool flag = false;
    };
    std::array<Member, eventKeys.size()> values{};
    unsigned keys = 0;
    std::array<std::string_view, displayOrder.size()> display{};
    unsigned displayKeys = 0;

    void clear()
    {
        keys = 0;
        displayKeys = 0;
    }

    // A text until the reader says otherwise; null for a name outside the
    // event's keys or met before: a repeated key is left to the strict
    // reader, whose last value wins.
    Member* take(std::string_view name)
    {
        static constexpr auto table = byLength(eventKeys);
        const int index = indexOf(eventKeys, table, name);
        if (index < 0 || (keys & (1U << index)) != 0) return nullptr;
        keys |= 1U << index;
        Member& member = values[static_cast<std::size_t>(index)];
        member = Member{Kind::text, {}, false};
        return &member;
    }
    bool takeDisplay(std::string_view name, std::string_view text)
    {
        static constexpr auto table = byLength(displayOrder);
        const int index = indexOf(displayOrder, table, name);
        if (index < 0 || (displayKeys & (1U << index)) != 0) return false;
        displayKeys |= 1U << index;
        display[static_cast<std::size_t>(index)] = text;
        return true;
    }
};

// The library's reading, for lines that hold an escape or bytes beyond ASCII.
bool readParsed(const dom::element& document, EventMembers& members)
{
    dom::object object;
    if (document.get_object().get(object) != simdjson::SUCCESS) return false;
    for (const dom::key_value_pair field : object) {
        EventMembers::Member* member = members.take(field.key);
        if (!member) return false;
        if (field.value.is_string()) {
            member->text = textOf(field.value);
        } else if (isBoolean(field.value)) {
            member->kind = EventMembers::Kind::boolean;
            member->flag = field.value.get_bool().value_unsafe();
        } else {
            dom::object display;
            if (eventKeys[static_cast<std::size_t>(member - members.values.data())] != "display"
                || field.value.get_object().get(display) != simdjson::SUCCESS) {
                return false;
            }
            member->kind = EventMembers::Kind::display;
            for (const dom::key_value_pair inner : display) {
                if (!inner.value.is_string() || !members.takeDisplay(inner.key, textOf(inner.value))) return false;
            }
        }
    }
    return true;
}

// A reader of plain lines (ASCII, no backslash, no control byte), where a
// text ends at the next quote and the only white space is the space: the
// frame that comes by the thousand is read without the library's tape, from
// quote to quote of one scan of the whole line (ByteScan::plainQuotes). It
// takes only an object of texts, Booleans and a display object of texts;
// anything else is left to the library.
class PlainReader final {
public:
    // `quotes`: the line's quotes as ByteScan::plainQuotes found them in a plain line.
    PlainReader(std::string_view bytes, const std::uint64_t* quotes) : bytes_(bytes), quotes_(quotes) {}

    bool read(EventMembers& members)
    {
        if (!expect('{')) return false;
        if (peek() == '}') return false; // an event has members
        for (;;) {
            std::string_view name;
            if (!text(name) || !expect(':')) return false;
            EventMembers::Member* member = members.take(name);
            if (!member) return false;
            const char next = peek();
            if (next == '"') {
                if (!text(member->text)) return false;
            } else if (next == '{') {
                if (eventKeys[static_cast<std::size_t>(member - members.values.data())] != "display") return false;
                member->kind = EventMembers::Kind::display;
                if (!display(members)) return false;
            } else {
                member->kind = EventMembers::Kind::boolean;
                if (!boolean(member->flag)) return false;
            }
            const char after = peek();
            ++at_;
            if (after == '}') break;
            if (after != ',') return false;
        }
        return peek() == '\0' && at_ == bytes_.size();
    }

private:
    // The next byte after any spaces, not taken; NUL at the end.
    char peek()
    {
        while (at_ < bytes_.size() && bytes_[at_] == ' ') ++at_;
        return at_ < bytes_.size() ? bytes_[at_] : '\0';
    }
    bool expect(char wanted)
    {
        if (peek() != wanted) return false;
        ++at_;
        return true;
    }
    bool text(std::string_view& out)
    {
        if (!expect('"')) return false;
        const std::size_t end = nextQuote(at_);
        if (end == std::string_view::npos) return false;
        out = bytes_.substr(at_, end - at_);
        at_ = end + 1;
        return true;
    }
    std::size_t nextQuote(std::size_t from) const
    {
        std::size_t word = from / 64;
        const std::size_t words = (bytes_.size() + 63) / 64;
        if (word >= words) return std::string_view::npos;
        std::uint64_t bits = quotes_[word] & (~std::uint64_t{0} << (from % 64));
        while (bits == 0) {
            if (++word == words) return std::string_view::npos;
            bits = quotes_[word];
        }
        return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
    }
    bool boolean(bool& out)
    {
        const std::string_view rest = bytes_.substr(at_);
        if (rest.starts_with("true")) {
            out = true;
            at_ += 4;
        } else if (rest.starts_with("false")) {
            out = false;
            at_ += 5;
        } else {
            return false;
        }
        // "truex" is no Boolean.
        const char after = peek();
        return after == ',' || after == '}';
    }
    bool display(EventMembers& members)
    {
        ++at_; // the brace
        if (peek() == '}') {
            ++at_;
            return true;
        }
        for (;;) {
            std::string_view name, value;
            if (!text(name) || !expect(':') || !text(value) || !members.takeDisplay(name, value)) return false;
            const char after = peek();
            ++at_;
            if (after == '}') return true;
            if (after != ',') return false;
        }
    }

    std::string_view bytes_;
    const std::uint64_t* quotes_;
    std::size_t at_ = 0;
};

} // namespace

struct ClaudeFrameParser::Quick {
    dom::parser parser;
    std::vector<char> padded;
    std::vector<std::uint64_t> quotes;
    EventMembers members;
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
                                                                            const ClaudeSessionMetadata& metadata, std::string* out)
{
    std::string& target = out ? *out : line_;
    const std::size_t start = out ? out->size() : 0;
    if (!out) line_.clear();
    if (!bytes.empty() && bytes.size() <= max && quickEvent(bytes, max, target)) {
        return Frame{.type = "event", .id = id_, .object = nullptr, .line = std::string_view(target).substr(start), .inOut = out != nullptr};
    }
    target.resize(start);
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
// The line is written after what `line` holds; on failure the caller cuts
// `line` back.
bool ClaudeFrameParser::quickEvent(std::string_view bytes, std::size_t max, std::string& line)
{
    const std::size_t start = line.size();
    // In a plain line no text holds an escape, a quote, a control or a byte
    // to check as UTF-8: each is written back as its bytes stand, and its
    // length in UTF-16 units is its length in bytes.
    EventMembers& members = quick_->members;
    members.clear();
    auto& quotes = quick_->quotes;
    if (quotes.size() < (bytes.size() + 63) / 64) quotes.resize((bytes.size() + 63) / 64);
    const bool plain = ByteScan::plainQuotes(bytes, quotes.data());
    // A plain line the plain reader refuses is no event the library would
    // take whole either.
    if (plain && !PlainReader(bytes, quotes.data()).read(members)) return false;
    if (!plain) {
        const auto scanned = ByteScan::scan(bytes);
        if (scanned.control) return false;
        members.clear();
        auto& padded = quick_->padded;
        if (padded.size() < bytes.size() + simdjson::SIMDJSON_PADDING) padded.resize(bytes.size() + simdjson::SIMDJSON_PADDING);
        std::memcpy(padded.data(), bytes.data(), bytes.size());
        dom::element document;
        if (quick_->parser.parse(padded.data(), bytes.size(), false).get(document) != simdjson::SUCCESS
            || !readParsed(document, members)) {
            return false;
        }
    }
    const auto append = [plain](std::string& out, std::string_view text) {
        if (!plain) return Wire::appendString(out, text);
        // The plain reader's texts stand between their quotes in the line.
        out.append(text.data() - 1, text.size() + 2);
        return true;
    };
    const auto& values = members.values;
    const unsigned keys = members.keys;
    if ((keys & requiredEventKeys) != requiredEventKeys || (keys & eventBit("classification")) != 0) return false;
    const auto isText = [&](std::size_t at) { return values[at].kind == EventMembers::Kind::text; };
    const auto isFlag = [&](std::size_t at) { return values[at].kind == EventMembers::Kind::boolean; };
    const auto textWithin = [&](std::size_t at, std::size_t limit) {
        if (!isText(at)) return false;
        const std::string_view text = values[at].text;
        return plain ? !text.empty() && text.size() <= limit : Wire::text(text, limit);
    };
    if (!isText(eventAt("type")) || values[eventAt("type")].text != "event") return false;
    if (!isText(eventAt("request_id")) || !Wire::lowerHex(values[eventAt("request_id")].text, 48)) return false;
    if (!textWithin(eventAt("event_id"), 256) || !textWithin(eventAt("dispatch_id"), 256) || !textWithin(eventAt("body"), 16384)) return false;
    if ((keys & eventBit("display_text")) != 0 && !textWithin(eventAt("display_text"), 20480)) return false;
    if (!isFlag(eventAt("reply_allowed")) || !isFlag(eventAt("automatic_response"))) return false;
    if ((keys & eventBit("display")) != 0) {
        if (values[eventAt("display")].kind != EventMembers::Kind::display || !displayPresence(members.displayKeys)) return false;
        for (std::size_t index = 0; index < displayOrder.size(); ++index) {
            if ((members.displayKeys & (1U << index)) != 0 && !ClaudeSessionFrames::displayText(members.display[index])) return false;
        }
        if ((members.displayKeys & displayBit("recipient_setup")) != 0
            && members.display[position(displayOrder, "recipient_setup")] != "display_name") {
            return false;
        }
    }

    const bool written = appendMembers(line, eventStarts, keys, [&](std::size_t index) {
        const EventMembers::Member& member = values[index];
        if (member.kind == EventMembers::Kind::display) {
            return appendMembers(line, displayStarts, members.displayKeys,
                                 [&](std::size_t inner) { return Wire::appendString(line, members.display[inner]); });
        }
        if (member.kind == EventMembers::Kind::text) return append(line, member.text);
        line += member.flag ? std::string_view("true") : std::string_view("false");
        return true;
    });
    if (!written) return false;
    line += '\n';
    if (line.size() - start > max) return false;
    id_.assign(values[eventAt("request_id")].text);
    return true;
}
