/*
 * Turns bundle records and seals into text and back, and keeps them as small files in a folder
 * under the user's cache base. Reading goes from a folder identity to a file name, through the
 * folder checks and a strict parse, to a comparison with the digest of the current anchors; a
 * failure on that path yields an empty result, so callers see a miss. Saving runs the other way
 * and drops failures silently. The writers and parsers share one field order and must change
 * together. A stand-alone executable reuses the record format as a tree of one file.
 */
#include "platform/CodeSignatureRecords.h"

#include "common/Crypto.h"
#include "common/PrivateFiles.h"
#include "platform/CodeSignature.h"
#include "platform/CodeSignatureTrailer.h"
#include "platform/TrustAnchors.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <charconv>
#include <cstdlib>

namespace CodeSignature {

namespace {

// The newline belongs to the header, so a first line that merely begins with this text, such as
// one ending in "20", is refused.
constexpr std::string_view header = "movra-bundle-record 2\n";
constexpr std::string_view recordPrefix = "bundle-";
constexpr std::string_view recordSuffix = ".record";
constexpr std::string_view sealSuffix = ".seal";
constexpr std::string_view sealHeader = "movra-bundle-seal 2\n";
// A seal has a fixed length of about 300 bytes, four digests in hex with their labels, so this
// bound leaves ample room while keeping a read small.
constexpr std::size_t maxSealBytes = 4096;
constexpr std::string_view temporaryPrefix = "bundle-record-";
// The one entry of a stand-alone executable's record.
constexpr std::string_view executableEntry = "executable";

// Splits off the next field up to a space; false when there is none.
bool field(std::string_view& rest, std::string_view& out)
{
    // The last item of a line has no space after it and so is not a field: "12 a b" gives "12" and
    // leaves "a b". This lets a path, which comes last, contain spaces. On failure `rest` is
    // unchanged.
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return false;
    out = rest.substr(0, space);
    rest.remove_prefix(space + 1);
    return true;
}

// Decimal without a sign, a leading zero or more digits than the type holds.
template <typename T>
bool number(std::string_view& rest, T& out)
{
    std::string_view text;
    // "0" is accepted and "007" is not, so a value has a single spelling. The field is already
    // consumed when a later test fails, so a caller must give up the whole line.
    if (!field(rest, text) || text.empty() || (text.size() > 1 && text[0] == '0')) return false;
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
    // from_chars reports a value too large for T instead of wrapping it: 4294967296 is refused for
    // a 32-bit field.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

void appendNumber(std::string& out, std::uint64_t value)
{
    // The largest 64-bit value has 20 digits, so the buffer is always big enough and `error` needs
    // no test. The space added after the digits is the separator that field() looks for.
    char digits[24];
    const auto [end, error] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
    out.push_back(' ');
}

// One file's line, "file " and all, without a copy of its path.
bool parseFields(std::string_view line, FileIdentity& file, std::array<std::uint8_t, 32>& hash, std::string_view& path)
{
    // The fields are read in the order writeRecord appends them. The outputs may be partly filled
    // when this returns false, so callers must not use them then.
    if (!line.starts_with("file ")) return false;
    line.remove_prefix(5);
    std::uint64_t size = 0, seconds = 0, nanoseconds = 0, changeSeconds = 0, changeNanoseconds = 0;
    std::uint32_t mode = 0;
    std::string_view hashText;
    if (!number(line, file.device) || !number(line, file.inode) || !number(line, size) || !number(line, seconds)
        || !number(line, nanoseconds) || !number(line, changeSeconds) || !number(line, changeNanoseconds)
        || !number(line, mode) || !number(line, file.owner) || !field(line, hashText)) {
        return false;
    }
    // Only regular files are recorded; times are what a file system can hold.
    constexpr std::uint64_t maxSigned = static_cast<std::uint64_t>(INT64_MAX);
    // These bounds come before the casts below, which would otherwise change a value silently: a
    // mode of 98724 (65536 + 33188) would shrink to 33188, an ordinary 0644 file, and pass for it.
    if (size > maxSigned || seconds > maxSigned || changeSeconds > maxSigned || nanoseconds > 999'999'999
        || changeNanoseconds > 999'999'999 || mode > 0xffff || !S_ISREG(mode)) {
        return false;
    }
    const auto digest = unhex<32>(hashText);
    // What remains of the line after the hash is the path, spaces included.
    if (!digest || !validManifestPath(line)) return false;
    file.size = static_cast<std::int64_t>(size);
    file.seconds = static_cast<std::int64_t>(seconds);
    file.nanoseconds = static_cast<std::int64_t>(nanoseconds);
    file.changeSeconds = static_cast<std::int64_t>(changeSeconds);
    file.changeNanoseconds = static_cast<std::int64_t>(changeNanoseconds);
    file.mode = static_cast<std::uint16_t>(mode);
    hash = *digest;
    // A view into the caller's text, valid only as long as that text is.
    path = line;
    return true;
}

// Walks a record's text by its rules, handing each file's line to `take`
// (path, line, identity, hash); false when the text breaks any of them.
template <typename Take>
bool walkRecord(std::string_view text, std::array<std::uint8_t, 32>& anchorsOut, std::array<std::uint8_t, 32>& manifestOut,
                Take&& take)
{
    // The cheap tests come first: a text cut short lacks the closing line and is refused before
    // any line is parsed.
    if (text.size() > maxRecordBytes || !text.starts_with(header) || !text.ends_with("\nend\n")) return false;
    text.remove_prefix(header.size());
    // Takes the next line off `text` without its newline, so the emptiness of `text` later shows
    // whether anything follows "end".
    const auto line = [&text](std::string_view& out) {
        const auto feed = text.find('\n');
        if (feed == std::string_view::npos) return false;
        out = text.substr(0, feed);
        text.remove_prefix(feed + 1);
        return true;
    };
    std::string_view current;
    if (!line(current) || !current.starts_with("anchors ")) return false;
    const auto anchors = unhex<32>(current.substr(8));
    if (!line(current) || !current.starts_with("manifest ")) return false;
    const auto manifest = unhex<32>(current.substr(9));
    if (!anchors || !manifest) return false;
    anchorsOut = *anchors;
    manifestOut = *manifest;
    std::size_t count = 0;
    std::string_view last;
    while (line(current)) {
        // Tested before the file limit, so a record of exactly maxRecordFiles files is still
        // accepted. Text after the first "end" makes the record invalid.
        if (current == "end") return text.empty();
        if (count >= maxRecordFiles) return false;
        FileIdentity file{};
        std::array<std::uint8_t, 32> hash{};
        std::string_view path;
        if (!parseFields(current, file, hash, path)) return false;
        // Strictly ascending byte order refuses duplicates as well as disorder, and
        // RecordView::find depends on it for its binary search. "B" comes before "a" in this
        // order.
        if (count > 0 && !(last < path)) return false;
        // Called before the rest of the text has been checked, so whatever `take` gathered must be
        // thrown away if the walk ends in false.
        take(path, current, file, hash);
        last = path;
        ++count;
    }
    return false;
}

std::optional<std::string> cacheBase()
{
    // A relative or empty value is passed over as if the variable were unset; the same holds for
    // HOME below.
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return std::string(cache);
    std::string home;
    if (const char* variable = std::getenv("HOME"); variable && variable[0] == '/') {
        home = variable;
    } else {
        // The password entry, as the home folder is found elsewhere.
        std::vector<char> buffer(16384);
        passwd entry {};
        passwd* found = nullptr;
        // The call returns 0 with `found` null when the user has no entry, so both are tested. The
        // entry's strings lie in `buffer`, which is why the folder is copied into `home` before
        // this block ends.
        if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir
            || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        home = found->pw_dir;
    }
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // A home of "/" becomes empty first, giving "/.cache" and not "//.cache"; "/home/a//" has by
    // now become "/home/a".
    return (home == "/" ? std::string() : home) + "/.cache";
}

// The record folder, made when missing. The base may be the system's to
// resolve (a home reached through a link stays usable), but it must be the
// user's and closed to other users' writes, or the folder could be swapped.
std::optional<UniqueFd> recordFolder(const std::string& base, bool create)
{
    // A NUL inside the string would end the path early at c_str(), and a different folder would be
    // opened.
    if (base.empty() || base.front() != '/' || base.find('\0') != std::string::npos) return std::nullopt;
    UniqueFd baseFd(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Makes just the last component: when the parent is missing too, mkdir fails and there is no
    // record folder. errno is still that of the open above.
    if (!baseFd && create && errno == ENOENT && ::mkdir(base.c_str(), 0700) == 0) {
        baseFd.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    struct stat status {};
    // The status is taken from the open descriptor, not the path, so the folder examined is the
    // one used. Mode 0755 passes; 0775 does not, as 0775 & 022 leaves 020.
    if (!baseFd || ::fstat(baseFd.get(), &status) != 0 || status.st_uid != ::geteuid() || (status.st_mode & 022) != 0) {
        return std::nullopt;
    }
    auto folder = PrivateFiles::openDirectory(baseFd.get(), BundleRecords::folderName, create, PrivateFiles::Modes::exact);
    if (!folder) return std::nullopt;
    return std::move(*folder);
}

// Keeps the folder bounded: past the limit every other record and seal goes.
void makeRoom(int folder, std::string_view keep)
{
    // A record and its seal share the name up to the suffix.
    const std::string_view stem = keep.substr(0, keep.size() - recordSuffix.size());
    // fdopendir takes over the descriptor it is given and closedir closes it, so a duplicate is
    // handed over and the caller's `folder` stays open.
    const int listFd = ::dup(folder);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0) ::close(listFd);
        return;
    }
    std::vector<std::string> others;
    std::size_t records = 0;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        const bool record = name.ends_with(recordSuffix);
        // The bundle being saved is left out of the list and the count. With `keep`
        // "bundle-5-77.record", "bundle-5-77.seal" is skipped too, and saving the same bundle
        // again does not push the folder over its limit.
        if (!name.starts_with(recordPrefix) || !(record || name.ends_with(sealSuffix)) || name.substr(0, name.rfind('.')) == stem) {
            continue;
        }
        // Copied because the entry's name may be overwritten by the next readdir.
        others.emplace_back(name);
        if (record) ++records;
        // Bounds the list at 513 names even if the folder holds far more. Stopping here leaves the
        // list over the limit, so the test below goes on to the removal.
        if (others.size() > BundleRecords::folderLimit * 8) break;
    }
    ::closedir(listing);
    // With 63 other records nothing is removed and the new one makes 64; with 64 others, all of
    // them go. The second test catches a folder filled mainly with seals, which do not count as
    // records.
    if (records < BundleRecords::folderLimit && others.size() <= BundleRecords::folderLimit * 8) return;
    for (const std::string& name : others) (void)PrivateFiles::remove(folder, name);
}

} // namespace

std::optional<BundleRecord> parseRecord(std::string_view text)
{
    // Copies the paths out of `text`, so the result may outlive it, unlike the lines of a
    // RecordView.
    BundleRecord record;
    const bool valid = walkRecord(text, record.anchors, record.manifest,
                                  [&](std::string_view path, std::string_view, const FileIdentity& file,
                                      const std::array<std::uint8_t, 32>& hash) {
                                      record.files.push_back(RecordedFile{.path = std::string(path), .file = file, .hash = hash});
                                  });
    if (!valid) return std::nullopt;
    return record;
}

std::optional<RecordView> RecordView::parse(std::string text)
{
    RecordView view;
    // The text moves to the heap before the walk, because the lines collected below point into it.
    view.text_ = std::make_unique<const std::string>(std::move(text));
    // Besides its files a valid record has four lines (header, anchors, manifest, end), so the
    // newline count is slightly more than needed and the vector does not grow during the walk.
    view.lines_.reserve(static_cast<std::size_t>(std::count(view.text_->begin(), view.text_->end(), '\n')));
    const bool valid = walkRecord(*view.text_, view.anchors_, view.manifest_,
                                  [&](std::string_view path, std::string_view line, const FileIdentity&,
                                      const std::array<std::uint8_t, 32>&) { view.lines_.push_back(Line{path, line}); });
    if (!valid) return std::nullopt;
    return view;
}

std::optional<RecordView::Found> RecordView::find(std::string_view path, const FileIdentity& file) const
{
    // Works only because walkRecord refused any text whose paths are not in ascending order.
    const auto found = std::lower_bound(lines_.begin(), lines_.end(), path,
                                        [](const Line& line, std::string_view key) { return line.path < key; });
    if (found == lines_.end() || found->path != path) return std::nullopt;
    // A file whose identity has changed gives the same empty result as a path that is not
    // recorded.
    FileIdentity recorded{};
    Found result{.index = static_cast<std::size_t>(found - lines_.begin()), .hash = {}};
    std::string_view ignored;
    // Read whole when the view was made; read again here only for its fields.
    if (!parseFields(found->text, recorded, result.hash, ignored) || recorded != file) return std::nullopt;
    return result;
}

RecordedFile RecordView::at(std::size_t index) const
{
    // An index out of range throws from lines_.at. The result of parsing is ignored because
    // parse() already accepted this same line.
    RecordedFile entry;
    std::string_view path;
    (void)parseFields(lines_.at(index).text, entry.file, entry.hash, path);
    entry.path = path;
    return entry;
}

std::optional<BundleSeal> parseSeal(std::string_view text)
{
    if (text.size() > maxSealBytes || !text.starts_with(sealHeader)) return std::nullopt;
    text.remove_prefix(sealHeader.size());
    BundleSeal seal;
    // The labels are expected in exactly this order, and each digest goes straight into its member
    // of `seal`.
    for (const auto& [label, digest] : {std::pair{std::string_view("anchors "), &seal.anchors},
                                        std::pair{std::string_view("code "), &seal.code},
                                        std::pair{std::string_view("tree "), &seal.tree},
                                        std::pair{std::string_view("info "), &seal.info}}) {
        const auto feed = text.find('\n');
        // No label contains a newline, so once the text starts with the label, `feed` is at least
        // the label's length and the subtraction below cannot wrap.
        if (feed == std::string_view::npos || !text.starts_with(label)) return std::nullopt;
        const auto value = unhex<32>(text.substr(label.size(), feed - label.size()));
        if (!value) return std::nullopt;
        *digest = *value;
        text.remove_prefix(feed + 1);
    }
    // A missing end line, or anything after it, refuses the seal.
    if (text != "end\n") return std::nullopt;
    return seal;
}

std::string writeSeal(const BundleSeal& seal)
{
    // The order of the labels must match the loop in parseSeal.
    return std::string(sealHeader) + "anchors " + Crypto::hex(seal.anchors) + "\ncode " + Crypto::hex(seal.code) + "\ntree "
        + Crypto::hex(seal.tree) + "\ninfo " + Crypto::hex(seal.info) + "\nend\n";
}

// Neither sorts nor checks: `files` must already be in ascending path order without duplicates, or
// parseRecord will refuse the text written here.
std::string writeRecord(const BundleRecord& record)
{
    std::string text(header);
    text += "anchors " + Crypto::hex(record.anchors) + "\n";
    text += "manifest " + Crypto::hex(record.manifest) + "\n";
    for (const RecordedFile& entry : record.files) {
        const FileIdentity& file = entry.file;
        text += "file ";
        appendNumber(text, file.device);
        appendNumber(text, file.inode);
        // Size and times must not be negative: -1 would be written as 18446744073709551615, which
        // parseFields refuses, and with it the whole record.
        appendNumber(text, static_cast<std::uint64_t>(file.size));
        appendNumber(text, static_cast<std::uint64_t>(file.seconds));
        appendNumber(text, static_cast<std::uint64_t>(file.nanoseconds));
        appendNumber(text, static_cast<std::uint64_t>(file.changeSeconds));
        appendNumber(text, static_cast<std::uint64_t>(file.changeNanoseconds));
        appendNumber(text, file.mode);
        appendNumber(text, file.owner);
        text += Crypto::hex(entry.hash);
        text += ' ';
        text += entry.path;
        text += '\n';
    }
    text += "end\n";
    return text;
}

std::array<std::uint8_t, 32> anchorsDigest()
{
    // Computed once per process, on first use. The order of the anchors counts as well as their
    // kind, key and team, so a change in any of these makes readUnderAnchors pass over the files
    // saved before it.
    static const std::array<std::uint8_t, 32> digest = [] {
        std::string bytes;
        for (const TrustAnchors::Anchor& anchor : TrustAnchors::all()) {
            bytes += std::to_string(static_cast<int>(anchor.kind)) + " " + Crypto::hex(anchor.publicKey) + " "
                + std::string(anchor.team) + "\n";
        }
        return hashBytes(bytes);
    }();
    return digest;
}

bool writableOnlyBy(const FileIdentity& file, std::uint32_t person)
{
    // For the person's own file 0644 passes and 0664 fails. Root's ownership does not excuse a
    // group or other write bit.
    return (file.owner == person || file.owner == 0) && (file.mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The signal is chosen before the lease is taken, so that even a break right afterwards sends
// SIGURG. The answer holds for the moment of the lease; the descriptor keeps its signal setting.
bool heldOpenForWritingByNone(int fd)
{
    // A writer's open while the lease is held breaks it and signals this
    // process: SIGURG, which is ignored unless handled, not SIGIO, which
    // would end it.
    if (::fcntl(fd, F_SETSIG, SIGURG) != 0 || ::fcntl(fd, F_SETLEASE, F_RDLCK) != 0) return false;
    ::fcntl(fd, F_SETLEASE, F_UNLCK);
    return true;
}

std::optional<BundleRecords> BundleRecords::standard(std::chrono::system_clock::time_point now)
{
    // Without a usable cache base there is no BundleRecords at all, and the caller has to do
    // without records.
    auto base = cacheBase();
    if (!base) return std::nullopt;
    return BundleRecords(std::move(*base), now);
}

bool BundleRecords::settledAt(const FileIdentity& file, std::chrono::system_clock::time_point now)
{
    using namespace std::chrono;
    const auto changed = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(file.changeSeconds) + nanoseconds(file.changeNanoseconds)));
    // The comparison is strict: a file changed at second 100 is not settled at exactly 103, only
    // after it. A change time in the future is not settled either.
    return file.changeSeconds >= 0 && changed + settleTime < now;
}

// Device 5 and inode 77 give "bundle-5-77.record". Other fields of the identity stay out of the
// name, so a bundle changed in place has its old record replaced instead of gaining a second.
std::string BundleRecords::recordName(const FileIdentity& bundle)
{
    return std::string(recordPrefix) + std::to_string(bundle.device) + "-" + std::to_string(bundle.inode)
        + std::string(recordSuffix);
}

namespace {

// A file of the record folder, parsed, when it was made under today's anchors.
template <class Parse, class Anchors>
auto readUnderAnchors(const std::string& base, const std::string& name, std::size_t maxBytes, Parse parse,
                      Anchors anchors) -> decltype(parse(std::string()))
{
    // Opened without creating, so a mere lookup leaves no folder behind.
    const auto folder = recordFolder(base, false);
    if (!folder) return std::nullopt;
    auto text = PrivateFiles::read(folder->get(), name, maxBytes, PrivateFiles::Modes::exact);
    if (!text) return std::nullopt;
    // The text is moved, which lets RecordView keep it without a second copy of what may be many
    // megabytes.
    auto parsed = parse(std::move(*text));
    if (!parsed || anchors(*parsed) != anchorsDigest()) return std::nullopt;
    return parsed;
}

} // namespace

// Keeps the text and parses a file's line again on request, where load() builds the full list of
// files.
std::optional<RecordView> BundleRecords::view(const FileIdentity& bundle) const
{
    return readUnderAnchors(
        base_, recordName(bundle), maxRecordBytes, [](std::string text) { return RecordView::parse(std::move(text)); },
        [](const RecordView& view) { return view.anchors(); });
}

std::optional<BundleRecord> BundleRecords::load(const FileIdentity& bundle) const
{
    return readUnderAnchors(
        base_, recordName(bundle), maxRecordBytes, [](const std::string& text) { return parseRecord(text); },
        [](const BundleRecord& record) { return record.anchors; });
}

void BundleRecords::save(const FileIdentity& bundle, const BundleRecord& record) const
{
    const std::string text = writeRecord(record);
    // A larger text could not be read back, since both the read and walkRecord stop at this size.
    if (text.size() > maxRecordBytes) return;
    const auto folder = recordFolder(base_, true);
    if (!folder) return;
    const std::string name = recordName(bundle);
    // Room is made before the new record is written, and the name is passed so that this bundle's
    // own record and seal survive the clearing.
    makeRoom(folder->get(), name);
    (void)PrivateFiles::replaceExact(folder->get(), name, text, maxRecordBytes, temporaryPrefix);
}

// Must match recordName up to the suffix, as makeRoom recognises a record and its seal by that
// shared part.
std::string BundleRecords::sealName(const FileIdentity& bundle)
{
    return std::string(recordPrefix) + std::to_string(bundle.device) + "-" + std::to_string(bundle.inode)
        + std::string(sealSuffix);
}

std::optional<BundleSeal> BundleRecords::seal(const FileIdentity& bundle) const
{
    return readUnderAnchors(
        base_, sealName(bundle), maxSealBytes, [](const std::string& text) { return parseSeal(text); },
        [](const BundleSeal& seal) { return seal.anchors; });
}

void BundleRecords::saveSeal(const FileIdentity& bundle, const BundleSeal& seal) const
{
    // No room is made here; surplus seals are cleared when a later save() calls makeRoom.
    const auto folder = recordFolder(base_, true);
    if (!folder) return;
    (void)PrivateFiles::replaceExact(folder->get(), sealName(bundle), writeSeal(seal), maxSealBytes, temporaryPrefix);
}

std::optional<std::array<std::uint8_t, 32>> BundleRecords::executable(const FileIdentity& file) const
{
    const auto record = load(file);
    if (!record || record->files.size() != 1) return std::nullopt;
    const RecordedFile& entry = record->files.front();
    // The name of the record covers just device and inode, so the full identity is compared here
    // to catch a file rewritten in place. The path and the equal hashes match the shape
    // saveExecutable gives, which tells such a record from that of a bundle.
    if (entry.path != executableEntry || entry.file != file || entry.hash != record->manifest) return std::nullopt;
    return entry.hash;
}

void BundleRecords::saveExecutable(const FileIdentity& file, const std::array<std::uint8_t, 32>& codeHash) const
{
    // save() itself makes no such test; for a bundle's files that is left to its caller.
    if (!settled(file)) return;
    // The code hash stands in the manifest's place as well as the file's, and executable()
    // requires the two to be equal.
    const BundleRecord record{.anchors = anchorsDigest(),
                              .manifest = codeHash,
                              .files = {RecordedFile{.path = std::string(executableEntry), .file = file, .hash = codeHash}}};
    save(file, record);
}

} // namespace CodeSignature
