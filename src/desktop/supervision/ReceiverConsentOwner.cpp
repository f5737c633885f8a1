/*
 * Decides whether a pid is the embedded receiver app whose child holds the service lock, and
 * verifies the signatures of both bundles and of the code that runs. The owner question goes from
 * the lock to the holder's parent, and from there to that parent's bundle and executable. The
 * bootstrap check asks it before and after the signature work, which it skips when marks taken now
 * equal those of the last passing check. Remembered results live in one Reuse object behind its
 * mutex, shared by copies of the owner; the mutex is not held while signatures are checked.
 */
#include "desktop/supervision/ReceiverConsentOwner.h"

#include "platform/Bundle.h"
#include "platform/CodeTrust.h"
#include "platform/ProcessStamp.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSignature.h"
#include "platform/CodeSignatureManifest.h"
#include "platform/RunningApplications.h"

#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>

// What a passing check rests on, beside the checks that run every time.
struct ReceiverConsentOwner::Marks {
    // The files whose identities a seal check of a bundle rests on: its
    // folder, manifest and Info.plist, and its seal in the records.
    struct Bundle {
        FileIdentity folder;
        FileIdentity manifest;
        FileIdentity information;
        FileIdentity seal;
        bool operator==(const Bundle&) const = default;
    };
    ProcessStamp receiver;
    ProcessStamp service; // the holder of the service lock
    FileIdentity code;    // the file the receiver runs
    // The desktop bundle comes first, then the embedded receiver, in the order marks() fills them.
    std::array<Bundle, 2> bundles;
    // Being defaulted, the comparison takes in a newly added field at once, and a difference in
    // one field is enough to force the full check.
    bool operator==(const Marks&) const = default;
};

namespace {

using OwnerFailure = ReceiverConsentOwner::BootstrapOwnerFailure;
using OwnerKind = ReceiverConsentOwner::BootstrapOwnerFailureKind;

// Unlike a plain text comparison this needs the file to exist; a path that does not resolve gives
// nothing, never the unresolved text.
std::optional<std::string> canonicalPath(const std::string& path)
{
    std::error_code error;
    auto canonical = std::filesystem::canonical(path, error);
    if (error) return std::nullopt;
    return canonical.string();
}

// The parent pid of any live process, also another user's (/proc/PID/stat is readable by all).
std::optional<std::int32_t> parentOf(std::int32_t pid)
{
    // The open directory stays bound to one process: if that process ends, reads through it fail
    // instead of reaching a new owner of the pid.
    auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto fields = ProcessStamp::readStatAt(directory->get());
    if (!fields || fields->pid != pid) return std::nullopt;
    return fields->parent;
}

// A null `records` is passed on as it is. The kind `requirement` means that the identifier made no
// parsable requirement; a bundle that fails a parsed one is reported as `signature`, with
// requirementFailed as its status.
std::expected<void, OwnerFailure> verifyBundle(const std::string& path, const std::string& identifier,
                                               const CodeSignature::BundleRecords* records)
{
    const auto requirement = CodeRequirement::parse("identifier \"" + identifier + "\"");
    if (!requirement)
        return std::unexpected(OwnerFailure{OwnerKind::requirement, ReceiverConsentOwner::requirementInvalid});
    auto code = CodeSignature::verify(path, &*requirement, records);
    if (!code) {
        const auto status = ReceiverConsentOwner::status(code.error());
        const auto kind = code.error() == CodeSignature::Error::unreadable ? OwnerKind::staticCode : OwnerKind::signature;
        return std::unexpected(OwnerFailure{kind, status});
    }
    return {};
}

std::optional<ReceiverConsentOwner::Marks::Bundle> bundleMarks(const std::string& path, const CodeSignature::BundleRecords& records)
{
    // The manifest and Info.plist are looked up below this descriptor, so they belong to the very
    // folder whose identity is taken, even if the path is swapped meanwhile.
    UniqueFd folder(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    const auto regularAt = [&](const std::string& relative) -> std::optional<FileIdentity> {
        struct stat status {};
        // A symbolic link at the file's own place is not followed and, not being a regular file,
        // leaves the bundle without marks.
        if (::fstatat(folder.get(), relative.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(status.st_mode))
            return std::nullopt;
        return FileIdentity::fromStat(status);
    };
    const auto identity = FileIdentity::of(folder.get());
    if (!identity) return std::nullopt;
    const auto manifest = regularAt(std::string("Contents/") + CodeSignature::manifestDirectory + "/"
                                    + CodeSignature::manifestName);
    const auto information = regularAt("Contents/Info.plist");
    // The seal's name is derived from the folder's identity, so a replaced folder leads to a
    // different seal name.
    const auto seal = FileIdentity::read(records.base() + "/" + std::string(CodeSignature::BundleRecords::folderName)
                                               + "/" + CodeSignature::BundleRecords::sealName(*identity));
    if (!manifest || !information || !seal || !seal->isRegular()) return std::nullopt;
    return ReceiverConsentOwner::Marks::Bundle{*identity, *manifest, *information, *seal};
}

} // namespace

// What the embedded receiver's Info.plist says, read again only when the file
// changes; its path resolved once.
struct ReceiverConsentOwner::Embedded {
    std::string path; // canonical
    // Empty while no read of the file is confirmed; the next call then reads the bundle again.
    std::optional<FileIdentity> information;
    std::optional<std::string> identifier;
    // Empty when the bundle names no executable or its path does not resolve, and then no process
    // passes as the receiver.
    std::optional<std::string> executable; // canonical
    std::optional<std::int64_t> managementVersion;
};

// The mutex guards the three results below. Each one is optional, and an empty one costs a full
// look, not a refusal.
struct ReceiverConsentOwner::Reuse {
    std::mutex lock;
    std::optional<Marks> verified;
    std::optional<Embedded> embedded;
    std::optional<Confirmed> confirmed;
};

bool ReceiverConsentOwner::Confirmed::stillHolds(std::int32_t asked, const ProcessStamp::StatFields& now,
                                                 std::string_view reported) const
{
    // A pid taken again by another process starts at another time; code
    // replaced on disk shows as " (deleted)", which no confirmed path ends with.
    return asked == pid && now.pid == pid && !now.ended() && now.startTicks == startTicks && reported == executable;
}

bool ReceiverConsentOwner::stillConfirmed(std::int32_t pid, const std::string& executable) const
{
    std::optional<Confirmed> confirmed;
    {
        // Copied out so that the reads from /proc below run without the lock.
        std::lock_guard guard(reuse_->lock);
        confirmed = reuse_->confirmed;
    }
    if (!confirmed || confirmed->pid != pid || confirmed->executable != executable) return false;
    const auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return false;
    // Start time and executable link are read through the same directory, so both describe one
    // process.
    const auto fields = ProcessStamp::readStatAt(directory->get());
    const auto link = ProcessStamp::executableAt(directory->get());
    return fields && link && confirmed->stillHolds(pid, *fields, *link);
}

// Returns a copy, because another thread may refresh the shared one as soon as the lock is
// released.
std::optional<ReceiverConsentOwner::Embedded> ReceiverConsentOwner::embedded() const
{
    std::lock_guard guard(reuse_->lock);
    auto& kept = reuse_->embedded;
    // A failed resolution is not remembered, so a later call tries again.
    if (!kept) {
        const auto path = canonicalPath(configuration_.embeddedReceiverPath);
        if (!path) return std::nullopt;
        kept = Embedded{*path, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    }
    const auto information = FileIdentity::read(kept->path + "/Contents/Info.plist");
    if (!information || !information->isRegular()) return std::nullopt;
    // An empty remembered identity differs from any real one, so this also covers the first read.
    if (kept->information != *information) {
        const auto bundle = Bundle::open(kept->path);
        if (!bundle) return std::nullopt;
        const auto executable = bundle->executablePath();
        // Dropped before the fields change and set again only after the second look below. If the
        // file changed in between, this caller still gets the values read, but the next one reads
        // anew.
        kept->information.reset();
        kept->identifier = bundle->identifier();
        kept->executable = executable ? canonicalPath(*executable) : std::nullopt;
        kept->managementVersion = bundle->integer("MovraAccountManagementVersion");
        // Kept only when the file read is the one whose identity was taken.
        const auto again = FileIdentity::read(kept->path + "/Contents/Info.plist");
        if (again && *again == *information) kept->information = *information;
    }
    return kept;
}

ReceiverConsentOwner::ReceiverConsentOwner(Configuration configuration, ReceiverPrivateFiles files)
    : configuration_(std::move(configuration)), files_(std::move(files)), reuse_(std::make_shared<Reuse>())
{
}

std::optional<CodeSignature::BundleRecords> ReceiverConsentOwner::records() const
{
    if (configuration_.records) return configuration_.records();
    return CodeSignature::BundleRecords::standard(std::chrono::system_clock::now());
}

// Gives either the complete set or nothing. With nothing to compare, the caller falls back to the
// full signature check.
std::optional<ReceiverConsentOwner::Marks> ReceiverConsentOwner::marks(std::int32_t pid,
                                                                      const CodeSignature::BundleRecords& records) const
{
    const auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::nullopt;
    const auto receiver = ProcessStamp::readAt(directory->get(), pid);
    // Opening the link in /proc reaches the file the process really runs, even when another file
    // now lies at its path.
    UniqueFd executable(::openat(directory->get(), "exe", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    std::optional<FileIdentity> code;
    if (executable) {
        if (const auto identity = FileIdentity::of(executable.get())) code = *identity;
    }
    const auto lock = files_.liveLockPID();
    if (!receiver || !code || !lock || !*lock) return std::nullopt;
    const auto service = ProcessStamp::read(**lock);
    const auto desktop = bundleMarks(configuration_.desktopBundlePath, records);
    const auto embedded = bundleMarks(configuration_.embeddedReceiverPath, records);
    // The lock was read anew here, so its holder must again prove to be a child of `pid`;
    // otherwise the marks would describe some other pair of processes.
    if (!service || service->parent != pid || !desktop || !embedded) return std::nullopt;
    return Marks{*receiver, *service, *code, {*desktop, *embedded}};
}

std::int32_t ReceiverConsentOwner::status(CodeSignature::Error error)
{
    // There is no default case, so compilers that warn about unhandled enumerators can point out a
    // new error. The return after the switch serves values outside the enumeration.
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
    // Linux reports 0 as the parent of pid 1, so 0 must not pass as an owner.
    if (pid < 1) return false;
    const auto lock = files_.liveLockPID();
    // The lock is read once, and the same holder serves both the parent check and the closer look
    // at the receiver.
    return lock && *lock && parentOf(**lock) == pid && runsEmbeddedReceiver(pid, **lock);
}

bool ReceiverConsentOwner::runsEmbeddedReceiver(std::int32_t pid, std::int32_t holder) const
{
    // The bundle's Info.plist is looked at every time: a changed one is read again.
    const auto embedded = this->embedded();
    if (!embedded || embedded->identifier != configuration_.receiverIdentifier) return false;
    // The short way: a confirmed process needs no second full look, but the confirmation says
    // nothing about the lock, so the holder's parent is still checked.
    if (embedded->executable && stillConfirmed(pid, *embedded->executable)) return parentOf(holder) == pid;
    const auto application = RunningApplications::read(pid, false);
    // Code replaced on disk is not the code of the bundle any more.
    if (!application || application->codeChanged || !application->bundlePath) return false;
    // The paths /proc reports are resolved already.
    if (*application->bundlePath != embedded->path) return false;
    if (!embedded->executable || application->executablePath != *embedded->executable) return false;

    // The same process still, and still the lock holder's parent.
    const auto again = RunningApplications::read(pid, false);
    // An equal start time shows that the pid was not reused between the two reads, so the paths
    // compared above belong to this process.
    if (!again || again->startTicks != application->startTicks || parentOf(holder) != pid) return false;
    std::lock_guard guard(reuse_->lock);
    // Replaces the one process remembered so far; the next question about the same pid can take
    // the short way.
    reuse_->confirmed = Confirmed{pid, application->startTicks, application->executablePath};
    return true;
}

std::optional<std::int32_t> ReceiverConsentOwner::currentConsentProcessIdentifier() const
{
    const auto lock = files_.liveLockPID();
    if (!lock || !*lock) return std::nullopt;
    // The lock is read once for both the parent and its check.
    const auto parent = parentOf(**lock);
    if (!parent || *parent < 1 || !runsEmbeddedReceiver(*parent, **lock)) return std::nullopt;
    return parent;
}

// Stops at the first failure: the desktop bundle, then the receiver bundle, then the running
// process. `records` may be null, and the bundles are then checked without them.
std::expected<void, OwnerFailure> ReceiverConsentOwner::verifySignatures(std::int32_t pid,
                                                                         const CodeSignature::BundleRecords* records) const
{
    if (auto ok = verifyBundle(configuration_.desktopBundlePath, configuration_.desktopIdentifier, records); !ok) return ok;
    if (auto ok = verifyBundle(configuration_.embeddedReceiverPath, configuration_.receiverIdentifier, records); !ok)
        return ok;
    const auto requirement = CodeRequirement::parse("identifier \"" + configuration_.receiverIdentifier + "\"");
    if (!requirement) return std::unexpected(OwnerFailure{OwnerKind::requirement, requirementInvalid});
    // Whatever goes wrong with the running code, the reported status is guestInvalid.
    if (!CodeTrust::runningCode(pid, &*requirement))
        return std::unexpected(OwnerFailure{OwnerKind::signature, guestInvalid});
    return {};
}

std::expected<void, OwnerFailure> ReceiverConsentOwner::verifyBootstrapOwner(std::int32_t pid) const
{
    // Each refusal also forgets the last passing check, so the next call verifies signatures again
    // even if its marks are unchanged. It takes the mutex itself, so it must not be called with
    // that mutex held.
    const auto refuse = [this](OwnerFailure failure) {
        std::lock_guard guard(reuse_->lock);
        reuse_->verified.reset();
        return std::unexpected(failure);
    };
    if (!isCurrentConsentProcess(pid)) return refuse({OwnerKind::owner, 0});
    const auto embedded = this->embedded();
    // A missing management version differs from 1 and is refused like a wrong one.
    if (!configuration_.enabled || !embedded || embedded->managementVersion != 1
        || !supportedDesktopIdentifier(configuration_.desktopIdentifier)) {
        return refuse({OwnerKind::unsupported, 0});
    }
    const auto records = this->records();
    // Taken before the signature check, so that a change during the check shows up in the
    // comparison afterwards.
    const auto before = records ? marks(pid, *records) : std::nullopt;
    bool reused = false;
    if (before) {
        std::lock_guard guard(reuse_->lock);
        // `before` has a value here, so an empty remembered check cannot count as equal.
        reused = reuse_->verified == before;
    }
    if (!reused) {
        if (auto ok = verifySignatures(pid, records ? &*records : nullptr); !ok) return refuse(ok.error());
        // Kept only when nothing it rests on moved while the signatures were checked.
        const auto after = before ? marks(pid, *records) : std::nullopt;
        std::lock_guard guard(reuse_->lock);
        // If, say, the service restarted during the check, its stamp differs and nothing is kept:
        // this call may still pass, but the next one does the full check.
        reuse_->verified = after && after == before ? after : std::nullopt;
    }
    // The owner may have changed while the signatures were checked.
    if (!isCurrentConsentProcess(pid)) return refuse({OwnerKind::owner, 0});
    return {};
}
