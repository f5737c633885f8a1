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

std::optional<std::string> readWhole(int fd, std::size_t maxSize)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::nullopt;
        if (count == 0) return text;
        text.append(buffer, static_cast<std::size_t>(count));
        if (text.size() > maxSize) return std::nullopt;
    }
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
    manifest.body = std::string(text.substr(0, text.size() - signatureLine.size() - 1));
    // One spelling only: the body must be exactly what a signer writes.
    if (manifest.body != manifestBody(manifest.identifier, manifest.team, manifest.key, manifest.entries)) return std::nullopt;
    return manifest;
}

std::optional<std::string> readFileAt(int directory, const char* name, std::size_t maxSize)
{
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return readWhole(fd.get(), maxSize);
}

void sortByPath(std::vector<Entry>& entries)
{
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
}

void walkTree(int directory, const std::string& prefix, int depth, bool verifyCode, Walk& walk)
{
    if (depth > maxTreeDepth) {
        walk.failed = true;
        return;
    }
    const int listFd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!listing) {
        if (listFd >= 0) ::close(listFd);
        walk.failed = true;
        return;
    }
    std::vector<std::string> names;
    while (const dirent* item = ::readdir(listing)) {
        const std::string_view name = item->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(listing);
    std::sort(names.begin(), names.end());
    const bool inMacOS = prefix.ends_with("/MacOS") || prefix == "MacOS";
    for (const std::string& name : names) {
        if (walk.failed) return;
        const std::string path = prefix.empty() ? name : prefix + "/" + name;
        if (path == std::string("Contents/") + manifestDirectory) continue;
        if (!validComponent(name) || walk.entries.size() >= maxEntries) {
            walk.failed = true;
            walk.error = Error::malformed;
            return;
        }
        struct stat status {};
        if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            walk.failed = true;
            return;
        }
        if (S_ISDIR(status.st_mode)) {
            UniqueFd child(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            if (!child) {
                walk.failed = true;
                return;
            }
            walk.entries.push_back(Entry{.path = path, .directory = true});
            if (prefix == "Contents/Helpers" && name.ends_with(".app")) walk.nestedBundles.push_back(path);
            walkTree(child.get(), path, depth + 1, verifyCode, walk);
        } else if (S_ISREG(status.st_mode)) {
            const auto listed = ClaudeFileIdentity::fromStat(status);
            if (const RecordedFile* known = verifyCode ? walk.recorded(path, listed) : nullptr) {
                // Hashed (and, in a MacOS folder, validated) by an earlier
                // check, and not changed since: any change would show in the
                // identity. A later check of one of its executables in this
                // process reads just its signed trailer.
                if (inMacOS) vouch(listed);
                walk.entries.push_back(Entry{.path = path, .executable = (status.st_mode & S_IXUSR) != 0, .hash = known->hash});
                walk.recordable.push_back(*known);
                continue;
            }
            UniqueFd file(::openat(directory, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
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
            if (walk.records && walk.records->settled(identity)) {
                walk.recordable.push_back(RecordedFile{.path = path, .file = identity, .hash = *hash});
            }
        } else {
            // Symbolic links, sockets and devices have no place in a bundle.
            walk.failed = true;
            walk.error = Error::malformed;
            return;
        }
    }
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
