#pragma once

// Digests, random bytes and encodings on OpenSSL.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view bytes);
// Lowercase hexadecimal, two digits a byte.
std::string hex(std::span<const std::uint8_t> bytes);
std::string sha256Hex(std::string_view bytes);

// OpenSSL's own clean-up at exit frees what it keeps for each thread. A worker
// still ending then (a Qt pool thread runs its thread-exit clean-up after its
// join has returned) loses its share, and one still using OpenSSL would crash.
// The process ends anyway: each program calls this before any other OpenSSL use.
void keepOpenSslUntilExit();

// Bytes from the kernel's secure generator (no per-thread state of OpenSSL's);
// absent only when it fails.
std::optional<std::vector<std::uint8_t>> randomBytes(std::size_t count);
// Lowercase hex of `count` secure random bytes.
std::optional<std::string> randomHex(std::size_t count);

// Base64url without padding.
std::string base64url(std::span<const std::uint8_t> bytes);
// Strict: only the url alphabet, no padding, and the text must be the exact
// encoding of what it decodes to.
std::optional<std::vector<std::uint8_t>> base64urlDecode(std::string_view text);

// A random (version 4) UUID as lowercase text.
std::optional<std::string> uuidText();
// True for a UUID text of lowercase hex digits in 8-4-4-4-12 form.
bool isLowercaseUuid(std::string_view text);
// The same form with hex digits of either case.
bool isUuid(std::string_view text);

} // namespace Crypto
