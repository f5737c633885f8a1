#include "desktop/supervision/ReceiverConsentOwner.h"

#include "platform/Bundle.h"
#include "platform/ClaudeNativeTrust.h"
#include "platform/ClaudeProcessStamp.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSignature.h"
#include "platform/RunningApplications.h"

#include <array>
#include <filesystem>

namespace {

using OwnerFailure = ReceiverConsentOwner::BootstrapOwnerFailure;
using OwnerKind = ReceiverConsentOwner::BootstrapOwnerFailureKind;

std::optional<std::string> canonicalPath(const std::string& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

bool samePath(const std::string& a, const std::string& b)
{
    const auto ra = canonicalPath(a);
    return ra && ra == canonicalPath(b);
}

// The parent pid of any live process, also another user's (/proc/PID/stat is readable by all).
std::optional<std::int32_t> parentOf(std::int32_t pid)
{
    auto directory = ClaudeProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto fields = ClaudeProcessStamp::readStatAt(directory->get());
    if (!fields || fields->pid != pid) return std::nullopt;
    return fields->parent;
}

std::expected<void, OwnerFailure> verifyBundle(const std::string& path, const std::string& identifier)
{
    const auto requirement = CodeRequirement::parse("identifier \"" + identifier + "\"");
    if (!requirement)
        return std::unexpected(OwnerFailure{OwnerKind::requirement, ReceiverConsentOwner::requirementInvalid});
    auto code = CodeSignature::verify(path, &*requirement);
    if (!code) {
        const auto status = ReceiverConsentOwner::status(code.error());
        const auto kind = code.error() == CodeSignature::Error::unreadable ? OwnerKind::staticCode : OwnerKind::signature;
        return std::unexpected(OwnerFailure{kind, status});
    }
    return {};
}

} // namespace

std::int32_t ReceiverConsentOwner::status(CodeSignature::Error error)
{
    switch (error) {
    case CodeSignature::Error::unreadable: return staticCodeNotFound;
    case CodeSignature::Error::notSigned: return unsigned_;
    case CodeSignature::Error::requirement:
    case CodeSignature::Error::untrusted: return requirementFailed;
    case CodeSignature::Error::modified:
    case CodeSignature::Error::changed: return staticCodeChanged;
    case CodeSignature::Error::malformed:
    case CodeSignature::Error::badSignature:
    case CodeSignature::Error::badKey:
    case CodeSignature::Error::writeFailed: return signatureInvalid;
    }
    return signatureInvalid;
}

bool ReceiverConsentOwner::supportedDesktopIdentifier(std::string_view identifier)
{
    static constexpr std::array<std::string_view, 4> supported{
        "com.movra.web-desktop.prod", "com.movra.web-desktop.dev", "com.movra.web-desktop.verification.prod",
        "com.movra.web-desktop.verification"};
    for (const auto name : supported) {
        if (name == identifier) return true;
    }
    return false;
}

bool ReceiverConsentOwner::isCurrentConsentProcess(std::int32_t pid) const
{
    if (pid < 1) return false;
    const auto lock = files_.liveLockPID();
    if (!lock || !*lock || parentOf(**lock) != pid) return false;

    const auto application = RunningApplications::read(pid, false);
    // Code replaced on disk is not the code of the bundle any more.
    if (!application || application->codeChanged || !application->bundlePath) return false;
    const auto bundle = Bundle::open(*application->bundlePath);
    if (!bundle || bundle->identifier() != configuration_.receiverIdentifier) return false;
    if (!samePath(*application->bundlePath, configuration_.embeddedReceiverPath)) return false;
    const auto embedded = Bundle::open(configuration_.embeddedReceiverPath);
    if (!embedded) return false;
    const auto executable = embedded->executablePath();
    if (!executable || !samePath(application->executablePath, *executable)) return false;

    // The same process still, and still the lock holder's parent.
    const auto again = RunningApplications::read(pid, false);
    return again && again->startTicks == application->startTicks && parentOf(**lock) == pid;
}

std::optional<std::int32_t> ReceiverConsentOwner::currentConsentProcessIdentifier() const
{
    const auto lock = files_.liveLockPID();
    if (!lock || !*lock) return std::nullopt;
    const auto parent = parentOf(**lock);
    if (!parent || !isCurrentConsentProcess(*parent)) return std::nullopt;
    return parent;
}

std::expected<void, OwnerFailure> ReceiverConsentOwner::verifyBootstrapOwner(std::int32_t pid) const
{
    if (!isCurrentConsentProcess(pid)) return std::unexpected(OwnerFailure{OwnerKind::owner, 0});
    const auto embedded = Bundle::open(configuration_.embeddedReceiverPath);
    if (!configuration_.enabled || !embedded || embedded->integer("MovraAccountManagementVersion") != 1
        || !supportedDesktopIdentifier(configuration_.desktopIdentifier)) {
        return std::unexpected(OwnerFailure{OwnerKind::unsupported, 0});
    }
    if (auto ok = verifyBundle(configuration_.desktopBundlePath, configuration_.desktopIdentifier); !ok) return ok;
    if (auto ok = verifyBundle(configuration_.embeddedReceiverPath, configuration_.receiverIdentifier); !ok) return ok;

    const auto requirement = CodeRequirement::parse("identifier \"" + configuration_.receiverIdentifier + "\"");
    if (!requirement) return std::unexpected(OwnerFailure{OwnerKind::requirement, requirementInvalid});
    if (!ClaudeNativeTrust::runningCode(pid, &*requirement))
        return std::unexpected(OwnerFailure{OwnerKind::signature, guestInvalid});
    // The owner may have changed while the signatures were checked.
    if (!isCurrentConsentProcess(pid)) return std::unexpected(OwnerFailure{OwnerKind::owner, 0});
    return {};
}
