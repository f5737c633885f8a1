/*
 * Tells the versions of two nested app bundles, but only after checking that they belong together.
 * read works out both locations from the running bundle's path, rejects links and misplaced
 * copies, reopens both bundles from disk and compares their declared values with one row of the
 * pairing table; the validator runs last. A failed check makes both versions unavailable, while a
 * malformed version text affects just its own side.
 */
#include "receiver/core/ReceiverProductVersions.h"

#include "common/ReceiverMcpEndpoints.h"
#include "platform/CodeTrust.h"

#include <array>
#include <filesystem>
#include <system_error>

namespace {

namespace fs = std::filesystem;

// The embedded receiver's fixed place inside the desktop app.
constexpr std::string_view receiverPlace = "Contents/Helpers/Movra Desktop Receiver.app";

constexpr std::size_t maxShortVersionBytes = 48;
constexpr std::size_t maxBuildDigits = 20;

// One accepted pair of desktop app and receiver.
struct Pairing {
    std::string_view desktop;
    std::string_view environment;
    std::string_view receiver;
    std::array<std::string_view, 2> endpoints; // an empty second entry allows one endpoint
};

const Pairing* pairingOf(std::string_view desktopIdentifier)
{
    // Static, because callers keep a pointer to the entry after the function returns.
    static const std::array<Pairing, 2> pairings{{
        {"com.movra.web-desktop.dev", "dev", "com.movra.desktop-receiver", {ReceiverMcpEndpoints::development, {}}},
        {"com.movra.web-desktop.prod", "production", "com.movra.desktop-receiver.prod",
         {ReceiverMcpEndpoints::productionConnect, ReceiverMcpEndpoints::productionWeb}},
    }};
    for (const auto& pairing : pairings) {
        if (pairing.desktop == desktopIdentifier) return &pairing;
    }
    return nullptr;
}

bool allowedEndpoint(const Pairing& pairing, std::string_view endpoint)
{
    for (const auto allowed : pairing.endpoints) {
        // The development row fills one slot only; skipping the blank one keeps an empty endpoint
        // text from matching it.
        if (!allowed.empty() && allowed == endpoint) return true;
    }
    return false;
}

bool digits(std::string_view text)
{
    // Refusing empty text is what makes versionText reject "1..2" and a trailing dot.
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<std::string> resolved(const std::string& path)
{
    std::error_code error;
    // canonical follows links and needs the path to exist; the error_code form reports a missing
    // path without an exception.
    auto canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

// The last `count` components removed.
std::string ancestor(const std::string& path, int count)
{
    fs::path result(path);
    for (int i = 0; i < count; ++i) result = result.parent_path();
    return result.string();
}

} // namespace

ReceiverProductVersions ReceiverProductVersions::unavailable()
{
    return {std::string(unavailableText), std::string(unavailableText)};
}

bool ReceiverProductVersions::validSignature(const std::string& location)
{
    return CodeTrust::staticCode(location).has_value();
}

std::optional<std::string> ReceiverProductVersions::versionText(std::string_view shortVersion, std::string_view build)
{
    if (shortVersion.size() > maxShortVersionBytes) return std::nullopt;
    std::size_t numbers = 0;
    std::string_view rest = shortVersion;
    // Each pass takes the text up to the next dot; for the last number dot is npos and substr
    // returns the rest. "1.4.2" with build "310" counts three numbers and gives "1.4.2 (310)",
    // while "7" counts one and is refused.
    for (;;) {
        const auto dot = rest.find('.');
        if (!digits(rest.substr(0, dot))) return std::nullopt;
        ++numbers;
        if (dot == std::string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    if (numbers < 2 || numbers > 4) return std::nullopt;
    if (build.size() > maxBuildDigits || !digits(build)) return std::nullopt;
    return std::string(shortVersion) + " (" + std::string(build) + ")";
}

std::optional<std::string> ReceiverProductVersions::versionText(const Bundle& bundle)
{
    const auto shortVersion = bundle.text("CFBundleShortVersionString");
    const auto build = bundle.text("CFBundleVersion");
    if (!shortVersion || !build) return std::nullopt;
    return versionText(*shortVersion, *build);
}

ReceiverProductVersions ReceiverProductVersions::read()
{
    const auto bundle = Bundle::main();
    if (!bundle) return unavailable();
    return read(*bundle);
}

ReceiverProductVersions ReceiverProductVersions::read(const Bundle& bundle, const Validate& validate)
{
    const auto own = resolved(bundle.path());
    if (!own) return unavailable();
    const auto ownIdentifier = bundle.identifier();
    const bool fromDesktop = ownIdentifier && pairingOf(*ownIdentifier) != nullptr;
    // The receiver lies three components inside the desktop app.
    const std::string desktopLocation = fromDesktop ? *own : ancestor(*own, 3);
    const std::string receiverLocation = (fs::path(desktopLocation) / receiverPlace).lexically_normal().string();
    // A symbolic link on the way could put any bundle at the receiver's place.
    if (resolved(receiverLocation) != receiverLocation) return unavailable();
    // Going up three components proves nothing by itself: a receiver copied elsewhere has
    // ancestors too, so its own path must equal the expected place.
    if (!fromDesktop && *own != receiverLocation) return unavailable();

    // The identifier seen so far only chose the layout; from here both bundles are read afresh by
    // location, and the desktop's own identifier selects the row.
    const auto desktop = Bundle::open(desktopLocation);
    const auto receiver = Bundle::open(receiverLocation);
    if (!desktop || !receiver) return unavailable();
    if (desktop->boolean("MovraEmbeddedReceiver") != true) return unavailable();
    const auto desktopIdentifier = desktop->identifier();
    const Pairing* pairing = desktopIdentifier ? pairingOf(*desktopIdentifier) : nullptr;
    if (pairing == nullptr) return unavailable();
    // An absent key compares unequal to any text, so a missing entry fails like a wrong one.
    if (desktop->text("MovraEnvironment") != pairing->environment) return unavailable();
    if (receiver->identifier() != pairing->receiver) return unavailable();
    if (desktop->text("MovraReceiverBundleIdentifier") != pairing->receiver) return unavailable();
    if (!allowedEndpoint(*pairing, desktop->text("MovraReceiverEndpoint").value_or(""))) return unavailable();
    // An empty validator counts as a refusal, since calling it would throw.
    if (!validate || !validate(desktopLocation) || !validate(receiverLocation)) return unavailable();

    return {versionText(*desktop).value_or(std::string(unavailableText)),
            versionText(*receiver).value_or(std::string(unavailableText))};
}
