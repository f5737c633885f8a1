#pragma once

// An update archive: a tar file (plain, gzip or xz) holding one bundle
// directory. Its signature is checked over its bytes before libarchive sees
// it; extraction takes only directories and regular files below the bundle's
// own top-level name (no absolute path, no "..", no link of any kind, no
// device, FIFO or socket), drops set-id and sticky bits, and stops at the
// entry and size caps. The extracted bundle then has to carry a valid
// manifest signed by the release anchor for the running app's team and
// identifier, with the build the feed announced.

#include "platform/UpdateSignature.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace UpdateArchive {

enum class Error {
    unreadable,
    badSignature,   // the archive's bytes are not what the release key signed
    notArchive,     // not a tar file libarchive reads
    absolutePath,
    traversal,      // a "..", "." or empty path component
    link,           // a symbolic or hard link
    special,        // a device, FIFO or socket
    outsideBundle,  // an entry not under the bundle's top-level folder
    tooManyEntries,
    tooLarge,
    io,             // writing the tree failed
    bundleInvalid,  // the bundle's signature does not verify
    wrongSigner,    // valid, but not the release anchor's, or another team or identifier
    wrongBuild,     // its CFBundleVersion is not the announced build
    unavailable,    // the module that reads archives could not be loaded
};

const char* describe(Error error);

struct Limits {
    std::uint64_t maxEntries = 20'000;
    std::uint64_t maxBytes = 2ull << 30; // extracted bytes in all
    std::size_t maxPathBytes = 1024;
};

// Checks the archive at `fd` against the feed's length and signature.
std::expected<void, Error> verify(int fd, std::uint64_t length, const UpdateSignature::Signature& signature,
                                  const UpdateSignature::PublicKey& key);

// Extracts the archive at `fd` (read from its start) into `destination`, an
// existing empty directory given by its canonical path; every entry must lie
// in `topLevel` (the bundle's folder name, such as "Movra Desktop.app").
std::expected<void, Error> extract(int fd, const std::string& destination, std::string_view topLevel,
                                   const Limits& limits = {});

struct Expected {
    std::string identifier; // the running bundle's identifier
    std::string team;       // the running bundle's team
    std::uint64_t build = 0;
};
// The extracted bundle is signed by the product anchor for that team and identifier.
std::expected<void, Error> checkBundle(const std::string& bundlePath, const Expected& expected);

} // namespace UpdateArchive
