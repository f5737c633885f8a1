#include "platform/CodeSignatureManifest.h"

#include "common/Crypto.h"
#include "common/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace CodeSignature {

namespace {

bool validComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '/';
    });
}

// Sized from the file's status: a file that still has the size it had then is
// read whole in one call, and one that reads short of its request has ended.
std::optional<std::string> readWhole(int fd, std::size_t expected, std::size_t maxSize)
{
    std::string text;
    text.resize(std::min(expected, maxSize) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == text.size()) {
            if (used > maxSize) return std::nullopt;
            text.resize(std::min(maxSize + 1, used + 65536));
        }
        const ssize_t count = ::read(fd, text.data() + used, text.size() - used);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        used += static_cast<std::size_t>(count);
        if (count == 0 || used < text.size()) break;
    }
    if (used > maxSize) return std::nullopt;
    text.resize(used);
    return text;
}

} // namespace

std::string manifestBody(const std::string& identifier, const std::string& team, const std::optional<PublicKey>& key,
                         const std::vector<Entry>& entries)
{
    // Sized once: a bundle's manifest runs to tens of kilobytes, and every
    // check writes it again to compare it with the signed text.
    std::size_t size = 96 + identifier.size() + team.size();
    for (const Entry& entry : entries) size += entry.path.size() + (entry.directory ? 5 : 5 + 64 + 4);
    std::string body;
    body.reserve(size);
    body = "movra-bundle-manifest 1\n";
    body += "identifier " + identifier + "\n";
    body += "team " + (key ? team : std::string("-")) + "\n";
    body += "key " + (key ? Crypto::hex(*key) : std::string("adhoc")) + "\n";
    constexpr char digits[] = "0123456789abcdef";
    for (const Entry& entry : entries) {
        if (entry.directory) {
            body.append("dir ").append(entry.path).push_back('\n');
            continue;
        }
        body.append("file ");
        for (const std::uint8_t byte : entry.hash) {
            body.push_back(digits[byte >> 4]);
            body.push_back(digits[byte & 0xf]);
        }
        body.append(entry.executable ? " x " : " - ").append(entry.path).push_back('\n');
    }
    body += "end\n";
    return body;
}

std::optional<Manifest> parseManifest(std::string_view text)
{
    Manifest manifest;
    std::vector<std::string_view> lines;
    lines.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')));
    std::size_t position = 0;
    while (position < text.size()) {
        const auto end = text.find('\n', position);
        if (end == std::string_view::npos) return std::nullopt;
        lines.push_back(text.substr(position, end - position));
        position = end + 1;
    }
    if (lines.size() < 6 || lines[0] != "movra-bundle-manifest 1") return std::nullopt;
    if (!lines[1].starts_with("identifier ") || !lines[2].starts_with("team ") || !lines[3].starts_with("key ")) return std::nullopt;
    manifest.identifier = lines[1].substr(11);
    const std::string_view team = lines[2].substr(5);
    const std::string_view key = lines[3].substr(4);
    if (!validIdentifier(manifest.identifier)) return std::nullopt;
    const std::string_view signatureLine = lines.back();
    if (lines[lines.size() - 2] != "end" || !signatureLine.starts_with("signature ")) return std::nullopt;
    const std::string_view signature = signatureLine.substr(10);
    if (key == "adhoc") {
        if (team != "-" || signature != "adhoc") return std::nullopt;
    } else {
        manifest.key = unhex<32>(key);
        manifest.signature = unhex<64>(signature);
        if (!manifest.key || !manifest.signature || !validTeam(team)) return std::nullopt;
        manifest.team = team;
    }
    manifest.entries.reserve(lines.size() - 6);
    for (std::size_t i = 4; i + 2 < lines.size(); ++i) {
        const std::string_view line = lines[i];
        Entry entry;
        if (line.starts_with("dir ")) {
            entry.directory = true;
            entry.path = line.substr(4);
        } else if (line.starts_with("file ") && line.size() > 5 + 64 + 3 && line[5 + 64] == ' ' && line[5 + 64 + 2] == ' ') {
            const auto hash = unhex<32>(line.substr(5, 64));
            const char flag = line[5 + 64 + 1];
            if (!hash || (flag != 'x' && flag != '-')) return std::nullopt;
            entry.hash = *hash;
            entry.executable = flag == 'x';
            entry.path = line.substr(5 + 64 + 3);
        } else {
            return std::nullopt;
        }
        if (!validManifestPath(entry.path)) return std::nullopt;
        if (!manifest.entries.empty() && !(manifest.entries.back().path < entry.path)) return std::nullopt;
        manifest.entries.push_back(std::move(entry));
    }
    // One spelling only: every line above was matched in exactly the form
    // manifestBody writes it (lowercase hex of fixed length, one flag, checked
    // names and paths), so the body is what a signer writes.
    manifest.body = text.substr(0, text.size() - signatureLine.size() - 1);
    return manifest;
}

std::optional<Manifest> parseManifestHead(std::string_view text)
{
    std::string_view lines[4];
    for (std::string_view& line : lines) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) return std::nullopt;
        line = text.substr(0, end);
        text.remove_prefix(end + 1);
    }
    if (lines[0] != "movra-bundle-manifest 1" || !lines[1].starts_with("identifier ") || !lines[2].starts_with("team ")
        || !lines[3].starts_with("key ")) {
        return std::nullopt;
    }
    Manifest manifest;
    manifest.identifier = lines[1].substr(11);
    const std::string_view team = lines[2].substr(5);
    const std::string_view key = lines[3].substr(4);
    if (!validIdentifier(manifest.identifier)) return std::nullopt;
    if (key == "adhoc") return team == "-" ? std::optional(std::move(manifest)) : std::nullopt;
    manifest.key = unhex<32>(key);
    if (!manifest.key || !validTeam(team)) return std::nullopt;
    manifest.team = team;
    return manifest;
}

// Opened without blocking, so that a FIFO is refused by its type rather than
// waited on; the flag changes nothing for the reads of a regular file.
std::optional<std::string> readFileAt(int directory, const char* name, std::size_t maxSize, ClaudeFileIdentity* identity)
{
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (identity) *identity = ClaudeFileIdentity::fromStat(status);
    if (static_cast<std::uint64_t>(status.st_size) > maxSize) return std::nullopt;
    return readWhole(fd.get(), static_cast<std::size_t>(status.st_size), maxSize);
}

std::optional<CodeHash> hashFileAt(int directory, const char* name, std::size_t maxSize)
{
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(status.st_size) > maxSize) return std::nullopt;
    return hashToEnd(fd.get(), static_cast<std::size_t>(status.st_size), maxSize);
}

void sortByPath(std::vector<Entry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

namespace {

struct Name {
    std::string name;
    unsigned char type = DT_UNKNOWN; // as the listing tells it; DT_UNKNOWN where the file system does not
};

// The names in a directory, "." and ".." left out, sorted by bytes. Read
// straight from the kernel into a buffer on the stack: a directory stream
// would cost a heap buffer and two more system calls a folder.
bool listNames(int directory, std::vector<Name>& names)
{
    alignas(8) char buffer[16384];
    for (;;) {
        const ssize_t count = ::getdents64(directory, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return false;
        if (count == 0) break;
        for (ssize_t offset = 0; offset < count;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += item->d_reclen;
            const std::string_view name = item->d_name;
            if (name == "." || name == "..") continue;
            names.push_back(Name{.name = std::string(name), .type = item->d_type});
        }
    }
    std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
    return true;
}

// The listing keeps each entry in the walk's order: a folder as its path, a
// file as its path and the identity that was checked, in fixed binary fields
// (a path holds no line feed, so the text has one reading).
void listFolder(Walk& walk, const std::string& path)
{
    if (!walk.listed) return;
    walk.listing.update("d");
    walk.listing.update(path);
    walk.listing.update("\n");
}

} // namespace

void listFile(Walk& walk, const std::string& path, const ClaudeFileIdentity& file)
{
    if (!walk.listed) return;
    const std::uint64_t fields[] = {file.device,
                                    file.inode,
                                    static_cast<std::uint64_t>(file.size),
                                    static_cast<std::uint64_t>(file.seconds),
                                    static_cast<std::uint64_t>(file.nanoseconds),
                                    static_cast<std::uint64_t>(file.changeSeconds),
                                    static_cast<std::uint64_t>(file.changeNanoseconds),
                                    file.mode,
                                    file.owner};
    walk.listing.update("f");
    walk.listing.update(fields, sizeof fields);
    walk.listing.update(path);
    walk.listing.update("\n");
}

namespace {

void walkOwned(UniqueFd directory, const std::string& prefix, int depth, bool verifyCode, Walk& walk)
{
    if (depth > maxTreeDepth) {
        walk.failed = true;
        return;
    }
    std::vector<Name> names;
    if (!listNames(directory.get(), names)) {
        walk.failed = true;
        return;
    }
    const bool inMacOS = prefix.ends_with("/MacOS") || prefix == "MacOS";
    for (const auto& [name, type] : names) {
        if (walk.failed) return;
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (path == std::string("Contents/") + manifestDirectory) continue;
        if (!validComponent(name) || walk.counted >= maxEntries) {
            walk.failed = true;
            walk.error = Error::malformed;
            return;
        }
        // A folder the listing names as one needs no status of its own: the
        // open refuses anything but a folder, and a link.
        struct stat status {};
        if (type == DT_DIR) {
            status.st_mode = S_IFDIR;
        } else if ((type != DT_REG && type != DT_UNKNOWN)
                   || ::fstatat(directory.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Symbolic links, sockets and devices have no place in a bundle.
            walk.failed = true;
            if (type != DT_REG && type != DT_UNKNOWN) walk.error = Error::malformed;
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            UniqueFd child(::openat(directory.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!child) {
                walk.failed = true;
                return;
            }
            ++walk.counted;
            listFolder(walk, path);
            if (!walk.statOnly) {
                walk.entries.push_back(Entry{.path = path, .directory = true});
                if (prefix == "Contents/Helpers" && name.ends_with(".app")) walk.nestedBundles.push_back(path);
            }
            walkOwned(std::move(child), path, depth + 1, verifyCode, walk);
        } else if (S_ISREG(status.st_mode)) {
            const auto listed = ClaudeFileIdentity::fromStat(status);
            ++walk.counted;
            if (walk.statOnly) {
                listFile(walk, path, listed);
                if (inMacOS) walk.executables.push_back(listed);
                continue;
            }
            if (const auto known = verifyCode ? walk.recorded(path, listed) : std::nullopt) {
                // Hashed (and, in a MacOS folder, validated) by an earlier
                // check, and not changed since: any change would show in the
                // identity. A later check of one of its executables in this
                // process reads just its signed trailer.
                if (inMacOS) vouch(listed);
                listFile(walk, path, listed);
                walk.entries.push_back(Entry{.path = path, .executable = (status.st_mode & S_IXUSR) != 0, .hash = known->hash});
                walk.reused.push_back(known->index);
                continue;
            }
            UniqueFd file(::openat(directory.get(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
            struct stat opened {};
            if (!file || ::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) {
                walk.failed = true;
                return;
            }
            std::optional<CodeHash> hash;
            if (verifyCode && inMacOS) {
                // One pass gives the code hash the signature covers and the file's hash the manifest lists.
                const auto identity = ClaudeFileIdentity::fromStat(opened);
                CodeHash whole{};
                const auto information = validateExecutable(file.get(), identity, &whole);
                if (!information) {
                    walk.failed = true;
                    walk.error = information.error();
                    return;
                }
                remember(identity, *information, walk.started);
                hash = whole;
            } else {
                hash = hashPrefix(file.get(), static_cast<std::uint64_t>(opened.st_size));
            }
            const auto after = ClaudeFileIdentity::of(file.get());
            if (!hash || !after || *after != ClaudeFileIdentity::fromStat(opened)) {
                walk.failed = true;
                walk.error = hash ? Error::changed : Error::unreadable;
                return;
            }
            walk.entries.push_back(Entry{.path = path, .executable = (opened.st_mode & S_IXUSR) != 0, .hash = *hash});
            ++walk.hashed;
            const auto identity = ClaudeFileIdentity::fromStat(opened);
            listFile(walk, path, identity);
            if (walk.records && walk.records->settled(identity)) {
                walk.recordable.push_back(RecordedFile{.path = path, .file = identity, .hash = *hash});
            }
        } else {
            walk.failed = true;
            walk.error = Error::malformed;
            return;
        }
    }
}

} // namespace

void walkTree(int directory, const std::string& prefix, int depth, bool verifyCode, Walk& walk)
{
    // A descriptor of its own: the listing moves the offset, and the caller may list this folder again.
    UniqueFd own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) {
        walk.failed = true;
        return;
    }
    walkOwned(std::move(own), prefix, depth, verifyCode, walk);
}

std::expected<PropertyList::Dictionary, Error> bundleInformation(int bundle, CodeHash* hash)
{
    UniqueFd contents(::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!contents) return std::unexpected(Error::unreadable);
    const auto text = readFileAt(contents.get(), "Info.plist", PropertyList::maxBytes);
    if (!text) return std::unexpected(Error::unreadable);
    if (hash) *hash = hashBytes(*text);
    auto dictionary = PropertyList::parseDictionary(*text);
    if (!dictionary) return std::unexpected(Error::malformed);
    return std::move(*dictionary);
}

Walk nestedWalk(const Walk& outer, const std::string& prefix)
{
    Walk walk;
    const std::string start = prefix + "/";
    const std::string own = std::string("Contents/") + manifestDirectory;
    constexpr std::string_view helpers = "Contents/Helpers/";
    for (const Entry& entry : outer.entries) {
        if (!entry.path.starts_with(start)) continue;
        Entry inner = entry;
        inner.path.erase(0, start.size());
        if (inner.path == own || inner.path.starts_with(own + "/")) continue;
        if (inner.directory && inner.path.starts_with(helpers) && inner.path.ends_with(".app")
            && inner.path.find('/', helpers.size()) == std::string::npos) {
            walk.nestedBundles.push_back(inner.path);
        }
        walk.entries.push_back(std::move(inner));
    }
    return walk;
}

bool validManifestPath(std::string_view path)
{
    std::size_t start = 0;
    for (;;) {
        const auto end = path.find('/', start);
        if (!validComponent(path.substr(start, end == std::string_view::npos ? end : end - start))) return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}


} // namespace CodeSignature
