#include "platform/CodeSignatureManifest.h"

#include "common/Crypto.h"
#include "common/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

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
std::optional<std::string> readFileAt(int directory, const char* name, std::size_t maxSize, FileIdentity* identity,
                                      bool* unwritten)
{
    UniqueFd fd(::openat(directory, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    if (identity) *identity = FileIdentity::fromStat(status);
    if (unwritten) *unwritten = heldOpenForWritingByNone(fd.get());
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
// would cost a heap buffer and two more system calls a folder. Never inlined:
// a listing that recurses through a deep tree keeps one frame a level.
[[gnu::noinline]] bool listNames(int directory, std::vector<Name>& names)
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

// One entry of a listed folder: a file with its status, a folder (listed on
// its own), or what the walk refuses when it comes to it.
struct ListedFolder;

struct Listed {
    enum class Kind : std::uint8_t { file, folder, malformed, unreadable };
    std::string name;
    Kind kind = Kind::file;
    FileIdentity identity{};  // of a file
    ListedFolder* folder = nullptr; // of a folder
};

struct ListedFolder {
    FileIdentity identity{}; // from its own descriptor
    std::vector<Listed> entries;   // sorted by name
    bool unreadable = false;
    bool tooDeep = false;
};

// The whole tree below a bundle, every folder listed and every file's status
// taken, before the walk looks at any of it in its order. A new process pays
// a few microseconds of the kernel's time for each status and each folder,
// so a large tree is listed by several threads at once: each takes a folder
// that waits, opens it from its parent's descriptor (held until every
// subfolder is open), lists it and takes its files' status relative to it.
// The walk itself stays in one thread and in one order.
class TreeListing final {
public:
    std::deque<ListedFolder> folders; // [0] is the root
    bool overflow = false;            // more entries than a bundle may hold

    void list(UniqueFd root, std::size_t expected)
    {
        large_ = expected >= helpersFrom;
        // Asked once: each answer reads a file of /sys.
        helperLimit_ = helperLimit();
        folders.emplace_back();
        pending_.push_back(Task{.parent = nullptr, .own = std::make_shared<UniqueFd>(std::move(root)), .name = {},
                                .entry = nullptr, .folder = &folders.front(), .depth = 0, .contents = false, .root = true});
        std::vector<std::thread> helpers;
        work(&helpers);
        for (std::thread& helper : helpers) helper.join();
        overflow = overflow_.load();
    }

private:
    struct Task {
        std::shared_ptr<const UniqueFd> parent; // while the folder is not open
        std::shared_ptr<UniqueFd> own;          // the root's, given
        std::string name;
        Listed* entry = nullptr;                // in the parent's listing
        ListedFolder* folder = nullptr;
        int depth = 0;
        bool contents = false; // the bundle's Contents folder, where the manifest's folder is not listed
        bool root = false;
    };

    // Helpers are started by the first thread once the tree is known or
    // proves to be large: threads cost more than a small bundle's whole listing.
    static constexpr std::size_t helpersFrom = 1024;
    static std::size_t helperLimit()
    {
        const unsigned cores = std::thread::hardware_concurrency();
        return cores > 1 ? std::min<std::size_t>(cores - 1, 5) : 0;
    }

    void work(std::vector<std::thread>* helpers)
    {
        std::vector<Task> found;
        for (;;) {
            Task task;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [&] { return !pending_.empty() || busy_ == 0; });
                if (pending_.empty()) {
                    wake_.notify_all();
                    return;
                }
                task = std::move(pending_.back());
                pending_.pop_back();
                ++busy_;
            }
            found.clear();
            listOne(std::move(task), found);
            bool more = false;
            {
                std::lock_guard guard(lock_);
                for (Task& next : found) {
                    next.folder = &folders.emplace_back();
                    next.entry->folder = next.folder;
                    pending_.push_back(std::move(next));
                }
                --busy_;
                more = pending_.size() > 1;
            }
            wake_.notify_all();
            if (helpers && more && helpers->size() < helperLimit_ && (large_ || entries_.load() >= helpersFrom)) {
                try {
                    helpers->emplace_back([this] { work(nullptr); });
                } catch (const std::system_error&) {
                    helpers = nullptr; // no more threads to be had: this one lists on alone
                }
            }
        }
    }

    void listOne(Task task, std::vector<Task>& found)
    {
        ListedFolder& folder = *task.folder;
        std::shared_ptr<UniqueFd> own = std::move(task.own);
        if (!own) {
            own = std::make_shared<UniqueFd>(
                ::openat(task.parent->get(), task.name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        }
        task.parent.reset();
        struct stat status {};
        if (!*own || ::fstat(own->get(), &status) != 0) {
            folder.unreadable = true;
            return;
        }
        folder.identity = FileIdentity::fromStat(status);
        if (task.depth > maxTreeDepth) {
            folder.tooDeep = true;
            return;
        }
        std::vector<Name> names;
        if (!listNames(own->get(), names)) {
            folder.unreadable = true;
            return;
        }
        folder.entries.reserve(names.size());
        for (auto& [name, type] : names) {
            if (task.contents && name == manifestDirectory) continue;
            if (entries_.fetch_add(1) >= maxEntries) {
                overflow_ = true;
                return;
            }
            Listed& entry = folder.entries.emplace_back(Listed{.name = std::move(name)});
            // A folder the listing names as one needs no status here: the
            // open refuses anything but a folder, and a link.
            struct stat file {};
            if (!validComponent(entry.name) || (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN)) {
                // Symbolic links, sockets and devices have no place in a bundle.
                entry.kind = Listed::Kind::malformed;
            } else if (type == DT_DIR) {
                entry.kind = Listed::Kind::folder;
            } else if (::fstatat(own->get(), entry.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
                entry.kind = Listed::Kind::unreadable;
            } else if (S_ISDIR(file.st_mode)) {
                entry.kind = Listed::Kind::folder;
            } else if (S_ISREG(file.st_mode)) {
                entry.identity = FileIdentity::fromStat(file);
            } else {
                entry.kind = Listed::Kind::malformed;
            }
        }
        const std::shared_ptr<const UniqueFd> shared = own;
        for (Listed& entry : folder.entries) {
            if (entry.kind != Listed::Kind::folder) continue;
            found.push_back(Task{.parent = shared, .own = nullptr, .name = entry.name, .entry = &entry, .folder = nullptr,
                                 .depth = task.depth + 1, .contents = task.root && entry.name == "Contents",
                                 .root = false});
        }
    }

    std::mutex lock_;
    std::condition_variable wake_;
    std::vector<Task> pending_;
    std::size_t busy_ = 0;
    bool large_ = false;
    std::size_t helperLimit_ = 0;
    std::atomic<std::size_t> entries_{0};
    std::atomic<bool> overflow_{false};
};

// A folder of the tree as the ordered walk reaches it: opened again from its
// parent only when a file in it must be read, and only while it still is the
// folder that was listed.
class Place final {
public:
    explicit Place(int root) : root_(root) {}
    Place(Place& parent, const std::string& name, const FileIdentity& listed)
        : parent_(&parent), name_(&name), listed_(listed)
    {
    }
    int get()
    {
        if (!parent_) return root_;
        if (!tried_) {
            tried_ = true;
            const int above = parent_->get();
            if (above >= 0) fd_.reset(::openat(above, name_->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
            const auto opened = FileIdentity::of(fd_.get());
            if (!opened || opened->device != listed_.device || opened->inode != listed_.inode) fd_.reset();
        }
        return fd_ ? fd_.get() : -1;
    }

private:
    Place* parent_ = nullptr;
    const std::string* name_ = nullptr;
    int root_ = -1;
    FileIdentity listed_{};
    UniqueFd fd_;
    bool tried_ = false;
};

struct OrderedWalk {
    Walk& walk;
    bool verifyCode;
    std::uint32_t person;
    std::uint64_t device; // the bundle's: a file on another mount inside it is not the bundle's storage

    // None but the person and root can write it, on the bundle's own storage.
    bool kept(const FileIdentity& file) const { return file.device == device && writableOnlyBy(file, person); }

    void fail(Error error)
    {
        walk.failed = true;
        walk.error = error;
    }

    // `trusted`: every folder from the bundle's root down to this one is kept.
    void folder(ListedFolder& listed, Place& place, const std::string& prefix, bool trusted)
    {
        if (listed.unreadable || listed.tooDeep) return fail(Error::unreadable);
        const bool inMacOS = prefix.ends_with("/MacOS") || prefix == "MacOS";
        for (const Listed& entry : listed.entries) {
            if (walk.failed) return;
            const std::string path = prefix.empty() ? entry.name : prefix + "/" + entry.name;
            if (entry.kind == Listed::Kind::malformed) return fail(Error::malformed);
            if (entry.kind == Listed::Kind::unreadable) return fail(Error::unreadable);
            ++walk.counted;
            if (entry.kind == Listed::Kind::folder) {
                ListedFolder& inner = *entry.folder;
                if (inner.unreadable) return fail(Error::unreadable);
                listFolder(walk, path, inner.identity);
                if (!walk.statOnly) {
                    walk.entries.push_back(Entry{.path = path, .directory = true});
                    if (prefix == "Contents/Helpers" && entry.name.ends_with(".app")) walk.nestedBundles.push_back(path);
                }
                Place below(place, entry.name, inner.identity);
                folder(inner, below, path, trusted && kept(inner.identity));
                continue;
            }
            file(entry, place, path, inMacOS, trusted);
        }
    }

    void file(const Listed& entry, Place& place, const std::string& path, bool inMacOS, bool trusted)
    {
        const FileIdentity& listed = entry.identity;
        if (walk.statOnly) {
            listFile(walk, path, listed);
            if (inMacOS) walk.executables.push_back(listed);
            return;
        }
        if (const auto known = verifyCode && trusted && kept(listed) ? walk.recorded(path, listed) : std::nullopt) {
            // Hashed (and, in a MacOS folder, validated) by an earlier
            // check, and not changed since: any change would show in the
            // identity. A later check of one of its executables in this
            // process reads just its signed trailer.
            if (inMacOS) vouch(listed);
            listFile(walk, path, listed);
            walk.entries.push_back(Entry{.path = path, .executable = (listed.mode & S_IXUSR) != 0, .hash = known->hash});
            walk.reused.push_back(known->index);
            return;
        }
        const int directory = place.get();
        const UniqueFd fd(directory < 0 ? -1
                                        : ::openat(directory, entry.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat opened {};
        if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return fail(Error::unreadable);
        const auto identity = FileIdentity::fromStat(opened);
        // Recorded or remembered only when no one holds it open for writing
        // either, tested before its bytes are read (CodeSignatureRecords.h).
        const bool keep = trusted && kept(identity) && ((verifyCode && inMacOS) || walk.records)
            && heldOpenForWritingByNone(fd.get());
        std::optional<CodeHash> hash;
        if (verifyCode && inMacOS) {
            // One pass gives the code hash the signature covers and the file's hash the manifest lists.
            CodeHash whole{};
            const auto information = validateExecutable(fd.get(), identity, &whole);
            if (!information) return fail(information.error());
            if (keep) remember(identity, *information, walk.started);
            hash = whole;
        } else {
            hash = hashPrefix(fd.get(), static_cast<std::uint64_t>(opened.st_size));
        }
        const auto after = FileIdentity::of(fd.get());
        if (!hash || !after || *after != identity) return fail(hash ? Error::changed : Error::unreadable);
        walk.entries.push_back(Entry{.path = path, .executable = (opened.st_mode & S_IXUSR) != 0, .hash = *hash});
        ++walk.hashed;
        listFile(walk, path, identity);
        if (keep && walk.records && walk.records->settled(identity)) {
            walk.recordable.push_back(RecordedFile{.path = path, .file = identity, .hash = *hash});
        }
    }
};

// The listing alone, for a check that a seal may spare (Walk::statOnly):
// made in the walk's order as each folder is listed, in the caller's thread,
// keeping nothing but the names of the folder in hand. Such a check has just
// the statuses to take, about what one thread pays to list the tree: the
// threads, and the tree kept for a later ordered pass, would cost it more
// than they save. Any refusal leaves the check to the record, whose walk
// tells why.
bool listOnly(int directory, const std::string& prefix, int depth, Walk& walk, std::size_t& entries)
{
    std::vector<Name> names;
    if (!listNames(directory, names)) return false;
    const bool inMacOS = prefix.ends_with("/MacOS") || prefix == "MacOS";
    std::string path;
    for (const auto& [name, type] : names) {
        if (depth == 1 && prefix == "Contents" && name == manifestDirectory) continue;
        if (++entries > maxEntries) return false;
        // Symbolic links, sockets and devices have no place in a bundle.
        if (!validComponent(name) || (type != DT_DIR && type != DT_REG && type != DT_UNKNOWN)) return false;
        path.assign(prefix);
        if (!prefix.empty()) path.push_back('/');
        path.append(name);
        if (type != DT_DIR) {
            struct stat file {};
            if (::fstatat(directory, name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) return false;
            if (S_ISREG(file.st_mode)) {
                const auto identity = FileIdentity::fromStat(file);
                listFile(walk, path, identity);
                if (inMacOS) walk.executables.push_back(identity);
                continue;
            }
            if (!S_ISDIR(file.st_mode)) return false;
        }
        const UniqueFd inner(::openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        struct stat status {};
        if (!inner || ::fstat(inner.get(), &status) != 0 || depth + 1 > maxTreeDepth) return false;
        listFolder(walk, path, FileIdentity::fromStat(status));
        if (!listOnly(inner.get(), path, depth + 1, walk, entries)) return false;
    }
    return true;
}

} // namespace

// The listing keeps each entry in the walk's order: a folder as its path and
// who may write it, a file as its path and the identity that was checked, in
// fixed binary fields (a path holds no line feed, so the text has one reading).
void listFolder(Walk& walk, const std::string& path, const FileIdentity& folder)
{
    if (!walk.listed) return;
    const std::uint64_t fields[] = {folder.device, folder.mode, folder.owner};
    walk.listing.update("d");
    walk.listing.update(fields, sizeof fields);
    walk.listing.update(path);
    walk.listing.update("\n");
}

void listFile(Walk& walk, const std::string& path, const FileIdentity& file)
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

void walkTree(int directory, bool verifyCode, Walk& walk)
{
    // A descriptor of its own: the listing moves the offset, and the caller may list this folder again.
    UniqueFd own(::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) {
        walk.failed = true;
        return;
    }
    if (walk.statOnly) {
        std::size_t entries = 0;
        if (!listOnly(own.get(), "", 0, walk, entries)) walk.failed = true;
        return;
    }
    TreeListing tree;
    tree.list(std::move(own), walk.expected);
    if (tree.overflow) {
        walk.failed = true;
        walk.error = Error::malformed;
        return;
    }
    ListedFolder& root = tree.folders.front();
    if (root.unreadable) {
        walk.failed = true;
        return;
    }
    OrderedWalk ordered{.walk = walk, .verifyCode = verifyCode, .person = static_cast<std::uint32_t>(::geteuid()),
                        .device = root.identity.device};
    Place place(directory);
    ordered.folder(root, place, "", ordered.kept(root.identity));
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
