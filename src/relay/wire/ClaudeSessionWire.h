#pragma once

// The relay's line framing: one JSON object per line, keys sorted, "/" not
// escaped, every line bounded; the digest, the bridge's challenge and proof
// lines, and the session metadata that Claude Code hands the relay.

#include "common/StrictJson.h"
#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/wire/ClaudeSessionMetadata.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ClaudeSessionWire {

using Json = nlohmann::json;
template <typename T>
using Result = std::expected<T, ClaudeNativeError>;

inline constexpr std::size_t defaultMax = 262144;
inline constexpr std::size_t metadataMax = 24576;

// One JSON text exactly as `encode` writes it inside a line; false, with `out`
// possibly extended, when the text is not valid UTF-8.
bool appendString(std::string& out, std::string_view text);

// The line with its line feed; protocolFailure when it is longer than `max` or
// `object` is not an object; a text the writer cannot write (invalid UTF-8)
// is the writer's own error.
Result<std::string> encode(const Json& object, std::size_t max = defaultMax);
// The same line appended to `out`, whose earlier bytes do not count against
// `max`; on a failure `out` is left as it was.
Result<void> append(std::string& out, const Json& object, std::size_t max = defaultMax);

// protocolFailure for an empty buffer, one over `max`, invalid UTF-8, nesting
// deeper than StrictJson::maxDepth or a top level that is not an object; the
// reader's parse error is passed on.
Result<Json> object(std::string_view bytes, std::size_t max);
// The same rules for a text already read (by StrictJson::read or a reader
// that answers as it does).
Result<Json> object(StrictJson::Parsed parsed);

// A JSON text, not empty, at most `max` UTF-16 units, without NUL. White space
// is kept.
std::optional<std::string> string(const Json* value, std::size_t max = 256);
// The same rule without copying the text.
bool text(const Json* value, std::size_t max = 256);
// The same rule for a text already taken out of its JSON value.
bool text(std::string_view bytes, std::size_t max);

// A JSON number (not a Boolean) equal to 1; 1 and 1.0 both count.
bool one(const Json* value);

// True when the object's key set equals the set of `names`.
bool keys(const Json& object, std::span<const std::string_view> names);
bool keys(const Json& object, std::initializer_list<std::string_view> names);

// True when `pattern` (ICU syntax, anchored with \A and \z by its callers) is
// found in `text`.
bool matches(std::string_view text, std::string_view pattern);

// The fixed patterns of the wire, checked without a regular-expression engine.
bool lowerHex(std::string_view text, std::size_t digits); // \A[a-f0-9]{digits}\z
bool uuid(std::string_view text);                         // either letter case

// Lowercase hexadecimal SHA-256, 64 digits.
std::string hash(std::string_view bytes);
// The same digits written over `out`, which keeps its buffer.
void hash(std::string_view bytes, std::string& out);
void hash(std::string_view bytes, std::span<char, 64> out);

// The 64-digit challenge from its 65-byte line; proof for anything else.
std::expected<std::string, ClaudeNativeFailure> challenge(std::string_view bytes);

// The encoded proof line the relay answers a bridge's challenge with.
Result<std::string> proof(const ClaudeSessionMetadata& metadata, std::string_view challenge,
                          std::string_view hostInstance);

// Parses and checks the session metadata; every rule broken is protocolFailure.
Result<ClaudeSessionMetadata> metadata(std::string_view bytes);

// Where the relays of one user and one state root put their sockets:
// <base>/movra-cs-<uid>-<first 16 digits of the root's digest>. The base is the
// user's runtime folder, or this shared temporary folder where there is none
// (ClaudeNativePackage::discoveryBase); tests pass their own.
inline constexpr std::string_view discoveryBase = "/tmp";
std::string discoveryDirectory(std::string_view canonicalRoot, std::uint32_t uid,
                               std::string_view base = discoveryBase);

} // namespace ClaudeSessionWire
