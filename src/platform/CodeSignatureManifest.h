#pragma once

// The bundle manifest (its layout is in CodeSignature.h) and the walk of a
// bundle's tree that both the verification and the signing step make.
// Internal to the signature layer.

#include "platform/CodeSignatureTrailer.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodeSignature {

inline constexpr std::string_view bundleTag = "movra-bundle-manifest/v1\n";
inline constexpr const char* manifestDirectory = "_MovraSignature";
inline constexpr const char* manifestName = "Manifest";
inline constexpr std::size_t maxManifest = 16 * 1024 * 1024;
inline constexpr std::size_t maxEntries = 100000;
inline constexpr int maxTreeDepth = 32;

struct Entry {
    std::string path;
    bool directory = false;
    bool executable = false;
    CodeHash hash{};
    bool operator==(const Entry&) const = default;
};

struct Manifest {
    std::string identifier;
    std::string team;
    std::optional<PublicKey> key;
    std::vector<Entry> entries;
    std::string_view body; // the signed lines, in the parsed text
    std::optional<Signature> signature;
};

std::string manifestBody(const std::string& identifier, const std::string& team, const std::optional<PublicKey>& key,
                         const std::vector<Entry>& entries);
std::optional<Manifest> parseManifest(std::string_view text);
// The identifier, team and key from the first four lines of a manifest (the
// start of its text is enough), by the same rules; no entries, body or
// signature. For a manifest whose whole bytes a sealed earlier check read.
std::optional<Manifest> parseManifestHead(std::string_view text);
// With `identity`, also that of the file read (from its open descriptor);
// with `unwritten`, whether no one held it open for writing before it was read.
std::optional<std::string> readFileAt(int directory, const char* name, std::size_t maxSize,
                                      FileIdentity* identity = nullptr, bool* unwritten = nullptr);
// The SHA-256 of what readFileAt would read, without keeping the bytes.
std::optional<CodeHash> hashFileAt(int directory, const char* name, std::size_t maxSize);

struct Walk {
    std::vector<Entry> entries;
    std::vector<std::string> nestedBundles; // relative paths of Contents/Helpers/*.app
    Error error = Error::unreadable;
    bool failed = false;
    // A verification's earlier record, whose files of the same identity are
    // not hashed again; and what this walk may record for the next one.
    const RecordView* previous = nullptr;
    const BundleRecords* records = nullptr;
    // Files hashed now that may be recorded, and the positions in `previous`
    // of the files that stood for the rest.
    std::vector<RecordedFile> recordable;
    std::vector<std::size_t> reused;
    std::size_t hashed = 0;
    std::size_t counted = 0; // entries met, as the limit counts them
    // With `listed`, the digest of the listing of every entry and the
    // identity checked for each file, which a seal holds (BundleSeal); fed as
    // the walk goes, since the listing's own pages would cost a new process
    // more than hashing it. With `statOnly` the
    // walk makes just that listing, in one thread as it lists each folder:
    // no file is opened, no entry kept, any refusal just a failed walk; the
    // executables of the MacOS folders are gathered to be vouched for once
    // the listing proves to be the sealed one.
    bool listed = false;
    bool statOnly = false;
    Sha256 listing;
    std::vector<FileIdentity> executables;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();
    // About how many entries the tree holds, when the caller can tell: a
    // large tree is listed by several threads from its start (but for statOnly).
    std::size_t expected = 0;

    std::optional<RecordView::Found> recorded(const std::string& path, const FileIdentity& file) const
    {
        if (!previous) return std::nullopt;
        return previous->find(path, file);
    }
};

// Adds a file, or a folder's device, mode and owner, to a walk's listing (when it keeps one).
void listFile(Walk& walk, const std::string& path, const FileIdentity& file);
void listFolder(Walk& walk, const std::string& path, const FileIdentity& folder);

// The manifest lists whole paths in byte order, which is not the walk's order:
// "receiver-tokens.json" sorts before the files inside "receiver/".
void sortByPath(std::vector<Entry>& entries);
// Lists the bundle tree below `directory`. `verifyCode` makes each file in a
// "MacOS" folder pass executable validation. A record stands for a file, and
// a file is recorded or remembered, only when none but the person and root
// can write it and every folder above it up to `directory`, and it lies on
// the bundle's own mount (whether that mount is fixed storage is the
// caller's to decide, before it gives the walk any records).
void walkTree(int directory, bool verifyCode, Walk& walk);
// The bundle's Info.plist; with `hash`, also its SHA-256.
std::expected<PropertyList::Dictionary, Error> bundleInformation(int bundle, CodeHash* hash);
// The part of an enclosing bundle's walk that lies in its nested bundle at
// `prefix`, as a walk of the nested bundle itself lists it: the enclosing walk
// has already hashed and validated every file in it.
Walk nestedWalk(const Walk& outer, const std::string& prefix);

// The process's cache of checked executables, which the walk feeds.
// An executable of a bundle whose code a recorded check hashed: a later check
// in this process reads only its signed trailer.
void vouch(const FileIdentity& identity);
// Only a file that had settled when its check began: a change in the same
// tick of the clock as its last one would leave its identity as it is.
void remember(const FileIdentity& identity, const CodeSigningInformation& information,
              std::chrono::system_clock::time_point started);

} // namespace CodeSignature
