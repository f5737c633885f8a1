/*
 * Judges an update twice: the archive's bytes against their signature, and the unpacked bundle by
 * its signer and build. Each check stops at its first failure and returns one Error, which can be
 * turned into text for a message.
 */
#include "platform/UpdateArchive.h"

#include "platform/CodeSignature.h"
#include "platform/UpdatePolicy.h"

#include <unistd.h>

#include <memory>

namespace UpdateArchive {

const char* describe(Error error)
{
    switch (error) {
    case Error::unreadable: return "the archive cannot be read";
    case Error::badSignature: return "the archive's signature does not verify";
    case Error::notArchive: return "not an archive";
    case Error::absolutePath: return "an absolute path";
    case Error::traversal: return "a path that climbs out";
    case Error::link: return "a link";
    case Error::special: return "a device, FIFO or socket";
    case Error::outsideBundle: return "an entry outside the bundle";
    case Error::tooManyEntries: return "too many entries";
    case Error::tooLarge: return "too large";
    case Error::io: return "could not write the extracted tree";
    case Error::bundleInvalid: return "the bundle's signature does not verify";
    case Error::wrongSigner: return "the bundle is not signed for this app";
    case Error::wrongBuild: return "the bundle is not the announced build";
    case Error::unavailable: return "the archive reader could not be loaded";
    }
    return "unknown";
}

std::expected<void, Error> verify(int fd, std::uint64_t length, const UpdateSignature::Signature& signature,
                                  const UpdateSignature::PublicKey& key)
{
    // Reading has to start at byte 0 wherever the shared offset was left; a descriptor that cannot
    // seek, such as a pipe, ends here as unreadable.
    if (::lseek(fd, 0, SEEK_SET) != 0) return std::unexpected(Error::unreadable);
    auto verified = UpdateSignature::verifyArchive(fd, length, signature, key);
    if (verified) return {};
    switch (verified.error()) {
    case UpdateSignature::Error::unreadable: return std::unexpected(Error::unreadable);
    case UpdateSignature::Error::tooLarge: return std::unexpected(Error::tooLarge);
    // Any other failure, a missing signature included, counts as a bad one, so an error added
    // later still refuses the archive.
    default: return std::unexpected(Error::badSignature);
    }
}

std::expected<void, Error> checkBundle(const std::string& bundlePath, const Expected& expected)
{
    // Cleared before verifying, so that no result kept from an earlier check answers for this
    // path.
    CodeSignature::clearCache();
    auto code = CodeSignature::verify(bundlePath);
    if (!code || !code->bundle) return std::unexpected(Error::bundleInvalid);
    const CodeSigningInformation& signing = code->signing;
    // The team has to equal both the compiled-in product team and the running bundle's; if those
    // two differ, no bundle passes.
    if (signing.anchor != TrustAnchors::Kind::product || signing.team != TrustAnchors::productTeam()
        || signing.team != expected.team || signing.identifier != expected.identifier)
        return std::unexpected(Error::wrongSigner);
    const auto version = signing.information ? PropertyList::text(*signing.information, "CFBundleVersion") : std::nullopt;
    const auto build = version ? DesktopUpdatePolicy::build(*version) : std::nullopt;
    // Only equality passes: with 42 announced, 43 is refused like 41. A missing or unparsable
    // version also ends here.
    if (!build || *build != expected.build) return std::unexpected(Error::wrongBuild);
    return {};
}

} // namespace UpdateArchive
