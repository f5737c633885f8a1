#pragma once

// Which receiver app owns the consent channel, and whether it and both apps
// are correctly signed before an account is handed to it. Processes are read
// from /proc; no outside tool is run.
//
// Besides the bundles on disk, the owner's running code is checked too: a
// bundle replaced on disk after the receiver started proves nothing about the
// code that runs.

#include "desktop/supervision/ReceiverPrivateFiles.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace CodeSignature {
enum class Error;
}

class ReceiverConsentOwner final {
public:
    struct Configuration {
        bool enabled = false;                // the embedded receiver is enabled
        std::string desktopBundlePath;       // the desktop app's own bundle
        std::string desktopIdentifier;       // its bundle identifier
        std::string embeddedReceiverPath;    // Contents/Helpers/<receiver>.app
        std::string receiverIdentifier;      // the receiver's bundle identifier
    };

    enum class BootstrapOwnerFailureKind : std::uint8_t { staticCode, requirement, signature, owner, unsupported };
    struct BootstrapOwnerFailure {
        BootstrapOwnerFailureKind kind = BootstrapOwnerFailureKind::owner;
        std::int32_t status = 0; // the signature layer's status, for the diagnostics
        bool operator==(const BootstrapOwnerFailure&) const = default;
    };

    // Statuses carried by the failures (the platform's code-signing numbers).
    static constexpr std::int32_t staticCodeNotFound = -67068;
    static constexpr std::int32_t unsigned_ = -67062;
    static constexpr std::int32_t signatureInvalid = -67061;
    static constexpr std::int32_t requirementFailed = -67050;
    static constexpr std::int32_t requirementInvalid = -67052;
    static constexpr std::int32_t staticCodeChanged = -67034;
    static constexpr std::int32_t guestInvalid = -67063;
    static std::int32_t status(CodeSignature::Error error);

    ReceiverConsentOwner(Configuration configuration, ReceiverPrivateFiles files)
        : configuration_(std::move(configuration)), files_(std::move(files)) {}

    // The pid is the embedded receiver app whose child holds the live service lock.
    bool isCurrentConsentProcess(std::int32_t pid) const;
    // That receiver app's pid.
    std::optional<std::int32_t> currentConsentProcessIdentifier() const;
    // The first failing check before an account may be handed to `pid`.
    std::expected<void, BootstrapOwnerFailure> verifyBootstrapOwner(std::int32_t pid) const;

    static bool supportedDesktopIdentifier(std::string_view identifier);

private:
    Configuration configuration_;
    ReceiverPrivateFiles files_;
};
