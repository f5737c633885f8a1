#pragma once

// Which receiver app owns the consent channel, and whether it and both apps
// are correctly signed before an account is handed to it. Processes are read
// from /proc; no outside tool is run.
//
// Besides the bundles on disk, the owner's running code is checked too: a
// bundle replaced on disk after the receiver started proves nothing about the
// code that runs.
//
// The policy sync asks for the owner check four times a minute. Both bundles
// are checked through the per-user records of checked bundles, and a passing
// check is reused by the same owner object (and its copies) while what it
// established stands: the receiver app and its service are the same
// processes (pid, start time, pidfd inode), the receiver runs the same
// executable file, and each bundle's folder, manifest, Info.plist and seal
// are the files they were. Anything missing or unreadable among those, or a
// bundle without a seal (storage or modes the records refuse), gets the full
// check every time. The owner question itself comes with every heartbeat: the
// embedded receiver's path is resolved once, its Info.plist read again only
// when the file changes, and the receiver app a full look confirmed is known
// again by its pid, start time and executable link (`Confirmed`).

#include "desktop/supervision/ReceiverPrivateFiles.h"
#include "platform/CodeSignatureRecords.h"
#include "platform/ProcessStamp.h"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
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
        // The records of checked bundles; unset: the user's own, as of the check's start.
        std::function<std::optional<CodeSignature::BundleRecords>()> records;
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

    ReceiverConsentOwner(Configuration configuration, ReceiverPrivateFiles files);

    // The pid is the embedded receiver app whose child holds the live service lock.
    bool isCurrentConsentProcess(std::int32_t pid) const;
    // That receiver app's pid.
    std::optional<std::int32_t> currentConsentProcessIdentifier() const;
    // The first failing check before an account may be handed to `pid`.
    std::expected<void, BootstrapOwnerFailure> verifyBootstrapOwner(std::int32_t pid) const;

    static bool supportedDesktopIdentifier(std::string_view identifier);

    // The receiver app the last full owner check confirmed. The heartbeat asks
    // again every few seconds: the same process (pid and start time, not
    // ended) still running the same, undeleted executable needs neither its
    // status nor a second look; anything else gets the full check.
    struct Confirmed {
        std::int32_t pid = 0;
        std::uint64_t startTicks = 0;
        std::string executable; // as /proc reports it
        bool stillHolds(std::int32_t pid, const ProcessStamp::StatFields& now, std::string_view executable) const;
    };

    struct Marks;

private:
    struct Embedded;
    std::optional<Embedded> embedded() const;
    // `pid`, the parent of the lock's `holder`, runs the embedded receiver's code.
    bool runsEmbeddedReceiver(std::int32_t pid, std::int32_t holder) const;
    // `pid` is the receiver the last full check confirmed, running `executable` still.
    bool stillConfirmed(std::int32_t pid, const std::string& executable) const;
    std::optional<CodeSignature::BundleRecords> records() const;
    std::optional<Marks> marks(std::int32_t pid, const CodeSignature::BundleRecords& records) const;
    std::expected<void, BootstrapOwnerFailure> verifySignatures(std::int32_t pid,
                                                                const CodeSignature::BundleRecords* records) const;

    Configuration configuration_;
    ReceiverPrivateFiles files_;
    // Shared by copies: they check the same bundles for the same owner. A
    // check may run on a worker while another runs on the main thread.
    struct Reuse;
    std::shared_ptr<Reuse> reuse_;
};
