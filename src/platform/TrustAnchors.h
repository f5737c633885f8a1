#pragma once

// Public keys compiled into this program. The product key comes from the build
// setting MOVRA_RELEASE_PUBLIC_KEY or, without one, from a development key pair
// generated into the build tree. The test vendor anchor is in the list only of
// test programs and of the test bundle's executables, chosen when they are
// linked; product executables never contain it, and nothing at run time can
// add or select an anchor.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace TrustAnchors {

enum class Kind {
    adhoc,      // no anchor: integrity only
    product,    // this product's release or development key
    testVendor, // test builds only: stands in for outside vendors' certificates
};

struct Anchor {
    Kind kind;
    std::array<std::uint8_t, 32> publicKey;
    // The one team this anchor may sign for; empty means any team.
    std::string_view team;
};

std::span<const Anchor> all();
const Anchor* find(const std::array<std::uint8_t, 32>& publicKey);
// The team the product key signs for.
std::string_view productTeam();

} // namespace TrustAnchors
