#pragma once

// The executable trailer (its layout is in CodeSignature.h) and the reading,
// hashing and signature checks the verification and the signing step share.
// Internal to the signature layer.

#include "platform/CodeSignature.h"

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace CodeSignature {

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

inline constexpr char footerMagic[8] = {'M', 'O', 'V', 'R', 'A', 'S', 'G', '1'};
inline constexpr std::size_t footerSize = 16;
inline constexpr std::size_t signatureSize = 64;
inline constexpr std::size_t maxInformation = PropertyList::maxBytes;
inline constexpr std::size_t maxTrailer = 2 + 2 + 255 + 2 + 64 + 32 + 32 + 4 + maxInformation + signatureSize + footerSize;
inline constexpr std::string_view executableTag = "movra-code-signature/v1\n";

struct Trailer {
    std::uint64_t codeLength = 0;
    std::string identifier;
    std::string team;
    std::optional<PublicKey> key;
    CodeHash codeHash{};
    std::string information;
    std::string payload;
    Signature signature{};
};

enum class TrailerState { absent, malformed };

// Little-endian, as every integer of the trailer.
template <typename T>
void putInteger(std::string& out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xff));
}

// SHA-256 fed in pieces, through OpenSSL's own block function (the .cpp says why).
class Sha256 final {
public:
    Sha256();
    void update(const void* bytes, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    CodeHash final();

private:
    SHA256_CTX context_{};
};

bool readAt(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size);
// SHA-256 of the first `length` bytes; with `whole`, also of the file's
// `wholeLength` bytes in the same pass (the code hash and the file's hash of an
// executable share all but its trailer).
std::optional<CodeHash> hashPrefix(int fd, std::uint64_t length, std::uint64_t wholeLength = 0, CodeHash* whole = nullptr);
CodeHash hashBytes(std::string_view bytes);
// The SHA-256 of an open file read to its end, at most `maxSize` bytes;
// `expected` is the size its status gave.
std::optional<CodeHash> hashToEnd(int fd, std::size_t expected, std::size_t maxSize);
// The SHA-256 of the first `prefix` bytes and of all of them, in one pass.
std::pair<CodeHash, CodeHash> hashBytesAndPrefix(std::string_view bytes, std::size_t prefix);

bool verifySignature(const PublicKey& key, std::string_view tag, std::string_view body, const Signature& signature);
// An anchored signature counts only from a compiled-in anchor that may sign for its team.
std::expected<TrustAnchors::Kind, Error> anchorFor(const std::optional<PublicKey>& key, std::string_view team);

std::expected<Trailer, TrailerState> readTrailer(int fd, std::uint64_t fileSize);

// The trailer of an executable with a signature from a trusted anchor; the
// code it describes is not hashed here. With `verified`, the signature is not
// checked again: the file's identity is one whose whole bytes an earlier full
// check validated (the anchor still must trust the key for the team).
std::expected<std::pair<Trailer, TrustAnchors::Kind>, Error> signedTrailer(int fd, const FileIdentity& file,
                                                                           bool verified = false);
std::expected<CodeSigningInformation, Error> informationOf(const Trailer& trailer, TrustAnchors::Kind anchor);
// The full check of an executable's trailer and code. With `wholeFile`, also
// the SHA-256 of the whole file, for a bundle's manifest.
std::expected<CodeSigningInformation, Error> validateExecutable(int fd, const FileIdentity& before,
                                                                CodeHash* wholeFile = nullptr);

} // namespace CodeSignature
