#pragma once

// The versions of the desktop app and of its embedded receiver app. They are
// told only when the two bundles on disk form the genuine pair: the receiver at
// its fixed place inside the desktop app, declared by it with matching
// identifiers, environment and endpoint, and both bundles validated. Either app
// reads them from its own bundle; no Qt, so both apps link it.

#include "platform/Bundle.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct ReceiverProductVersions {
    std::string desktop;
    std::string receiver;

    bool operator==(const ReceiverProductVersions&) const = default;

    // What stands for a version that cannot be told.
    static constexpr std::string_view unavailableText = "확인 불가";
    // Both versions unavailable.
    static ReceiverProductVersions unavailable();

    // A check of a bundle location; true when the bundle there may be trusted.
    using Validate = std::function<bool(const std::string& location)>;
    // The location has a valid static code signature (no requirement).
    static bool validSignature(const std::string& location);

    // For the running app's bundle.
    static ReceiverProductVersions read();
    // `bundle` is the running app's bundle, the desktop app's or the embedded receiver's.
    static ReceiverProductVersions read(const Bundle& bundle, const Validate& validate = validSignature);

    // "<short version> (<build>)": the short version two to four dot-separated
    // decimal numbers of at most 48 bytes, the build 1 to 20 decimal digits;
    // absent otherwise.
    static std::optional<std::string> versionText(std::string_view shortVersion, std::string_view build);
    // The same from a bundle's CFBundleShortVersionString and CFBundleVersion,
    // which must both be text.
    static std::optional<std::string> versionText(const Bundle& bundle);
};
