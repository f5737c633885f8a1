#include "platform/CodeSignature.h"

#include "platform/CodeSignatureManifest.h"
#include "platform/FixedStorage.h"

#include "common/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace CodeSignature {

namespace {

constexpr std::size_t cacheLimit = 32;

// The process's cache of validated executables, keyed by the file identity
// taken from the open descriptor; any change to the file changes the key.
struct Cache {
    std::mutex lock;
    std::unordered_map<FileIdentity, CodeSigningInformation> entries;
    // Executables of a bundle whose code a recorded check hashed: their
    // trailers are read (not their code hashed) once something asks for them.
    std::unordered_set<FileIdentity> recorded;
};

Cache& cache()
{
    static Cache instance;
    return instance;
}

} // namespace

void vouch(const FileIdentity& identity)
{
    std::lock_guard guard(cache().lock);
    if (cache().recorded.size() >= cacheLimit) cache().recorded.clear();
    cache().recorded.insert(identity);
}

void remember(const FileIdentity& identity, const CodeSigningInformation& information,
              std::chrono::system_clock::time_point started)
{
    if (!BundleRecords::settledAt(identity, started)) return;
    std::lock_guard guard(cache().lock);
    if (cache().entries.size() >= cacheLimit) cache().entries.clear();
    cache().entries.insert_or_assign(identity, information);
}

namespace {

bool satisfies(const CodeSigningInformation& information, const CodeRequirement* requirement)
{
    return !requirement || requirement->satisfiedBy(information);
}

// Whether the nested bundle's manifest has exactly the digest `listed`.
bool sealedManifest(int bundle, const CodeHash& listed)
{
    UniqueFd contents(::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    UniqueFd signatureDirectory(
        contents ? ::openat(contents.get(), manifestDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW) : -1);
    if (!signatureDirectory) return false;
    const auto hash = hashFileAt(signatureDirectory.get(), manifestName, maxManifest);
    return hash && *hash == listed;
}

constexpr std::string_view manifestPath = "Contents/_MovraSignature/Manifest";

// What a seal holds beside the walk's listing: the bundle's own folder, and
// the manifest's folder and file, which the walk leaves out.
void listSignature(Walk& walk, const FileIdentity& bundle, const FileIdentity& signatureFolder,
                   const FileIdentity& manifest)
{
    listFolder(walk, "", bundle);
    listFolder(walk, std::string("Contents/") + manifestDirectory, signatureFolder);
    listFile(walk, std::string(manifestPath), manifest);
}

// None but the person and root can write it, and it lies on the bundle's mount.
bool keptWith(const FileIdentity& file, const FileIdentity& bundle)
{
    return file.device == bundle.device && writableOnlyBy(file, static_cast<std::uint32_t>(::geteuid()));
}

// Whether nothing but the manifest sits in the signature folder.
std::expected<void, Error> onlyManifest(int signatureDirectory)
{
    const int listFd = ::dup(signatureDirectory);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0) ::close(listFd);
        return std::unexpected(Error::unreadable);
    }
    // The copy shares the folder's read position, which an earlier listing may have moved.
    ::rewinddir(listing);
    bool extra = false;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name != "." && name != ".." && name != manifestName) extra = true;
    }
    ::closedir(listing);
    if (extra) return std::unexpected(Error::modified);
    return {};
}

// A check of a bundle whose tree, manifest included, is listed as its seal
// holds it; nothing when it is not, and the record then decides. The
// manifest's bytes are the ones the sealing check parsed whole and verified
// (its nested bundles as well): only its head is read again, for its keys.
std::optional<std::expected<StaticCode, Error>> sealedBundle(int bundle, int signatureDirectory, const std::string& path,
                                                             const CodeRequirement* requirement,
                                                             const FileIdentity& identity, const BundleSeal& seal)
{
    if (!onlyManifest(signatureDirectory)) return std::nullopt;
    UniqueFd manifestFd(::openat(signatureDirectory, manifestName, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    const auto signatureFolder = FileIdentity::of(signatureDirectory);
    if (!signatureFolder || !manifestFd || ::fstat(manifestFd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    Walk walk;
    walk.statOnly = true;
    walk.listed = true;
    walkTree(bundle, true, walk);
    if (walk.failed) return std::nullopt;
    listSignature(walk, identity, *signatureFolder, FileIdentity::fromStat(status));
    if (walk.listing.final() != seal.tree) return std::nullopt;
    // The head is a few hundred bytes: an identifier and a team are short.
    char head[4096];
    const ssize_t got = ::pread(manifestFd.get(), head, sizeof head, 0);
    // Only the head of the manifest the listing matched is the sealed one: a
    // write between its status and the read shows in its identity.
    const auto read = FileIdentity::of(manifestFd.get());
    if (!read || *read != FileIdentity::fromStat(status)) return std::nullopt;
    const auto manifest = got > 0 ? parseManifestHead(std::string_view(head, static_cast<std::size_t>(got))) : std::nullopt;
    if (!manifest) return std::nullopt;
    const auto anchor = anchorFor(manifest->key, manifest->team);
    if (!anchor) return std::nullopt;
    CodeHash infoHash{};
    auto information = bundleInformation(bundle, &infoHash);
    if (!information || infoHash != seal.info) return std::nullopt;
    if (PropertyList::text(*information, "CFBundleIdentifier") != manifest->identifier) return std::nullopt;
    const auto after = FileIdentity::of(bundle);
    if (!after || *after != identity) return std::unexpected(Error::changed);
    for (const FileIdentity& executable : walk.executables) vouch(executable);
    StaticCode code;
    code.path = path;
    code.file = identity;
    code.bundle = true;
    code.signing.identifier = manifest->identifier;
    code.signing.team = manifest->team;
    code.signing.codeHash = seal.code;
    code.signing.anchor = *anchor;
    code.signing.information = std::move(*information);
    if (!satisfies(code.signing, requirement)) return std::unexpected(Error::requirement);
    return code;
}

// The bundle's own folder and its signature folder, each with the identity
// it had when opened.
struct SignedFolders {
    FileIdentity bundle;
    UniqueFd signatureDirectory;
    FileIdentity signatureFolder;
};

std::expected<SignedFolders, Error> openSignedFolders(int bundle)
{
    const auto identity = FileIdentity::of(bundle);
    if (!identity) return std::unexpected(Error::unreadable);
    UniqueFd contents(::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!contents) return std::unexpected(Error::unreadable);
    UniqueFd signatureDirectory(::openat(contents.get(), manifestDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!signatureDirectory) return std::unexpected(Error::notSigned);
    const auto signatureFolder = FileIdentity::of(signatureDirectory.get());
    if (!signatureFolder) return std::unexpected(Error::unreadable);
    return SignedFolders{
        .bundle = *identity, .signatureDirectory = std::move(signatureDirectory), .signatureFolder = *signatureFolder};
}

// A manifest read whole, its signature verified (or vouched for by the
// record of these very bytes), and nothing else beside it.
struct CheckedManifest {
    Manifest manifest; // without its body, whose text is gone
    CodeHash codeHash{};
    CodeHash digest{}; // of the whole file, as a record names it
    FileIdentity file{};
    bool unwritten = false; // no one held it open for writing when it was read
    TrustAnchors::Kind anchor = TrustAnchors::Kind::adhoc;
    std::optional<RecordView> previous;
};

std::expected<CheckedManifest, Error> checkedManifest(const SignedFolders& folders, const BundleRecords* records)
{
    CheckedManifest checked;
    auto text = readFileAt(folders.signatureDirectory.get(), manifestName, maxManifest, &checked.file,
                           records ? &checked.unwritten : nullptr);
    if (!text) return std::unexpected(Error::notSigned);
    auto manifest = parseManifest(*text);
    if (!manifest) return std::unexpected(Error::malformed);
    // The signed body is the text up to its signature line.
    std::tie(checked.codeHash, checked.digest) = hashBytesAndPrefix(*text, manifest->body.size());
    if (records) {
        checked.previous = records->view(folders.bundle);
        if (checked.previous && checked.previous->manifest() != checked.digest) checked.previous.reset();
    }
    const auto anchor = anchorFor(manifest->key, manifest->team);
    if (!anchor) return std::unexpected(anchor.error());
    checked.anchor = *anchor;
    // A record holds the digest of the very manifest file, signature line and
    // all, that a full check under these anchors verified: the same bytes
    // verify the same way. (CodeSignatureRecords.h says why a record written
    // by another process of this user proves no less than the bundle's own files.)
    if (manifest->key && !checked.previous
        && !verifySignature(*manifest->key, bundleTag, manifest->body, *manifest->signature)) {
        return std::unexpected(Error::badSignature);
    }
    // Its pages serve the walk's lists: in a new process each fresh page costs
    // more than the work done on it.
    manifest->body = {};
    text.reset();
    // Nothing else may sit beside the manifest.
    if (auto alone = onlyManifest(folders.signatureDirectory.get()); !alone) return std::unexpected(alone.error());
    checked.manifest = std::move(*manifest);
    return checked;
}

// The tree as it is now, which must be exactly the manifest's list. With
// `given`, the enclosing bundle's walk of this nested one.
std::expected<Walk, Error> walkAgainst(int bundle, const CheckedManifest& checked, const BundleRecords* records,
                                       const Walk* given)
{
    Walk walk;
    if (given) {
        walk = *given;
    } else {
        walk.previous = checked.previous ? &*checked.previous : nullptr;
        walk.records = records;
        walk.listed = records != nullptr;
        if (records) walk.started = records->now();
        walk.entries.reserve(checked.manifest.entries.size());
        walk.expected = checked.manifest.entries.size();
        walkTree(bundle, true, walk);
        if (walk.failed) return std::unexpected(walk.error);
        sortByPath(walk.entries);
    }
    if (walk.entries != checked.manifest.entries) return std::unexpected(Error::modified);
    return walk;
}

std::expected<StaticCode, Error> verifyBundleAt(int bundle, const std::string& path, const CodeRequirement* requirement,
                                                const BundleRecords* records, const Walk* given = nullptr);

// Each nested bundle the walk found passes a check of its own over the
// enclosing walk's part of the tree.
std::expected<void, Error> checkNested(int bundle, const std::string& path, const Walk& walk, bool recorded)
{
    for (const std::string& nested : walk.nestedBundles) {
        UniqueFd nestedFd(::openat(bundle, nested.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!nestedFd) return std::unexpected(Error::unreadable);
        // The full check that first recorded this very manifest checked the
        // nested bundle with the manifest bytes the signed list names, and its
        // tree is the one this walk matched against that list: with those
        // bytes, it passes again.
        if (recorded) {
            const std::string sealedPath = nested + "/Contents/" + manifestDirectory + "/" + manifestName;
            const auto listed = std::find_if(walk.entries.begin(), walk.entries.end(),
                                             [&](const Entry& entry) { return entry.path == sealedPath; });
            if (listed != walk.entries.end() && !listed->directory && sealedManifest(nestedFd.get(), listed->hash)) continue;
        }
        const Walk inner = nestedWalk(walk, nested);
        const auto code = verifyBundleAt(nestedFd.get(), path + "/" + nested, nullptr, nullptr, &inner);
        if (!code) return std::unexpected(code.error());
    }
    return {};
}

// The Info.plist read for its keys, which must be the one the manifest lists
// and name the manifest's identifier; `hash` gets its digest.
std::expected<PropertyList::Dictionary, Error> listedInformation(int bundle, const Manifest& manifest, CodeHash& hash)
{
    auto information = bundleInformation(bundle, &hash);
    if (!information) return std::unexpected(information.error());
    const auto listed = std::find_if(manifest.entries.begin(), manifest.entries.end(),
                                     [](const Entry& entry) { return entry.path == "Contents/Info.plist"; });
    if (listed == manifest.entries.end() || listed->directory || listed->hash != hash) return std::unexpected(Error::modified);
    if (PropertyList::text(*information, "CFBundleIdentifier") != manifest.identifier) return std::unexpected(Error::malformed);
    return information;
}

// What a passing check leaves for the next process: the record, written only
// when it tells the next check something new (not when every file of the
// record stood for itself again: its paths are unique, so each was taken
// once, and nothing was hashed that could be added); and the seal, only when
// the record stands for every file of the tree and the manifest had settled too.
void recordCheck(const BundleRecords& records, const SignedFolders& folders, const CheckedManifest& checked, Walk& walk,
                 const CodeHash& infoHash)
{
    const FileIdentity& bundle = folders.bundle;
    const bool sealable = walk.listed && walk.recordable.size() == walk.hashed
        && BundleRecords::settledAt(checked.file, walk.started) && keptWith(bundle, bundle)
        && keptWith(folders.signatureFolder, bundle) && keptWith(checked.file, bundle) && checked.unwritten;
    const auto& previous = checked.previous;
    if (!previous || !walk.recordable.empty() || walk.reused.size() != previous->size()) {
        BundleRecord record{.anchors = anchorsDigest(), .manifest = checked.digest, .files = std::move(walk.recordable)};
        record.files.reserve(record.files.size() + walk.reused.size());
        for (const std::size_t known : walk.reused) record.files.push_back(previous->at(known));
        std::sort(record.files.begin(), record.files.end(),
                  [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
        records.save(bundle, record);
    }
    if (sealable) {
        listSignature(walk, bundle, folders.signatureFolder, checked.file);
        records.saveSeal(bundle, BundleSeal{.anchors = anchorsDigest(), .code = checked.codeHash, .tree = walk.listing.final(),
                                            .info = infoHash});
    }
}

std::expected<StaticCode, Error> verifyBundleAt(int bundle, const std::string& path, const CodeRequirement* requirement,
                                                const BundleRecords* records, const Walk* given)
{
    auto folders = openSignedFolders(bundle);
    if (!folders) return std::unexpected(folders.error());
    // Storage that can change beneath the kernel gets the full check, every time.
    if (records && !given && !FixedStorage::holdsKept(bundle)) records = nullptr;
    if (records && !given) {
        if (const auto seal = records->seal(folders->bundle)) {
            if (auto code = sealedBundle(bundle, folders->signatureDirectory.get(), path, requirement, folders->bundle, *seal)) {
                return std::move(*code);
            }
        }
    }
    auto checked = checkedManifest(*folders, records);
    if (!checked) return std::unexpected(checked.error());
    auto walk = walkAgainst(bundle, *checked, records, given);
    if (!walk) return std::unexpected(walk.error());
    if (auto nested = checkNested(bundle, path, *walk, checked->previous.has_value()); !nested) {
        return std::unexpected(nested.error());
    }
    CodeHash infoHash{};
    auto information = listedInformation(bundle, checked->manifest, infoHash);
    if (!information) return std::unexpected(information.error());
    const auto after = FileIdentity::of(bundle);
    if (!after || *after != folders->bundle) return std::unexpected(Error::changed);

    StaticCode code;
    code.path = path;
    code.file = folders->bundle;
    code.bundle = true;
    code.signing.identifier = checked->manifest.identifier;
    code.signing.team = checked->manifest.team;
    code.signing.codeHash = checked->codeHash;
    code.signing.anchor = checked->anchor;
    code.signing.information = std::move(*information);
    if (!satisfies(code.signing, requirement)) return std::unexpected(Error::requirement);
    if (records) recordCheck(*records, *folders, *checked, *walk, infoHash);
    return code;
}

} // namespace

const char* describe(Error error)
{
    switch (error) {
    case Error::unreadable: return "not a readable executable or bundle";
    case Error::notSigned: return "not signed";
    case Error::malformed: return "malformed signature";
    case Error::untrusted: return "signed by an untrusted key";
    case Error::badSignature: return "the signature does not verify";
    case Error::modified: return "modified after signing";
    case Error::changed: return "changed during the check";
    case Error::requirement: return "does not satisfy the requirement";
    case Error::badKey: return "unusable signing key";
    case Error::writeFailed: return "cannot write the signature";
    }
    return "unknown error";
}

bool validIdentifier(std::string_view identifier)
{
    if (identifier.empty() || identifier.size() > 255) return false;
    return std::all_of(identifier.begin(), identifier.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    });
}

bool validTeam(std::string_view team)
{
    if (team.empty() || team.size() > 64) return false;
    return std::all_of(team.begin(), team.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); });
}

void clearCache()
{
    std::lock_guard guard(cache().lock);
    cache().entries.clear();
    cache().recorded.clear();
}

std::expected<StaticCode, Error> verifyDescriptor(int fd, const std::string& path, const CodeRequirement* requirement,
                                                  const BundleRecords* records)
{
    const auto started = records ? records->now() : std::chrono::system_clock::now();
    const auto identity = FileIdentity::of(fd);
    if (!identity || !identity->isRegular()) return std::unexpected(Error::unreadable);
    StaticCode code;
    code.path = path;
    code.file = *identity;
    // An earlier check stands for the file only where none but the person and
    // root can write it, on storage only this machine writes (CodeSignatureRecords.h).
    const bool kept = writableOnlyBy(*identity, static_cast<std::uint32_t>(::geteuid())) && FixedStorage::holdsKept(fd);
    if (!kept) records = nullptr;
    bool vouched = false;
    if (kept) {
        std::lock_guard guard(cache().lock);
        const auto found = cache().entries.find(*identity);
        if (found != cache().entries.end()) {
            code.signing = found->second;
            code.kept = true;
        }
        vouched = cache().recorded.contains(*identity);
    }
    if (code.signing.identifier.empty()) {
        // Whose code a recorded check stands for needs only its trailer, and
        // the trailer must name the code hash that check found. The identity
        // is one whose every byte, the trailer's too, that full check
        // validated, its signature included, so neither is checked again.
        std::optional<CodeHash> recorded;
        if (!vouched && records) recorded = records->executable(*identity);
        std::optional<CodeSigningInformation> fromTrailer;
        if (vouched || recorded) {
            const auto trailer = signedTrailer(fd, *identity, true);
            if (!trailer) return std::unexpected(trailer.error());
            // Trusted unverified only as bytes of that identity: a write after
            // the status shows in the identity, as in the full check.
            const auto after = FileIdentity::of(fd);
            if (!after || *after != *identity) return std::unexpected(Error::changed);
            if (vouched || trailer->first.codeHash == *recorded) {
                auto information = informationOf(trailer->first, trailer->second);
                if (!information) return std::unexpected(information.error());
                fromTrailer = std::move(*information);
            }
        }
        bool keep = kept;
        if (fromTrailer) {
            code.signing = std::move(*fromTrailer);
        } else {
            // Recorded or remembered only when no one holds it open for
            // writing either, tested before its bytes are read (CodeSignatureRecords.h).
            keep = kept && heldOpenForWritingByNone(fd);
            auto information = validateExecutable(fd, *identity);
            if (!information) return std::unexpected(information.error());
            code.signing = std::move(*information);
            if (records && keep) records->saveExecutable(*identity, code.signing.codeHash);
        }
        code.kept = keep && BundleRecords::settledAt(*identity, started);
        if (keep) remember(*identity, code.signing, started);
    }
    if (!satisfies(code.signing, requirement)) return std::unexpected(Error::requirement);
    return code;
}

std::expected<StaticCode, Error> verify(const std::string& path, const CodeRequirement* requirement,
                                        const BundleRecords* records)
{
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(Error::unreadable);
    // A FIFO would block the open: refused by its type instead. O_NONBLOCK
    // changes nothing for the reads of a regular file.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(Error::unreadable);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(Error::unreadable);
    if (S_ISDIR(status.st_mode)) return verifyBundleAt(fd.get(), path, requirement, records);
    return verifyDescriptor(fd.get(), path, requirement, records);
}

} // namespace CodeSignature
