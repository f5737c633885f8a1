#pragma once

// The signature layer that stands in for the platform's code signing.
//
// Executable: the signature is a trailer appended to the file (the ELF loader
// ignores bytes past its segments):
//   code           bytes [0, codeLength)
//   payload        u8 version (1) | u8 kind (0 ad-hoc, 1 anchored)
//                  | u16 identifier length | identifier
//                  | u16 team length | team
//                  | 32-byte Ed25519 public key (zero when ad-hoc)
//                  | 32-byte code hash = SHA-256 of the code bytes
//                  | u32 information length | information (an XML property list, may be empty)
//   signature      64 bytes: Ed25519 over "movra-code-signature/v1\n" + payload (zero when ad-hoc)
//   footer         u64 trailer length (payload + signature + footer) | "MOVRASG1"
// Integers are little-endian.
//
// Bundle: "Contents/_MovraSignature/Manifest" lists every directory and file of
// the bundle (paths relative to the bundle, sorted by bytes) with the file's
// SHA-256 and executable bit; a "signature" line signs all lines before it:
//   movra-bundle-manifest 1
//   identifier <CFBundleIdentifier>
//   team <team>|-
//   key <64 hex>|adhoc
//   dir <path>
//   file <64 hex> x|- <path>
//   end
//   signature <128 hex>|adhoc          (over "movra-bundle-manifest/v1\n" + the lines up to "end")
// The bundle's code hash is the SHA-256 of the lines up to "end". Strict
// validation also requires each file in a "MacOS" folder to be a valid signed
// executable and each Contents/Helpers/*.app to be a valid signed bundle, and
// refuses symbolic links, special files and anything not listed.
//
// Trust: a signature counts only when its public key is a compiled-in anchor
// (TrustAnchors.h) that may sign for the signature's team. Ad-hoc signatures
// prove integrity only and never meet a requirement. Private keys are read
// from files by the signing step only; none is ever built into a binary.

#include "platform/FileIdentity.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSignatureRecords.h"
#include "platform/PropertyList.h"
#include "platform/TrustAnchors.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

using CodeHash = std::array<std::uint8_t, 32>;

struct CodeSigningInformation {
    std::string identifier;
    std::string team; // empty when ad-hoc
    CodeHash codeHash{};
    TrustAnchors::Kind anchor = TrustAnchors::Kind::adhoc;
    // The executable's embedded information dictionary, or the bundle's Info.plist.
    std::optional<PropertyList::Dictionary> information;
};

namespace CodeSignature {

enum class Error {
    unreadable,     // missing, not a regular file or bundle directory, or unreadable
    notSigned,      // no signature trailer or manifest
    malformed,      // a trailer or manifest that breaks its format
    untrusted,      // signed by a key that is no anchor, or an anchor that may not sign for the team
    badSignature,   // the Ed25519 signature does not verify
    modified,       // code or bundle contents differ from what was signed
    changed,        // the file changed while it was being checked
    requirement,    // valid, but the requirement is not met
    badKey,         // the private key file cannot be used
    writeFailed,
};

const char* describe(Error error);

struct StaticCode {
    std::string path;
    FileIdentity file; // of the executable, or of the bundle directory
    bool bundle = false;
    CodeSigningInformation signing;
    // An executable's check that may stand for the file while its identity
    // holds, by the rules of the records (CodeSignatureRecords.h): none but
    // the person and root can write it, on fixed storage, no one held it open
    // for writing when its bytes were read, and it had settled.
    bool kept = false;
};

// Strict validation of an executable file or a bundle directory (the path is
// followed), optionally against a requirement. Executables that had settled
// before their check are cached by file identity, so an unchanged file is
// hashed once a process. With `records`, the files of a bundle, or a
// stand-alone executable, whose identity is unchanged since a recorded full
// check are not hashed again, and a passing check is recorded for the next
// process.
std::expected<StaticCode, Error> verify(const std::string& path, const CodeRequirement* requirement = nullptr,
                                        const BundleRecords* records = nullptr);
// The same for an open executable (for example /proc/PID/exe); `path` only labels the result.
std::expected<StaticCode, Error> verifyDescriptor(int fd, const std::string& path, const CodeRequirement* requirement = nullptr,
                                                  const BundleRecords* records = nullptr);

bool validIdentifier(std::string_view identifier);
bool validTeam(std::string_view team);
// A path a bundle manifest (and the record of a checked bundle) may name:
// relative, "/"-separated, no empty, "." or ".." component, no control byte.
bool validManifestPath(std::string_view path);

// Lowercase hexadecimal of exactly N bytes; an uppercase digit is refused so
// that each value has one spelling in manifests and records.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> unhex(std::string_view text)
{
    if (text.size() != N * 2) return std::nullopt;
    std::array<std::uint8_t, N> bytes{};
    for (std::size_t i = 0; i < N * 2; ++i) {
        const char c = text[i];
        int value = 0;
        if (c >= '0' && c <= '9') value = c - '0';
        else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
        else return std::nullopt;
        bytes[i / 2] = static_cast<std::uint8_t>(bytes[i / 2] << 4 | value);
    }
    return bytes;
}

// Sets OpenSSL up without reading the system's configuration file, whose
// reading and parsing is most of the first check's cost in a new process, and
// without the legacy name tables and error texts that the first fetch would
// otherwise build: the signature layer needs only the built-in SHA-256 and
// Ed25519, fetched by their provider names. For programs that make no TLS
// connection; takes effect only before their first OpenSSL use. The library
// itself is loaded only when a check first verifies a signature (the digests
// need none of it), and set up so then.
void useBuiltInCrypto();

// Forgets every cached verification (tests).
void clearCache();

} // namespace CodeSignature
