// The per-frame digest through OpenSSL's own SHA-256 block function: an EVP
// digest makes and frees a context (three allocations) for every frame.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "relay/wire/ClaudeSessionWire.h"

#include "common/ByteScan.h"
#include "common/StrictJson.h"
#include "common/LazyIcu.h"
#include "common/TextRules.h"
#include "relay/wire/ClaudeEngineLocation.h"

#include <openssl/sha.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace ClaudeSessionWire {

namespace {

std::unexpected<ClaudeNativeError> failWith(ClaudeNativeFailure kind) { return std::unexpected(ClaudeNativeError(kind)); }

bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isHexDigit(char c) { return isLowerHexDigit(c) || (c >= 'A' && c <= 'F'); }

// \A[a-z][a-z_]{0,31}\z
bool capabilityName(std::string_view text)
{
    if (text.empty() || text.size() > 32 || text.front() < 'a' || text.front() > 'z') return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

// The type test has to come first: get_ref throws on an element that is not a string, so a list
// such as [1, "connect_wait"] can be searched without an exception.
bool contains(const Json::array_t& list, std::string_view name)
{
    return std::any_of(list.begin(), list.end(), [&](const Json& item) {
        return item.is_string() && item.get_ref<const std::string&>() == name;
    });
}

// Writes one value without any white space, calling itself for nested objects and arrays.
// nlohmann's default object is an ordered map, so iteration yields the keys sorted and two equal
// objects give the same bytes whatever order they were built in. On false, part of the value may
// already be in `out`; append() cuts it off again.
bool appendValue(std::string& out, const Json& value)
{
    switch (value.type()) {
    case Json::value_t::object: {
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            if (!appendString(out, it.key())) return false;
            out += ':';
            if (!appendValue(out, it.value())) return false;
        }
        out += '}';
        return true;
    }
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const Json& element : value) {
            if (!first) out += ',';
            first = false;
            if (!appendValue(out, element)) return false;
        }
        out += ']';
        return true;
    }
    case Json::value_t::string:
        return appendString(out, value.get_ref<const std::string&>());
    case Json::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return true;
    case Json::value_t::null:
        out += "null";
        return true;
    // Numbers end up here in the library's own spelling: the integer 1 stays 1, the float 1.0
    // stays 1.0, and a float that is not finite becomes null.
    default:
        out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
        return true;
    }
}

} // namespace

// Writes exactly what JsonWrite::sorted writes, without its walk over every
// character of every text: a frame's body is mostly plain text that is copied
// as it is. Texts that need escapes go through the library's own writer.
bool appendString(std::string& out, std::string_view text)
{
    const auto found = ByteScan::scan(text);
    // Checking has to happen before the library writer runs: with error_handler_t::replace it
    // would put U+FFFD in place of bad bytes and report success. Plain ASCII skips the check
    // because it is valid UTF-8 by definition.
    if (found.nonAscii && !TextRules::validUtf8(text)) return false;
    if (found.control || found.quoteOrBackslash) {
        // dump() adds the surrounding quotes itself, so a"b goes out as "a\"b" and none may be
        // added here.
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return true;
    }
    out += '"';
    out += text;
    out += '"';
    return true;
}

Result<std::string> encode(const Json& object, std::size_t max)
{
    std::string text;
    text.reserve(1024);
    if (auto appended = append(text, object, max); !appended) return std::unexpected(appended.error());
    return text;
}

Result<void> append(std::string& out, const Json& object, std::size_t max)
{
    if (!object.is_object()) return failWith(ClaudeNativeFailure::protocolFailure);
    // Marks where this line begins: both the length check and the rollback count from here, so
    // lines already waiting in `out` are neither measured nor lost.
    const std::size_t start = out.size();
    if (!appendValue(out, object)) {
        out.resize(start);
        return std::unexpected(ClaudeNativeError::platform("a JSON text is not valid UTF-8"));
    }
    out.push_back('\n');
    // The line feed counts too: with the default limit of 262144 the JSON text itself may take
    // 262143 bytes. The length is known only after writing, so `out` can grow past the limit for a
    // moment before it is cut back.
    if (out.size() - start > max) {
        out.resize(start);
        return failWith(ClaudeNativeFailure::protocolFailure);
    }
    return {};
}

Result<Json> object(std::string_view bytes, std::size_t max)
{
    // The size is judged before parsing, so an oversized buffer costs no parser work.
    if (bytes.empty() || bytes.size() > max) return failWith(ClaudeNativeFailure::protocolFailure);
    return object(StrictJson::read(bytes));
}

Result<Json> object(StrictJson::Parsed parsed)
{
    if (!parsed) {
        // The parser's own words are passed on instead of a bare "invalid".
        if (parsed.error().kind == StrictJson::ParseError::Kind::syntax) {
            return std::unexpected(ClaudeNativeError::platform(std::move(parsed.error().message)));
        }
        return failWith(ClaudeNativeFailure::protocolFailure);
    }
    // Valid JSON such as [1] or "x" is still refused, which lets callers look up members without
    // testing the type again.
    if (!parsed->is_object()) return failWith(ClaudeNativeFailure::protocolFailure);
    return std::move(*parsed);
}

bool text(const Json* value, std::size_t max)
{
    return value && value->is_string() && text(std::string_view(value->get_ref<const std::string&>()), max);
}

bool text(std::string_view bytes, std::size_t max)
{
    if (bytes.empty() || bytes.find('\0') != std::string_view::npos) return false;
    // In ASCII text one byte is one UTF-16 unit, so the byte count already is the answer.
    if (!ByteScan::scan(bytes).nonAscii) return bytes.size() <= max;
    if (!TextRules::validUtf8(bytes)) return false;
    // A UTF-16 unit for every code point, two for those beyond the BMP (the
    // four-byte sequences); never more units than bytes.
    if (bytes.size() <= max) return true;
    // Only text with more bytes than `max` is counted. Each byte that is not a continuation byte
    // adds one unit, and a lead byte of 0xF0 or more adds a second: C3 A9 gives 1 + 0 = 1, F0 9F
    // 98 80 gives 2 + 0 + 0 + 0 = 2. The count relies on the UTF-8 check above, since stray bytes
    // would be miscounted.
    std::size_t units = 0;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        units += static_cast<std::size_t>((byte & 0xC0) != 0x80) + static_cast<std::size_t>(byte >= 0xF0);
    }
    return units <= max;
}

std::optional<std::string> string(const Json* value, std::size_t max)
{
    if (!text(value, max)) return std::nullopt;
    return value->get<std::string>();
}

bool one(const Json* value)
{
    const auto number = StrictJson::number(value);
    return number && *number == 1.0;
}

bool keys(const Json& object, std::span<const std::string_view> names)
{
    if (!object.is_object()) return false;
    // Every frame is checked this way: the few names are compared in place
    // rather than copied and sorted.
    std::size_t distinct = 0;
    // A name repeated in `names` is looked up and counted once, at its first position. With every
    // distinct name present, equal sizes leave no room for an extra key: for {"a", "b", "a"} the
    // count is 2, so an object with a and b passes and one with a, b and c fails.
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(index), names[index])
            != names.begin() + static_cast<std::ptrdiff_t>(index)) {
            continue;
        }
        if (!object.contains(names[index])) return false;
        ++distinct;
    }
    return object.size() == distinct;
}

bool keys(const Json& object, std::initializer_list<std::string_view> names)
{
    return keys(object, std::span<const std::string_view>(names.begin(), names.size()));
}

// Every failure reads as "no match", be it bad UTF-8, ICU not being available, or a pattern that
// does not compile, so a caller cannot tell these apart from text that simply differs.
bool matches(std::string_view text, std::string_view pattern)
{
    if (!TextRules::validUtf8(text) || !TextRules::validUtf8(pattern)) return false;
    if (text.size() > INT32_MAX || pattern.size() > INT32_MAX) return false;
    const LazyIcu::Regex* regex = LazyIcu::regex();
    const LazyIcu::Common* icu = LazyIcu::common();
    if (!regex || !icu) return false;
    // ICU calls do nothing once the status holds a failure, so a single check after both opens
    // covers them.
    UErrorCode status = U_ZERO_ERROR;
    // The texts outlive the matcher that reads them.
    std::unique_ptr<UText, decltype(icu->closeText)> source(
        icu->openUtf8(nullptr, pattern.data(), static_cast<std::int64_t>(pattern.size()), &status), icu->closeText);
    std::unique_ptr<UText, decltype(icu->closeText)> input(
        icu->openUtf8(nullptr, text.data(), static_cast<std::int64_t>(text.size()), &status), icu->closeText);
    if (U_FAILURE(status) || !source || !input) return false;
    // Declared after both texts, the matcher is destroyed before them. Keep this order, because
    // the matcher refers to the texts and does not own them.
    std::unique_ptr<URegularExpression, decltype(regex->close)> matcher(regex->open(source.get(), 0, nullptr, &status),
                                                                        regex->close);
    if (U_FAILURE(status) || !matcher) return false;
    regex->setText(matcher.get(), input.get(), &status);
    if (U_FAILURE(status)) return false;
    const bool found = regex->find(matcher.get(), 0, &status) != 0;
    return U_SUCCESS(status) && found;
}

bool lowerHex(std::string_view text, std::size_t digits)
{
    // Every frame's id passes here twice (its check and its ack): sixteen
    // digits at a time, with no branch per digit.
    if (text.size() != digits) return false;
    std::size_t index = 0;
    bool all = true;
#if defined(__SSE2__)
    const __m128i nine = _mm_set1_epi8(9);
    const __m128i five = _mm_set1_epi8(5);
    for (; index + 16 <= text.size(); index += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + index));
        // Unsigned byte - '0' <= 9, or byte - 'a' <= 5.
        const __m128i digit = _mm_sub_epi8(block, _mm_set1_epi8('0'));
        const __m128i letter = _mm_sub_epi8(block, _mm_set1_epi8('a'));
        // The larger of value and limit equals the limit only when the value is within it. '7' -
        // '0' is 7, max(7, 9) is 9, so it passes; 'g' - 'a' is 6, max(6, 5) is 6, so it fails, as
        // does 'g' - '0' = 55. Bytes below '0' wrap round to large values and fail too.
        const __m128i ok = _mm_or_si128(_mm_cmpeq_epi8(_mm_max_epu8(digit, nine), nine),
                                        _mm_cmpeq_epi8(_mm_max_epu8(letter, five), five));
        // The mask holds one bit per byte, so 0xffff means that all sixteen passed.
        all &= _mm_movemask_epi8(ok) == 0xffff;
    }
#endif
    // Takes what the blocks left over: nothing for 48 or 64 digits with SSE2, the whole text
    // without it. The casts to unsigned turn a negative difference into a huge number, which fails
    // the comparison.
    for (; index < text.size(); ++index) {
        const auto byte = static_cast<unsigned char>(text[index]);
        all &= (static_cast<unsigned>(byte - '0') < 10U) | (static_cast<unsigned>(byte - 'a') < 6U);
    }
    return all;
}

bool uuid(std::string_view text)
{
    if (text.size() != 36) return false;
    // Checks the 8-4-4-4-12 layout only; the version and variant digits may hold any hexadecimal
    // value.
    for (std::size_t index = 0; index < text.size(); ++index) {
        const bool dash = index == 8 || index == 13 || index == 18 || index == 23;
        if (dash ? text[index] != '-' : !isHexDigit(text[index])) return false;
    }
    return true;
}

std::string hash(std::string_view bytes)
{
    std::string digits;
    hash(bytes, digits);
    return digits;
}

void hash(std::string_view bytes, std::string& out)
{
    // `bytes` must not view `out`, because the resize comes before the digest reads its input.
    out.resize(64);
    hash(bytes, std::span<char, 64>(out.data(), 64));
}

void hash(std::string_view bytes, std::span<char, 64> out)
{
    std::array<std::uint8_t, 32> digest{};
    SHA256_CTX context;
    SHA256_Init(&context);
    SHA256_Update(&context, bytes.data(), bytes.size());
    SHA256_Final(digest.data(), &context);
    constexpr char digits[] = "0123456789abcdef";
    for (std::size_t i = 0; i < digest.size(); ++i) {
        // The high half of each byte comes first: 0x3f becomes '3' and then 'f'.
        out[2 * i] = digits[digest[i] >> 4];
        out[2 * i + 1] = digits[digest[i] & 0xf];
    }
}

std::expected<std::string, ClaudeNativeFailure> challenge(std::string_view bytes)
{
    // 64 digits and a line feed make 65 bytes, so a line ending in CR LF has 66 and is refused.
    // Uppercase digits are refused as well.
    if (bytes.size() != 65 || bytes.back() != '\n') return std::unexpected(ClaudeNativeFailure::proof);
    const std::string_view digits = bytes.substr(0, 64);
    if (!lowerHex(digits, 64)) return std::unexpected(ClaudeNativeFailure::proof);
    return std::string(digits);
}

Result<std::string> proof(const ClaudeSessionMetadata& metadata, std::string_view challengeText,
                          std::string_view hostInstance)
{
    // Expects the digits without their line feed, as challenge() returns them.
    if (!lowerHex(challengeText, 64)) return failWith(ClaudeNativeFailure::proof);
    // Wrapped as JSON so that string() applies the usual text rule: not empty, at most 256 units,
    // no NUL, valid UTF-8.
    const Json instance = std::string(hostInstance);
    if (!string(&instance)) return failWith(ClaudeNativeFailure::proof);
    // The order here does not matter, since the encoder sorts the keys. challengeSha256 covers the
    // 64 digit characters, not the 32 bytes they spell. Metadata accepted by metadata() cannot
    // push the line over its limit: even at six characters per byte, 24576 x 6 = 147456 stays well
    // under 262144.
    const Json line = {
        {"version", 1},
        {"kind", "claude"},
        {"peerVerified", true},
        {"hostInstance", instance},
        {"challengeSha256", hash(challengeText)},
        {"metadataSha256", hash(metadata.raw)},
        {"metadataJson", metadata.json},
    };
    return encode(line);
}

Result<ClaudeSessionMetadata> metadata(std::string_view bytes)
{
    const auto invalid = failWith(ClaudeNativeFailure::protocolFailure);
    auto parsed = object(bytes, metadataMax);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    const Json& root = *parsed;
    const auto field = [&](std::string_view key) { return StrictJson::member(root, key); };

    // A ticket takes precedence over a context id. With a ticket present, context_id and
    // previous_session_id never enter the expected set, so the key check refuses an object that
    // mixes them.
    const bool ticket = root.contains("connection_ticket");
    const std::string_view connectionKey = ticket ? "connection_ticket" : "context_id";
    const bool previous = !ticket && root.contains("previous_session_id");
    std::vector<std::string_view> expected{"version", "session_id", "workspace", "engine_version",
                                           "surface", "instance_id", connectionKey};
    if (previous) expected.emplace_back("previous_session_id");
    // Optional keys are expected only when present, so their absence is accepted while an unknown
    // key still makes the counts differ.
    if (root.contains("plugin_version")) expected.emplace_back("plugin_version");
    if (root.contains("capabilities")) expected.emplace_back("capabilities");
    if (!keys(root, expected)) return invalid;

    if (!one(field("version"))) return invalid;
    const auto sessionID = string(field("session_id"));
    if (!sessionID || !uuid(*sessionID)) return invalid;
    const auto workspace = string(field("workspace"), 4096);
    // string() has already refused empty text, so front() has a character to read. Relative paths
    // are refused.
    if (!workspace || workspace->front() != '/') return invalid;
    const auto engineVersion = string(field("engine_version"));
    if (!engineVersion || !ClaudeEngineLocation::version(*engineVersion)) return invalid;
    const auto surface = string(field("surface"));
    if (!surface) return invalid;
    // A background session is accepted only with a context id, not with a ticket.
    const bool knownSurface = *surface == "desktop" || *surface == "terminal" || *surface == "vscode"
        || (*surface == "background" && !ticket);
    if (!knownSurface) return invalid;
    const auto instanceID = string(field("instance_id"));
    if (!instanceID || !lowerHex(*instanceID, 48)) return invalid;
    // The connection value is checked for shape and length only; it is not copied into a field of
    // its own.
    if (!string(field(connectionKey), ticket ? 8192 : 256)) return invalid;

    if (const Json* plugin = field("plugin_version")) {
        const auto version = string(plugin);
        if (!version || !lowerHex(*version, 64)) return invalid;
    }
    if (previous) {
        const auto earlier = string(field("previous_session_id"));
        if (!earlier || !uuid(*earlier) || *earlier == *sessionID) return invalid;
    }

    ClaudeSessionMetadata result;
    if (const Json* capabilities = field("capabilities")) {
        // An empty list is refused; a session without capabilities leaves the key out, and all
        // three flags stay false.
        const auto* list = StrictJson::list(capabilities, 8);
        if (!list || list->empty()) return invalid;
        for (std::size_t index = 0; index < list->size(); ++index) {
            const auto name = string(&(*list)[index], 32);
            if (!name || !capabilityName(*name)) return invalid;
            // A repeated name makes the whole metadata invalid.
            for (std::size_t before = 0; before < index; ++before) {
                if ((*list)[before] == (*list)[index]) return invalid;
            }
        }
        const bool waits = contains(*list, "connect_wait");
        // Some names count only in company: ticket_refusal needs a ticket, reconnect_prompt needs
        // connect_wait. Alone they are accepted but leave their flag false, and so is a
        // well-formed name not looked for here.
        result.refusals = ticket && contains(*list, "ticket_refusal");
        result.waits = waits;
        result.prompts = waits && contains(*list, "reconnect_prompt");
    }

    // Kept byte for byte, because proof() sends both this text and its digest; encoding the parsed
    // object again could change spacing or key order, and with them the digest.
    result.raw = std::string(bytes);
    result.json = result.raw;
    result.sessionID = *sessionID;
    result.workspace = *workspace;
    result.engineVersion = *engineVersion;
    result.instanceID = *instanceID;
    return result;
}

std::string discoveryDirectory(std::string_view canonicalRoot, std::uint32_t uid, std::string_view base)
{
    // Only builds the path; nothing is created. For uid 1000 and the default base it is
    // /tmp/movra-cs-1000- and 16 digits. Its length does not depend on the root's, which matters
    // as Unix socket paths are short. Two spellings of one root give different folders, hence the
    // canonical form.
    return std::string(base) + "/movra-cs-" + std::to_string(uid) + "-" + hash(canonicalRoot).substr(0, 16);
}

} // namespace ClaudeSessionWire
