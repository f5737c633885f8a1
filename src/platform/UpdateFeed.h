#pragma once

// The update feed: a small XML document, signed as a whole (UpdateSignature),
// read with pugixml only after its signature holds. No document type, no
// entity of any kind besides the five predefined ones and character references.
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <movra-update-feed version="1">
//     <item build="42" version="1.4.0" critical="false"
//           url="https://updates.movra.app/desktop/archives/Movra-Desktop-42.tar.xz"
//           length="73400320" signature="<Base64url of the archive's signature>"/>
//   </movra-update-feed>
//   <!-- movra-feed-signature: <Base64url> -->
//
// Every attribute is required and no other is allowed; an item has no
// content. The reader keeps texts as written; the policy judges them.

#include "platform/UpdateSignature.h"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace UpdateFeed {

struct Item {
    std::string build;   // the build as written (CFBundleVersion of the update)
    std::string version; // the display version
    bool critical = false;
    std::string url;     // the archive
    std::uint64_t length = 0;
    UpdateSignature::Signature signature{};

    bool operator==(const Item&) const = default;
};

enum class Error {
    unsigned_,    // no or a malformed signature line
    badSignature, // not signed by the release key
    tooLarge,
    notXml,
    badFeed,      // a document type, an unknown element or attribute, a bad value
};

const char* describe(Error error);

inline constexpr std::size_t maxBytes = 256 * 1024;
inline constexpr std::size_t maxItems = 64;
inline constexpr std::size_t maxTextBytes = 2048;
// The largest archive a feed may announce.
inline constexpr std::uint64_t maxArchiveBytes = 1ull << 30;

// Verifies, then parses.
std::expected<std::vector<Item>, Error> read(std::string_view signedFeed, const UpdateSignature::PublicKey& key);
// Parses bytes whose signature already held.
std::expected<std::vector<Item>, Error> parse(std::string_view body);

} // namespace UpdateFeed
