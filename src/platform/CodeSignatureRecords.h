#pragma once

// Records of bundles verified in full, kept in the user's cache folder so that
// a later process hashes only what changed since. A record lists, for every
// file of the sealed tree, the identity it had when it was hashed (device,
// inode, size, modification and change times in nanoseconds, mode, owner) and
// the SHA-256 the manifest lists for it, under the digest of the manifest it
// was checked against and of the anchors the checking program trusted. A file
// whose identity differs in any field is hashed again; a record of another
// manifest or another set of anchors is not used at all.
//
// What a record trusts: the person's own account, root, and the disk
// beneath. A file's identity does not follow every change of its bytes: a
// write(2) or truncate sets the change time to the clock's time, but a write
// through a shared mapping whose page is already dirty sets no time at all,
// and a change beneath the file system (a disk image edited and mounted again
// on the same loop device, a network server, a FUSE daemon, another system on
// a removable disk) keeps every key. So:
// - A file is recorded, and a record is used for it, only when none but the
//   person (the effective user) and root can write it and every folder from
//   it up to the bundle's root: each owned by one of them, with no write bit
//   for its group or others (an ACL that lets anyone else write shows as the
//   group write bit, its mask), and only on the bundle's own mount. Whoever
//   else could write it is never trusted to leave it as it was recorded; the
//   person's own processes could as well write the bundle itself.
// - The mode says who can open the file for writing now, not who holds it
//   open so: another user who opened or mapped it writable while it was
//   theirs to write still writes. So a file is recorded only when, once its
//   status showed it kept so, no one held it open for writing
//   (heldOpenForWritingByNone), tested before its bytes are read. From then on
//   only the person and root can open it for writing, and anyone else could
//   do so again only after a change of its mode, owner or ACL, which moves
//   its change time out of the record: a record so made needs no test when
//   it is used. Records and seals of the earlier form, made without the
//   test, are not read (their first line names the form).
// - A bundle or executable is recorded or checked from its record only on a
//   local file system of a disk fixed in the machine, or in memory
//   (FixedStorage.h); elsewhere every check hashes every file.
// - Within those bounds a change through write(2) or truncate sets the file's
//   change time to the clock's time, which no process without the power to
//   set the system clock can choose. A file is recorded only when its change
//   time lies `settleTime` before the moment its check began, so every later
//   such change, even one in the same coarse clock tick as the file's last
//   change or on a file system of whole-second times, gives a change time the
//   record does not hold; rewriting a file in place with the same size and
//   inode is caught the same way.
// - The folder is the user's own (0700, opened without following links) and
//   each record an exact private file (0600, the user's, bounded), read like
//   every shared file. Another user can neither write nor plant one. A process
//   of the same user that could write a record could as well write the bundle
//   it describes wherever that bundle is the user's, including the checking
//   executable itself; where the bundle is root's, its files cannot change
//   under the user and a record can only repeat what they are.
// - A check from a record does not verify the manifest's signature again: the
//   record holds the digest of the whole manifest file, signature line
//   included, that a full check under the same anchors verified, and the same
//   bytes verify the same way. Nor does it check a nested bundle again when its
//   manifest's bytes hash to what the outer (signed) manifest lists: the full
//   check that first recorded this outer manifest checked the nested bundle
//   with exactly those bytes, and over the tree this check has just matched to
//   that list. A forged record gains nothing by this: one that vouches for a
//   file's hash already makes any file pass under a genuine signed manifest,
//   so the signature adds nothing against its writer, only against the other
//   users, who cannot write one.
// A stand-alone executable (one that no bundle check covers, such as a vendor's
// engine) is recorded the same way, as a tree of one file: its identity and
// the code hash its full check found. Its trailer is still read on every
// check and must name that code hash and a key an anchor trusts for its
// team; the hashing of its code and the verifying of the trailer's
// signature are spared, and only while its identity is the recorded one and
// the bounds above hold for it. An executable of a recorded bundle is trusted
// the same way in the process that checked it. The process's own cache of
// checked executables follows the same rules: a file is remembered only when
// it had settled before its check began, and only within those bounds.
// A seal beside a record spares a check of an unchanged bundle the reading of
// the record and of the manifest: written by a check that passed, under the
// same anchors, when every file of the tree and the manifest had settled and
// every file was checked (hashed or found in the record), it holds the digest
// of the walk's listing (every folder's and file's path in the walk's order,
// the manifest's too, each folder's device, mode and owner (the bundle's own
// folder and the manifest's included), and each file's identity in the fields
// a record keeps),
// the code hash of the manifest's signed body and the digest of the Info.plist.
// A later check that walks a tree whose listing has that digest has found
// every file, the manifest included, with the identity whose bytes that check
// verified, and no entry added, removed or renamed, by the argument above; it
// reads only the manifest's head and the Info.plist for their keys, and hashes
// only the Info.plist (which must be the sealed one) and the listing. Anything
// else falls back to the record.
// Every failure to read or write a record falls back to hashing everything;
// a record never turns a failing check into a passing one for a file whose
// identity differs from the one recorded.

#include "platform/FileIdentity.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace CodeSignature {

struct RecordedFile {
    std::string path; // relative to the bundle
    FileIdentity file;
    std::array<std::uint8_t, 32> hash{};
    bool operator==(const RecordedFile&) const = default;
};

struct BundleRecord {
    std::array<std::uint8_t, 32> anchors{};  // digest of the trusted anchors
    std::array<std::uint8_t, 32> manifest{}; // SHA-256 of the manifest file
    std::vector<RecordedFile> files;         // sorted by path, no path twice
    bool operator==(const BundleRecord&) const = default;
};

constexpr std::size_t maxRecordBytes = 32 * 1024 * 1024;
constexpr std::size_t maxRecordFiles = 100000;

// A record as a check reads it: its text, held to every rule of parseRecord,
// with the line of each file found by its path and read only when asked for.
// A check of an unchanged bundle thus builds no copy of the record's files.
class RecordView final {
public:
    static std::optional<RecordView> parse(std::string text);

    const std::array<std::uint8_t, 32>& anchors() const { return anchors_; }
    const std::array<std::uint8_t, 32>& manifest() const { return manifest_; }
    std::size_t size() const { return lines_.size(); }
    struct Found {
        std::size_t index;
        std::array<std::uint8_t, 32> hash;
    };
    // The file `path` when its recorded identity is exactly `file`: its
    // position and recorded hash.
    std::optional<Found> find(std::string_view path, const FileIdentity& file) const;
    // The file at a position `find` gave.
    RecordedFile at(std::size_t index) const;

private:
    struct Line {
        std::string_view path;
        std::string_view text;
    };
    // Held on the heap, so that the views into it survive a move of the view.
    std::unique_ptr<const std::string> text_;
    std::array<std::uint8_t, 32> anchors_{};
    std::array<std::uint8_t, 32> manifest_{};
    std::vector<Line> lines_;
};

struct BundleSeal {
    std::array<std::uint8_t, 32> anchors{}; // digest of the trusted anchors
    std::array<std::uint8_t, 32> code{};    // the bundle's code hash: SHA-256 of the manifest's signed body
    std::array<std::uint8_t, 32> tree{};    // SHA-256 of the walk's listing
    std::array<std::uint8_t, 32> info{};    // SHA-256 of Contents/Info.plist
    bool operator==(const BundleSeal&) const = default;
};

// One spelling only, as for records.
std::optional<BundleSeal> parseSeal(std::string_view text);
std::string writeSeal(const BundleSeal& seal);

// One spelling only: `parseRecord(writeRecord(r)) == r`, and a text that is
// not exactly what writeRecord makes is refused.
std::optional<BundleRecord> parseRecord(std::string_view text);
std::string writeRecord(const BundleRecord& record);

// The digest of the anchors compiled into this program.
std::array<std::uint8_t, 32> anchorsDigest();

// Whether none but `person` and root can write a file or folder of this
// identity: owned by one of them, no write bit for its group or others.
bool writableOnlyBy(const FileIdentity& file, std::uint32_t person);
// Whether no one holds the file open for writing now, a shared writable
// mapping included: a read lease, which the kernel refuses while any writer
// holds the file, taken and let go at once. False too where no lease can be
// taken: a file of root or another user checked by an ordinary user (a lease
// needs the file's owner or CAP_LEASE), a file system without leases, a
// descriptor open for writing.
bool heldOpenForWritingByNone(int fd);

class BundleRecords final {
public:
    // Files whose last change is younger than this at the check's start are
    // hashed every time instead of being recorded.
    static constexpr std::chrono::seconds settleTime{3};
    // Records kept in the folder; past this a new one empties the folder first.
    static constexpr std::size_t folderLimit = 64;
    static constexpr std::string_view folderName = "movra-code-signature";

    // `folder` is the user's cache base (the record folder is made in it);
    // `now` is the time the check starts.
    BundleRecords(std::string base, std::chrono::system_clock::time_point now) : base_(std::move(base)), now_(now) {}
    // $XDG_CACHE_HOME when it is absolute, else the home folder's ".cache".
    static std::optional<BundleRecords> standard(std::chrono::system_clock::time_point now);

    const std::string& base() const { return base_; }
    std::chrono::system_clock::time_point now() const { return now_; }
    // True when a file of this identity may be recorded now.
    bool settled(const FileIdentity& file) const { return settledAt(file, now_); }
    // True when the file's last change lies `settleTime` before `now`.
    static bool settledAt(const FileIdentity& file, std::chrono::system_clock::time_point now);

    // The record of the bundle directory of this identity, when there is a readable one.
    std::optional<BundleRecord> load(const FileIdentity& bundle) const;
    std::optional<RecordView> view(const FileIdentity& bundle) const;
    // Best effort: a failure leaves things as they were.
    void save(const FileIdentity& bundle, const BundleRecord& record) const;
    static std::string recordName(const FileIdentity& bundle);

    // The seal of the bundle directory of this identity, when there is a
    // readable one made under these anchors.
    std::optional<BundleSeal> seal(const FileIdentity& bundle) const;
    // Best effort.
    void saveSeal(const FileIdentity& bundle, const BundleSeal& seal) const;
    static std::string sealName(const FileIdentity& bundle);

    // The code hash recorded for a stand-alone executable of exactly this identity.
    std::optional<std::array<std::uint8_t, 32>> executable(const FileIdentity& file) const;
    // Best effort, and only for a file that has settled.
    void saveExecutable(const FileIdentity& file, const std::array<std::uint8_t, 32>& codeHash) const;

private:
    std::string base_;
    std::chrono::system_clock::time_point now_;
};

} // namespace CodeSignature
