#pragma once

// Ed25519 signatures of the update feed and of update archives, made with the
// product's release key (the development key in development builds).
//
// Feed: the feed's bytes followed by one last line
//   <!-- movra-feed-signature: <Base64url of 64 signature bytes> -->\n
// The signature covers "movra-update-feed/v1\n" + every byte before that line.
// Nothing of the feed is parsed before the signature holds.
//
// Archive: the signature covers "movra-update-archive/v1\n" + the SHA-256 of
// the archive's bytes + their length as 8 little-endian bytes. It is carried by
// the feed's item; the archive itself is not parsed before it holds. Signing
// the digest rather than the raw bytes lets a large archive be checked in one
// streamed pass, at the speed of the digest.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace UpdateSignature {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;
using Digest = std::array<std::uint8_t, 32>;

enum class Error {
    unsigned_,    // no signature line, or a malformed one
    badSignature, // the signature does not verify with the key
    unreadable,   // the archive could not be read
    tooLarge,     // over the size cap
};

inline constexpr std::string_view feedContext = "movra-update-feed/v1\n";
inline constexpr std::string_view archiveContext = "movra-update-archive/v1\n";
inline constexpr std::string_view feedLinePrefix = "<!-- movra-feed-signature: ";
inline constexpr std::string_view feedLineSuffix = " -->\n";

bool verify(std::string_view message, const Signature& signature, const PublicKey& key);

// The feed's bytes before the signature line, once the signature holds.
std::expected<std::string_view, Error> verifiedFeed(std::string_view signedFeed, const PublicKey& key);

struct FileDigest {
    Digest sha256{};
    std::uint64_t length = 0;
};
// One streamed pass over an open file, refusing more than `maxBytes`.
std::expected<FileDigest, Error> digestFile(int fd, std::uint64_t maxBytes);
std::string archiveMessage(const FileDigest& digest);
// The archive at `fd` is exactly `length` bytes and signed by the key.
std::expected<void, Error> verifyArchive(int fd, std::uint64_t length, const Signature& signature,
                                         const PublicKey& key);

std::optional<Signature> decodeSignature(std::string_view base64url);

} // namespace UpdateSignature
