#include "platform/CodeSignature.h"

#include "common/Crypto.h"
#include "common/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace CodeSignature {

namespace {

using Bytes = std::vector<std::uint8_t>;
using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

constexpr char footerMagic[8] = {'M', 'O', 'V', 'R', 'A', 'S', 'G', '1'};
constexpr std::size_t footerSize = 16;
constexpr std::size_t signatureSize = 64;
constexpr std::size_t maxInformation = PropertyList::maxBytes;
constexpr std::size_t maxTrailer = 2 + 2 + 255 + 2 + 64 + 32 + 32 + 4 + maxInformation + signatureSize + footerSize;
constexpr std::string_view executableTag = "movra-code-signature/v1\n";
constexpr std::string_view bundleTag = "movra-bundle-manifest/v1\n";
constexpr const char* manifestDirectory = "_MovraSignature";
constexpr const char* manifestName = "Manifest";
constexpr std::size_t maxManifest = 16 * 1024 * 1024;
constexpr std::size_t maxEntries = 100000;
constexpr int maxTreeDepth = 32;
constexpr std::size_t cacheLimit = 32;
constexpr std::size_t hashChunk = 1 << 20;
// Small enough to come from the heap's free space and stay in cache: a fresh
// megabyte costs more in page faults and clearing than hashing a small file.
constexpr std::size_t readChunk = 64 * 1024;

// The process's cache of validated executables, keyed by the file identity
// taken from the open descriptor; any change to the file changes the key.
struct Cache {
    std::mutex lock;
    std::unordered_map<ClaudeFileIdentity, CodeSigningInformation> entries;
    // Executables of a bundle whose code a recorded check hashed: their
    // trailers are read (not their code hashed) once something asks for them.
    std::unordered_set<ClaudeFileIdentity> recorded;
};

Cache& cache()
{
    static Cache instance;
    return instance;
}

void vouch(const ClaudeFileIdentity& identity)
{
    std::lock_guard guard(cache().lock);
    if (cache().recorded.size() >= cacheLimit) cache().recorded.clear();
    cache().recorded.insert(identity);
}

// Only a file that had settled when its check began: a change in the same
// tick of the clock as its last one would leave its identity as it is.
void remember(const ClaudeFileIdentity& identity, const CodeSigningInformation& information,
              std::chrono::system_clock::time_point started)
{
    if (!BundleRecords::settledAt(identity, started)) return;
    std::lock_guard guard(cache().lock);
    if (cache().entries.size() >= cacheLimit) cache().entries.clear();
    cache().entries.insert_or_assign(identity, information);
}

bool readAt(int fd, std::uint64_t offset, std::uint8_t* buffer, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = ::pread(fd, buffer, size, static_cast<off_t>(offset));
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        buffer += count;
        size -= static_cast<std::size_t>(count);
        offset += static_cast<std::uint64_t>(count);
    }
    return true;
}

struct DigestContext {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    ~DigestContext() { EVP_MD_CTX_free(context); }
};

// SHA-256 of the first `length` bytes; with `whole`, also of the file's
// `wholeLength` bytes in the same pass (the code hash and the file's hash of an
// executable share all but its trailer).
std::optional<CodeHash> hashPrefix(int fd, std::uint64_t length, std::uint64_t wholeLength = 0, CodeHash* whole = nullptr)
{
    DigestContext digest;
    if (!digest.context || EVP_DigestInit_ex(digest.context, EVP_sha256(), nullptr) != 1) return std::nullopt;
    const std::uint64_t end = whole ? std::max(length, wholeLength) : length;
    ::posix_fadvise(fd, 0, static_cast<off_t>(end), POSIX_FADV_SEQUENTIAL);
    const auto bufferSize = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::uint64_t>(end, 1), readChunk));
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(bufferSize);
    CodeHash hash{};
    DigestContext rest;
    std::uint64_t offset = 0;
    bool prefixDone = false;
    const auto finishPrefix = [&] {
        if (whole && EVP_MD_CTX_copy_ex(rest.context, digest.context) != 1) return false;
        unsigned int written = 0;
        if (EVP_DigestFinal_ex(digest.context, hash.data(), &written) != 1 || written != hash.size()) return false;
        prefixDone = true;
        return true;
    };
    while (offset < end) {
        if (offset == length && !prefixDone && !finishPrefix()) return std::nullopt;
        const std::uint64_t limit = offset < length ? length : end;
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(limit - offset, bufferSize));
        if (!readAt(fd, offset, buffer.get(), size)) return std::nullopt;
        EVP_MD_CTX* context = offset < length ? digest.context : rest.context;
        if (!context || EVP_DigestUpdate(context, buffer.get(), size) != 1) return std::nullopt;
        offset += size;
    }
    if (!prefixDone && !finishPrefix()) return std::nullopt;
    if (whole) {
        unsigned int written = 0;
        if (!rest.context || EVP_DigestFinal_ex(rest.context, whole->data(), &written) != 1 || written != whole->size()) {
            return std::nullopt;
        }
    }
    return hash;
}

CodeHash hashBytes(std::string_view bytes)
{
    return Crypto::sha256(bytes);
}

bool verifySignature(const PublicKey& key, std::string_view tag, std::string_view body, const Signature& signature)
{
    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
    if (!pkey) return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string message;
    message.reserve(tag.size() + body.size());
    message.append(tag).append(body);
    const bool valid = context && EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, pkey) == 1
        && EVP_DigestVerify(context, signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
    EVP_MD_CTX_free(context);
    EVP_PKEY_free(pkey);
    return valid;
}

// An anchored signature counts only from a compiled-in anchor that may sign for its team.
std::expected<TrustAnchors::Kind, Error> anchorFor(const std::optional<PublicKey>& key, std::string_view team)
{
    if (!key) return TrustAnchors::Kind::adhoc;
    const TrustAnchors::Anchor* anchor = TrustAnchors::find(*key);
    if (!anchor) return std::unexpected(Error::untrusted);
    if (!anchor->team.empty() && anchor->team != team) return std::unexpected(Error::untrusted);
    return anchor->kind;
}

bool satisfies(const CodeSigningInformation& information, const CodeRequirement* requirement)
{
    return !requirement || requirement->satisfiedBy(information);
}

// The executable trailer.

struct Trailer {
    std::uint64_t codeLength = 0;
    std::string identifier;
    std::string team;
    std::optional<PublicKey> key;
    CodeHash codeHash{};
    std::string information;
    std::string payload;
    Signature signature{};
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool take(std::size_t size, std::string_view& out)
    {
        if (bytes_.size() - position_ < size) return false;
        out = bytes_.substr(position_, size);
        position_ += size;
        return true;
    }
    template <typename T>
    bool integer(T& out)
    {
        std::string_view raw;
        if (!take(sizeof(T), raw)) return false;
        out = 0;
        for (std::size_t i = sizeof(T); i-- > 0;) out = static_cast<T>(out << 8 | static_cast<std::uint8_t>(raw[i]));
        return true;
    }
    bool done() const { return position_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t position_ = 0;
};

template <typename T>
void putInteger(std::string& out, T value)
{
    for (std::size_t i = 0; i < sizeof(T); ++i) out.push_back(static_cast<char>(static_cast<std::uint64_t>(value) >> (8 * i) & 0xff));
}

enum class TrailerState { absent, malformed };

std::expected<Trailer, TrailerState> readTrailer(int fd, std::uint64_t fileSize)
{
    if (fileSize < footerSize) return std::unexpected(TrailerState::absent);
    std::uint8_t footer[footerSize];
    if (!readAt(fd, fileSize - footerSize, footer, footerSize)) return std::unexpected(TrailerState::malformed);
    if (std::memcmp(footer + 8, footerMagic, sizeof footerMagic) != 0) return std::unexpected(TrailerState::absent);
    std::uint64_t trailerLength = 0;
    for (int i = 7; i >= 0; --i) trailerLength = trailerLength << 8 | footer[i];
    if (trailerLength < footerSize + signatureSize + 1 || trailerLength > maxTrailer || trailerLength > fileSize) {
        return std::unexpected(TrailerState::malformed);
    }
    std::string bytes(static_cast<std::size_t>(trailerLength - footerSize), '\0');
    if (!readAt(fd, fileSize - trailerLength, reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size())) {
        return std::unexpected(TrailerState::malformed);
    }
    Trailer trailer;
    trailer.codeLength = fileSize - trailerLength;
    trailer.payload = bytes.substr(0, bytes.size() - signatureSize);
    std::memcpy(trailer.signature.data(), bytes.data() + trailer.payload.size(), signatureSize);

    Reader reader(trailer.payload);
    std::uint8_t version = 0, kind = 0;
    std::uint16_t identifierLength = 0, teamLength = 0;
    std::uint32_t informationLength = 0;
    std::string_view identifier, team, key, hash, information;
    if (!reader.integer(version) || version != 1 || !reader.integer(kind) || kind > 1
        || !reader.integer(identifierLength) || !reader.take(identifierLength, identifier)
        || !reader.integer(teamLength) || !reader.take(teamLength, team)
        || !reader.take(32, key) || !reader.take(32, hash)
        || !reader.integer(informationLength) || informationLength > maxInformation
        || !reader.take(informationLength, information) || !reader.done()) {
        return std::unexpected(TrailerState::malformed);
    }
    trailer.identifier = identifier;
    trailer.team = team;
    trailer.information = information;
    std::memcpy(trailer.codeHash.data(), hash.data(), 32);
    if (!validIdentifier(trailer.identifier)) return std::unexpected(TrailerState::malformed);
    const bool zeroKey = std::all_of(key.begin(), key.end(), [](char c) { return c == 0; });
    const bool zeroSignature = std::all_of(trailer.signature.begin(), trailer.signature.end(), [](auto c) { return c == 0; });
    if (kind == 0) {
        // Ad-hoc: no team, no key, no signature.
        if (!trailer.team.empty() || !zeroKey || !zeroSignature) return std::unexpected(TrailerState::malformed);
    } else {
        if (!validTeam(trailer.team) || zeroKey) return std::unexpected(TrailerState::malformed);
        PublicKey publicKey{};
        std::memcpy(publicKey.data(), key.data(), 32);
        trailer.key = publicKey;
    }
    return trailer;
}

std::string buildPayload(const Identity& identity, const std::optional<PublicKey>& key, const CodeHash& hash)
{
    std::string payload;
    putInteger<std::uint8_t>(payload, 1);
    putInteger<std::uint8_t>(payload, key ? 1 : 0);
    putInteger<std::uint16_t>(payload, static_cast<std::uint16_t>(identity.identifier.size()));
    payload += identity.identifier;
    const std::string team = key ? identity.team : std::string();
    putInteger<std::uint16_t>(payload, static_cast<std::uint16_t>(team.size()));
    payload += team;
    if (key) payload.append(reinterpret_cast<const char*>(key->data()), key->size());
    else payload.append(32, '\0');
    payload.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    putInteger<std::uint32_t>(payload, static_cast<std::uint32_t>(identity.informationXml.size()));
    payload += identity.informationXml;
    return payload;
}

// The trailer of an executable with a signature from a trusted anchor; the
// code it describes is not hashed here.
std::expected<std::pair<Trailer, TrustAnchors::Kind>, Error> signedTrailer(int fd, const ClaudeFileIdentity& file)
{
    auto trailer = readTrailer(fd, static_cast<std::uint64_t>(file.size));
    if (!trailer) return std::unexpected(trailer.error() == TrailerState::absent ? Error::notSigned : Error::malformed);
    const auto anchor = anchorFor(trailer->key, trailer->team);
    if (!anchor) return std::unexpected(anchor.error());
    if (trailer->key && !verifySignature(*trailer->key, executableTag, trailer->payload, trailer->signature)) {
        return std::unexpected(Error::badSignature);
    }
    return std::pair{std::move(*trailer), *anchor};
}

std::expected<CodeSigningInformation, Error> informationOf(const Trailer& trailer, TrustAnchors::Kind anchor)
{
    CodeSigningInformation information;
    information.identifier = trailer.identifier;
    information.team = trailer.team;
    information.codeHash = trailer.codeHash;
    information.anchor = anchor;
    if (!trailer.information.empty()) {
        auto dictionary = PropertyList::parseDictionary(trailer.information);
        if (!dictionary) return std::unexpected(Error::malformed);
        information.information = std::move(*dictionary);
    }
    return information;
}

// With `wholeFile`, also the SHA-256 of the whole file, for a bundle's manifest.
std::expected<CodeSigningInformation, Error> validateExecutable(int fd, const ClaudeFileIdentity& before,
                                                                CodeHash* wholeFile = nullptr)
{
    const auto trailer = signedTrailer(fd, before);
    if (!trailer) return std::unexpected(trailer.error());
    const auto hash = hashPrefix(fd, trailer->first.codeLength, static_cast<std::uint64_t>(before.size), wholeFile);
    if (!hash) return std::unexpected(Error::unreadable);
    if (*hash != trailer->first.codeHash) return std::unexpected(Error::modified);
    const auto after = ClaudeFileIdentity::of(fd);
    if (!after || *after != before) return std::unexpected(Error::changed);
    return informationOf(trailer->first, trailer->second);
}

// Bundles.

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
    std::string body;
    std::optional<Signature> signature;
};

bool validComponent(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '/';
    });
}

std::string manifestBody(const std::string& identifier, const std::string& team, const std::optional<PublicKey>& key,
                         const std::vector<Entry>& entries)
{
    std::string body = "movra-bundle-manifest 1\n";
    body += "identifier " + identifier + "\n";
    body += "team " + (key ? team : std::string("-")) + "\n";
    body += "key " + (key ? Crypto::hex(*key) : std::string("adhoc")) + "\n";
    for (const Entry& entry : entries) {
        if (entry.directory) body += "dir " + entry.path + "\n";
        else body += "file " + Crypto::hex(entry.hash) + (entry.executable ? " x " : " - ") + entry.path + "\n";
    }
    body += "end\n";
    return body;
}

std::optional<Manifest> parseManifest(std::string_view text)
{
    Manifest manifest;
    std::vector<std::string_view> lines;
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

std::optional<std::string> readFileAt(int directory, const char* name, std::size_t maxSize)
{
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return readWhole(fd.get(), maxSize);
}

struct Walk {
    std::vector<Entry> entries;
    std::vector<std::string> nestedBundles; // relative paths of Contents/Helpers/*.app
    Error error = Error::unreadable;
    bool failed = false;
    // A verification's earlier record, whose files of the same identity are
    // not hashed again; and what this walk may record for the next one.
    const BundleRecord* previous = nullptr;
    const BundleRecords* records = nullptr;
    std::vector<RecordedFile> recordable;
    std::size_t hashed = 0;
    std::chrono::system_clock::time_point started = std::chrono::system_clock::now();

    const RecordedFile* recorded(const std::string& path, const ClaudeFileIdentity& file) const
    {
        if (!previous) return nullptr;
        const auto found = std::lower_bound(previous->files.begin(), previous->files.end(), path,
                                            [](const RecordedFile& entry, const std::string& key) { return entry.path < key; });
        if (found == previous->files.end() || found->path != path || found->file != file) return nullptr;
        return &*found;
    }
};

// Lists the bundle tree below `directory`. `verifyCode` makes each file in a
// "MacOS" folder pass executable validation.
// The manifest lists whole paths in byte order, which is not the walk's order:
// "receiver-tokens.json" sorts before the files inside "receiver/".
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

// The part of an enclosing bundle's walk that lies in its nested bundle at
// `prefix`, as a walk of the nested bundle itself lists it: the enclosing walk
// has already hashed and validated every file in it.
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

// With `given`, the tree is not walked again: it is the enclosing bundle's
// walk of this nested one.
std::expected<StaticCode, Error> verifyBundleAt(int bundle, const std::string& path, const CodeRequirement* requirement,
                                                const BundleRecords* records, const Walk* given = nullptr)
{
    const auto identity = ClaudeFileIdentity::of(bundle);
    if (!identity) return std::unexpected(Error::unreadable);
    UniqueFd contents(::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!contents) return std::unexpected(Error::unreadable);
    UniqueFd signatureDirectory(::openat(contents.get(), manifestDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!signatureDirectory) return std::unexpected(Error::notSigned);
    const auto text = readFileAt(signatureDirectory.get(), manifestName, maxManifest);
    if (!text) return std::unexpected(Error::notSigned);
    const auto manifest = parseManifest(*text);
    if (!manifest) return std::unexpected(Error::malformed);
    const CodeHash manifestDigest = hashBytes(*text);
    std::optional<BundleRecord> previous;
    if (records) {
        previous = records->load(*identity);
        if (previous && previous->manifest != manifestDigest) previous.reset();
    }
    const auto anchor = anchorFor(manifest->key, manifest->team);
    if (!anchor) return std::unexpected(anchor.error());
    if (manifest->key && !verifySignature(*manifest->key, bundleTag, manifest->body, *manifest->signature)) {
        return std::unexpected(Error::badSignature);
    }
    // Nothing else may sit beside the manifest.
    {
        const int listFd = ::dup(signatureDirectory.get());
        DIR* listing = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!listing) {
            if (listFd >= 0) ::close(listFd);
            return std::unexpected(Error::unreadable);
        }
        bool extra = false;
        while (const dirent* item = ::readdir(listing)) {
            const std::string_view name = item->d_name;
            if (name != "." && name != ".." && name != manifestName) extra = true;
        }
        ::closedir(listing);
        if (extra) return std::unexpected(Error::modified);
    }
    Walk walk;
    if (given) {
        walk = *given;
    } else {
        walk.previous = previous ? &*previous : nullptr;
        walk.records = records;
        if (records) walk.started = records->now();
        walkTree(bundle, "", 0, true, walk);
        if (walk.failed) return std::unexpected(walk.error);
        sortByPath(walk.entries);
    }
    if (walk.entries != manifest->entries) return std::unexpected(Error::modified);
    for (const std::string& nested : walk.nestedBundles) {
        UniqueFd nestedFd(::openat(bundle, nested.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (!nestedFd) return std::unexpected(Error::unreadable);
        const Walk inner = nestedWalk(walk, nested);
        const auto code = verifyBundleAt(nestedFd.get(), path + "/" + nested, nullptr, nullptr, &inner);
        if (!code) return std::unexpected(code.error());
    }
    // The Info.plist read for its keys must be the one the manifest lists.
    CodeHash infoHash{};
    auto information = bundleInformation(bundle, &infoHash);
    if (!information) return std::unexpected(information.error());
    const auto listed = std::find_if(manifest->entries.begin(), manifest->entries.end(),
                                     [](const Entry& entry) { return entry.path == "Contents/Info.plist"; });
    if (listed == manifest->entries.end() || listed->directory || listed->hash != infoHash) return std::unexpected(Error::modified);
    if (PropertyList::text(*information, "CFBundleIdentifier") != manifest->identifier) return std::unexpected(Error::malformed);
    const auto after = ClaudeFileIdentity::of(bundle);
    if (!after || *after != *identity) return std::unexpected(Error::changed);

    StaticCode code;
    code.path = path;
    code.file = *identity;
    code.bundle = true;
    code.signing.identifier = manifest->identifier;
    code.signing.team = manifest->team;
    code.signing.codeHash = hashBytes(manifest->body);
    code.signing.anchor = *anchor;
    code.signing.information = std::move(*information);
    if (!satisfies(code.signing, requirement)) return std::unexpected(Error::requirement);
    if (records) {
        BundleRecord record{.anchors = anchorsDigest(), .manifest = manifestDigest, .files = std::move(walk.recordable)};
        std::sort(record.files.begin(), record.files.end(),
                  [](const RecordedFile& a, const RecordedFile& b) { return a.path < b.path; });
        // Written only when it tells the next check something new.
        if (!previous || record != *previous) records->save(*identity, record);
    }
    return code;
}

std::expected<Signature, Error> sign(const SigningKey& key, std::string_view tag, std::string_view body);

} // namespace

struct SigningKey::Impl {
    EVP_PKEY* key = nullptr;
    ~Impl() { EVP_PKEY_free(key); }
};

SigningKey::SigningKey(std::unique_ptr<Impl> impl, std::array<std::uint8_t, 32> publicKey)
    : impl_(std::move(impl)), publicKey_(publicKey) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

std::expected<SigningKey, Error> SigningKey::load(const std::string& pemPath)
{
    std::FILE* file = std::fopen(pemPath.c_str(), "rbe");
    if (!file) return std::unexpected(Error::badKey);
    auto impl = std::make_unique<Impl>();
    impl->key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!impl->key || EVP_PKEY_get_base_id(impl->key) != EVP_PKEY_ED25519) return std::unexpected(Error::badKey);
    std::array<std::uint8_t, 32> publicKey{};
    std::size_t size = publicKey.size();
    if (EVP_PKEY_get_raw_public_key(impl->key, publicKey.data(), &size) != 1 || size != publicKey.size()) {
        return std::unexpected(Error::badKey);
    }
    return SigningKey(std::move(impl), publicKey);
}

std::expected<std::array<std::uint8_t, 64>, Error> signMessage(const SigningKey& key, std::string_view message)
{
    std::array<std::uint8_t, 64> signature{};
    std::size_t size = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    const bool ok = context && EVP_DigestSignInit(context, nullptr, nullptr, nullptr, key.impl_->key) == 1
        && EVP_DigestSign(context, signature.data(), &size, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1
        && size == signature.size();
    EVP_MD_CTX_free(context);
    if (!ok) return std::unexpected(Error::badKey);
    return signature;
}

namespace {

std::expected<Signature, Error> sign(const SigningKey& key, std::string_view tag, std::string_view body)
{
    std::string message;
    message.append(tag).append(body);
    return signMessage(key, message);
}

std::expected<void, Error> writeReplacing(const std::string& path, int sourceFd, std::uint64_t codeLength,
                                          std::string_view trailer, mode_t mode)
{
    const auto slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    std::string temporary = directory + "/." + base + ".signing-XXXXXX";
    UniqueFd out(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!out) return std::unexpected(Error::writeFailed);
    bool ok = true;
    std::vector<std::uint8_t> buffer(hashChunk);
    std::uint64_t offset = 0;
    const auto writeAll = [&](const std::uint8_t* data, std::size_t size) {
        while (size > 0) {
            const ssize_t count = ::write(out.get(), data, size);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) return false;
            data += count;
            size -= static_cast<std::size_t>(count);
        }
        return true;
    };
    while (ok && offset < codeLength) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(codeLength - offset, buffer.size()));
        ok = readAt(sourceFd, offset, buffer.data(), size) && writeAll(buffer.data(), size);
        offset += size;
    }
    ok = ok && writeAll(reinterpret_cast<const std::uint8_t*>(trailer.data()), trailer.size());
    ok = ok && ::fchmod(out.get(), mode & 07777) == 0;
    ok = ok && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return std::unexpected(Error::writeFailed);
    }
    return {};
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

void useBuiltInCrypto()
{
    (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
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
    const auto identity = ClaudeFileIdentity::of(fd);
    if (!identity || !identity->isRegular()) return std::unexpected(Error::unreadable);
    StaticCode code;
    code.path = path;
    code.file = *identity;
    bool vouched = false;
    {
        std::lock_guard guard(cache().lock);
        const auto found = cache().entries.find(*identity);
        if (found != cache().entries.end()) code.signing = found->second;
        vouched = cache().recorded.contains(*identity);
    }
    if (code.signing.identifier.empty()) {
        // Whose code a recorded check stands for needs only its signed trailer,
        // and the trailer must name the code hash that check found.
        std::optional<CodeHash> recorded;
        if (!vouched && records) recorded = records->executable(*identity);
        std::optional<CodeSigningInformation> fromTrailer;
        if (vouched || recorded) {
            const auto trailer = signedTrailer(fd, *identity);
            if (!trailer) return std::unexpected(trailer.error());
            if (vouched || trailer->first.codeHash == *recorded) {
                auto information = informationOf(trailer->first, trailer->second);
                if (!information) return std::unexpected(information.error());
                fromTrailer = std::move(*information);
            }
        }
        if (fromTrailer) {
            code.signing = std::move(*fromTrailer);
        } else {
            auto information = validateExecutable(fd, *identity);
            if (!information) return std::unexpected(information.error());
            code.signing = std::move(*information);
            if (records) records->saveExecutable(*identity, code.signing.codeHash);
        }
        remember(*identity, code.signing, started);
    }
    if (!satisfies(code.signing, requirement)) return std::unexpected(Error::requirement);
    return code;
}

std::expected<StaticCode, Error> verify(const std::string& path, const CodeRequirement* requirement,
                                        const BundleRecords* records)
{
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(Error::unreadable);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::unreadable);
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(Error::unreadable);
    if (S_ISDIR(status.st_mode)) return verifyBundleAt(fd.get(), path, requirement, records);
    return verifyDescriptor(fd.get(), path, requirement, records);
}

std::expected<void, Error> signExecutable(const std::string& path, const Identity& identity, const SigningKey* key)
{
    if (!validIdentifier(identity.identifier)) return std::unexpected(Error::malformed);
    if (key && !validTeam(identity.team)) return std::unexpected(Error::malformed);
    if (identity.informationXml.size() > maxInformation) return std::unexpected(Error::malformed);
    if (!identity.informationXml.empty() && !PropertyList::parseDictionary(identity.informationXml)) {
        return std::unexpected(Error::malformed);
    }
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::unexpected(Error::unreadable);
    const auto size = static_cast<std::uint64_t>(status.st_size);
    // A previous signature is replaced, not signed over.
    const auto previous = readTrailer(fd.get(), size);
    if (!previous && previous.error() == TrailerState::malformed) return std::unexpected(Error::malformed);
    const std::uint64_t codeLength = previous ? previous->codeLength : size;
    const auto hash = hashPrefix(fd.get(), codeLength);
    if (!hash) return std::unexpected(Error::unreadable);
    std::optional<PublicKey> publicKey;
    if (key) publicKey = key->publicKey();
    std::string trailer = buildPayload(identity, publicKey, *hash);
    if (key) {
        const auto signature = sign(*key, executableTag, trailer);
        if (!signature) return std::unexpected(signature.error());
        trailer.append(reinterpret_cast<const char*>(signature->data()), signature->size());
    } else {
        trailer.append(signatureSize, '\0');
    }
    putInteger<std::uint64_t>(trailer, trailer.size() + footerSize);
    trailer.append(footerMagic, sizeof footerMagic);
    return writeReplacing(path, fd.get(), codeLength, trailer, status.st_mode);
}

std::expected<void, Error> signBundle(const std::string& bundlePath, const std::string& team, const SigningKey* key)
{
    if (key && !validTeam(team)) return std::unexpected(Error::malformed);
    UniqueFd bundle(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!bundle) return std::unexpected(Error::unreadable);
    const auto information = bundleInformation(bundle.get(), nullptr);
    if (!information) return std::unexpected(information.error());
    const auto identifier = PropertyList::text(*information, "CFBundleIdentifier");
    if (!identifier || !validIdentifier(*identifier)) return std::unexpected(Error::malformed);

    // Nested bundles first: their manifests become part of this one.
    {
        Walk probe;
        walkTree(bundle.get(), "", 0, false, probe);
        if (probe.failed) return std::unexpected(probe.error);
        for (const std::string& nested : probe.nestedBundles) {
            const auto signedNested = signBundle(bundlePath + "/" + nested, team, key);
            if (!signedNested) return signedNested;
        }
    }
    Walk walk;
    walkTree(bundle.get(), "", 0, true, walk);
    if (walk.failed) return std::unexpected(walk.error);
    sortByPath(walk.entries);

    std::optional<PublicKey> publicKey;
    if (key) publicKey = key->publicKey();
    const std::string body = manifestBody(*identifier, team, publicKey, walk.entries);
    std::string text = body;
    if (key) {
        const auto signature = sign(*key, bundleTag, body);
        if (!signature) return std::unexpected(signature.error());
        text += "signature " + Crypto::hex(*signature) + "\n";
    } else {
        text += "signature adhoc\n";
    }
    UniqueFd contents(::openat(bundle.get(), "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!contents) return std::unexpected(Error::unreadable);
    if (::mkdirat(contents.get(), manifestDirectory, 0755) != 0 && errno != EEXIST) return std::unexpected(Error::writeFailed);
    UniqueFd directory(::openat(contents.get(), manifestDirectory, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!directory) return std::unexpected(Error::writeFailed);
    const std::string temporary = std::string(manifestName) + ".tmp";
    UniqueFd out(::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!out) return std::unexpected(Error::writeFailed);
    std::string_view rest = text;
    while (!rest.empty()) {
        const ssize_t count = ::write(out.get(), rest.data(), rest.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return std::unexpected(Error::writeFailed);
        rest.remove_prefix(static_cast<std::size_t>(count));
    }
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), manifestName) != 0) {
        return std::unexpected(Error::writeFailed);
    }
    return {};
}

} // namespace CodeSignature
