/*
 * Reads, replaces and removes files meant for one user, judging owner and permission bits on
 * opened descriptors instead of on paths. Callers first obtain a directory descriptor from one of
 * the open functions, then name single entries inside it. Reading opens the entry without
 * following a link, checks it and then reads up to a limit. Both replace functions write a fresh
 * temporary in the same directory and rename it over the target, so a reader finds either the old
 * or the new content; replace also flushes to disk first. Failures come back as an Error value.
 */
#include "common/PrivateFiles.h"

#include "common/Crypto.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace PrivateFiles {

namespace {

// Opening with O_NOFOLLOW reports a link in the last place as ELOOP. Codes not listed here, such
// as EACCES, all become io.
Error fromErrno(int error)
{
    switch (error) {
    case ENOENT: return Error::missing;
    case ELOOP: return Error::symbolicLink;
    case ENOTDIR: return Error::notRegular;
    default: return Error::io;
    }
}

constexpr mode_t exactFileMode = 0600;
constexpr mode_t exactDirectoryMode = 0700;
// Fresh temporary names tried before a write gives up.
constexpr int temporaryAttempts = 4;

// The owner must be the effective user. Exact mode compares all nine permission bits, while the
// other only demands that group and others have none: a file of mode 0400 passes the second but
// not the first, and 0640 passes neither.
std::expected<void, Error> checkOwnerAndMode(const struct stat& st, Modes modes, mode_t exact)
{
    if (st.st_uid != ::geteuid()) return std::unexpected(Error::wrongOwner);
    const bool fits = modes == Modes::exact ? (st.st_mode & 0777) == exact : (st.st_mode & 077) == 0;
    if (!fits) return std::unexpected(Error::wrongMode);
    return {};
}

std::string upperCase(std::string text)
{
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

// A write may take only part of the bytes, so what was taken is cut from the front and the rest
// goes round again. A result of 0 counts as failure, or the loop might never end.
std::expected<void, Error> writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::unexpected(Error::io);
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR; tell the two apart.
std::expected<UniqueFd, Error> openDirectoryNoFollow(int parentFd, const std::string& name)
{
    UniqueFd fd(::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    // Saved at once, since the fstatat below may overwrite errno.
    const int error = errno;
    if (error == ENOTDIR) {
        struct stat st {};
        if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
            return std::unexpected(Error::symbolicLink);
        }
    }
    return std::unexpected(fromErrno(error));
}

} // namespace

const char* describe(Error error)
{
    switch (error) {
    case Error::missing: return "missing";
    case Error::notRegular: return "not a regular file";
    case Error::symbolicLink: return "symbolic link";
    case Error::wrongOwner: return "wrong owner";
    case Error::wrongMode: return "wrong mode";
    case Error::tooLarge: return "too large";
    case Error::badName: return "bad name";
    case Error::io: return "input/output failure";
    }
    return "unknown";
}

// Accepts one directory entry only, so a name cannot lead out of the directory it is used with. A
// zero byte is refused because c_str() would end the name there and another file would be opened.
bool validName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos
        && name.find('\0') == std::string_view::npos;
}

std::expected<void, Error> checkDirectory(int dirFd, Modes modes)
{
    struct stat st {};
    if (::fstat(dirFd, &st) != 0) return std::unexpected(Error::io);
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::notRegular);
    return checkOwnerAndMode(st, modes, exactDirectoryMode);
}

std::expected<UniqueFd, Error> openDirectory(int parentFd, std::string_view name, bool create, Modes modes)
{
    if (!validName(name)) return std::unexpected(Error::badName);
    const std::string path(name);
    bool created = false;
    // Made only when missing: it nearly always exists, and a refused mkdir
    // costs a look-up of its own.
    auto opened = openDirectoryNoFollow(parentFd, path);
    if (!opened && opened.error() == Error::missing && create) {
        if (::mkdirat(parentFd, path.c_str(), exactDirectoryMode) == 0) {
            // Only a folder made by this very call gets its mode set below. If another process
            // made it first (EEXIST), it is opened like any existing one and must pass the check
            // as it stands.
            created = true;
        } else if (errno != EEXIST) {
            return std::unexpected(fromErrno(errno));
        }
        opened = openDirectoryNoFollow(parentFd, path);
    }
    if (!opened) return std::unexpected(opened.error());
    UniqueFd fd = std::move(*opened);
    // The umask may have narrowed a folder made just now; 0700 is what readers expect.
    if (created && ::fchmod(fd.get(), exactDirectoryMode) != 0) return std::unexpected(Error::io);
    // Runs after the fchmod, so a new folder is judged by its final mode.
    if (auto ok = checkDirectory(fd.get(), modes); !ok) return std::unexpected(ok.error());
    return fd;
}

// Strips endings in turn until none is left: "/a/b/./" becomes "/a/b/.", then "/a/b". This matters
// because a trailing slash or dot makes the system follow a link in the last place. A path ending
// in ".." has no usable last name and gives nothing.
std::optional<std::string> finalComponentPath(std::string path)
{
    for (;;) {
        if (path.size() > 1 && path.ends_with('/')) {
            path.pop_back();
        } else if (path.size() > 2 && path.ends_with("/.")) {
            path.resize(path.size() - 2);
        } else {
            break;
        }
    }
    if (path.empty() || path == "." || path == ".." || path.ends_with("/..")) return std::nullopt;
    return path;
}

// Links among the ancestors are followed here and only the last component may not be one, whereas
// openDirectoryPath refuses links at every step. Never creates the directory.
std::expected<UniqueFd, Error> openFinalDirectory(const std::string& absolutePath, Modes modes)
{
    if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string::npos) {
        return std::unexpected(Error::badName);
    }
    std::string path = absolutePath;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.rfind('/');
    // For "/data" the slash is at 0, so the parent is "/" and the name "data". The path "/" leaves
    // an empty name, which validName refuses.
    const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    if (!validName(name)) return std::unexpected(Error::badName);
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) return std::unexpected(fromErrno(errno));
    return openDirectory(parentFd.get(), name, false, modes);
}

// Walks down from "/", opening each component relative to the descriptor before it, so that a
// directory already passed cannot be swapped for another by renaming.
std::expected<UniqueFd, Error> openDirectoryPath(const std::string& absolutePath, bool create, Modes modes)
{
    if (absolutePath.empty() || absolutePath.front() != '/') return std::unexpected(Error::badName);
    UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!current) return std::unexpected(Error::io);
    std::size_t start = 1;
    std::vector<std::string> parts;
    while (start <= absolutePath.size()) {
        std::size_t end = absolutePath.find('/', start);
        if (end == std::string::npos) end = absolutePath.size();
        // Empty pieces are skipped, so "/a//b/" gives "a" and "b"; "." and ".." are kept and then
        // refused by validName.
        if (end > start) parts.push_back(absolutePath.substr(start, end - start));
        start = end + 1;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (!validName(parts[i])) return std::unexpected(Error::badName);
        // Only the last component may be created and has its owner and mode checked; a missing
        // ancestor is an error even with create.
        if (last) return openDirectory(current.get(), parts[i], create, modes);
        // Ancestors may belong to root or others; only links are refused on the way.
        auto next = openDirectoryNoFollow(current.get(), parts[i]);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
    return current; // the path was "/"
}

// A sizeHint of 0 means the size is unknown, and reading goes on until read reports the end.
std::expected<std::string, Error> readAll(int fd, std::size_t maxBytes, std::size_t sizeHint)
{
    constexpr std::size_t chunk = 4096;
    std::string bytes;
    // One byte more than allowed is enough to notice an excess: with a limit and hint of 10 the
    // buffer holds 11, and filling the eleventh means too large. The same spare byte lets a file
    // of exactly the hinted size end on a short read.
    bytes.resize(std::min(maxBytes, sizeHint) + 1);
    std::size_t used = 0;
    for (;;) {
        if (used == bytes.size()) {
            if (used > maxBytes) return std::unexpected(Error::tooLarge);
            // Grows by a chunk at a time, but never beyond that one extra byte.
            bytes.resize(std::min(maxBytes + 1, used + chunk));
        }
        const ssize_t n = ::read(fd, bytes.data() + used, bytes.size() - used);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(Error::io);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
        // A regular file that fills less than was asked for has ended: the
        // empty read that would say so again is spared.
        if (sizeHint > 0 && used < bytes.size()) break;
    }
    if (used > maxBytes) return std::unexpected(Error::tooLarge);
    bytes.resize(used);
    return bytes;
}

std::expected<std::string, Error> read(int dirFd, std::string_view name, std::size_t maxBytes, Modes modes)
{
    if (!validName(name)) return std::unexpected(Error::badName);
    const std::string path(name);
    // O_NONBLOCK keeps a planted FIFO from blocking the open.
    UniqueFd fd(::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(fromErrno(errno));
    // The checks look at the opened file, so renaming another into its place cannot change what
    // was judged.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::io);
    if (!S_ISREG(st.st_mode)) return std::unexpected(Error::notRegular);
    if (auto ok = checkOwnerAndMode(st, modes, exactFileMode); !ok) return std::unexpected(ok.error());
    // Refuses early, before any buffer is made. readAll still keeps the limit itself, because the
    // file may grow after this.
    if (static_cast<std::size_t>(st.st_size) > maxBytes) return std::unexpected(Error::tooLarge);
    return readAll(fd.get(), maxBytes, static_cast<std::size_t>(st.st_size));
}

// Neither the directory nor the file being replaced has its owner or mode checked here;
// replaceExact does both. A link at the target is itself replaced, not followed.
std::expected<void, Error> replace(int dirFd, std::string_view name, std::string_view bytes)
{
    if (!validName(name)) return std::unexpected(Error::badName);
    auto suffix = Crypto::randomHex(8);
    if (!suffix) return std::unexpected(Error::io);
    const std::string target(name);
    // Placed beside the target because a rename cannot cross file systems. For "key" the name is
    // ".key.", 16 hex digits and ".tmp".
    const std::string temporary = "." + target + "." + *suffix + ".tmp";
    UniqueFd fd(::openat(dirFd, temporary.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return std::unexpected(fromErrno(errno));
    // Every failure after the temporary exists must return through this, or the file would stay
    // behind.
    auto failed = [&](Error error) -> std::expected<void, Error> {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return std::unexpected(error);
    };
    // The umask may have narrowed the mode further; 0600 is what readers expect.
    if (::fchmod(fd.get(), 0600) != 0) return failed(Error::io);
    if (auto ok = writeAll(fd.get(), bytes); !ok) return failed(ok.error());
    // Done before the rename, so that after a crash the target's name does not stand for content
    // that never reached the disk.
    if (::fsync(fd.get()) != 0) return failed(Error::io);
    fd.reset();
    struct stat st {};
    // The rename would fail on a directory as well, but with a code that fromErrno turns into io;
    // this gives the clearer answer.
    if (::fstatat(dirFd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
        return failed(Error::notRegular);
    }
    // The error is worked out from errno before failed runs, whose unlinkat may change it.
    if (::renameat(dirFd, temporary.c_str(), dirFd, target.c_str()) != 0) return failed(fromErrno(errno));
    return {};
}

std::expected<void, Error> replaceExact(int dirFd, std::string_view name, std::string_view bytes, std::size_t maxBytes,
                                        std::string_view temporaryPrefix)
{
    if (!validName(name)) return std::unexpected(Error::badName);
    if (bytes.size() > maxBytes) return std::unexpected(Error::tooLarge);
    if (auto ok = checkDirectory(dirFd, Modes::exact); !ok) return std::unexpected(ok.error());
    // Only a file that passes every check of a reader may be replaced.
    if (auto current = read(dirFd, name, maxBytes, Modes::exact); !current && current.error() != Error::missing) {
        return std::unexpected(current.error());
    }
    const std::string target(name);
    UniqueFd fd;
    std::string temporary;
    // A fresh name each time: a temporary left by an interrupted writer is
    // never reused, and a name taken meanwhile only costs another draw.
    for (int attempt = 0; attempt < temporaryAttempts && !fd; ++attempt) {
        const auto uuid = Crypto::uuidText();
        if (!uuid) return std::unexpected(Error::io);
        temporary = std::string(temporaryPrefix) + upperCase(*uuid) + ".tmp";
        // The caller's prefix is part of the name, so one with a slash is refused here.
        if (!validName(temporary)) return std::unexpected(Error::badName);
        fd.reset(::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, exactFileMode));
        // Only a name already taken leads to another draw; any other failure ends the write, as a
        // new name would not help.
        if (!fd && errno != EEXIST) return std::unexpected(fromErrno(errno));
    }
    if (!fd) return std::unexpected(Error::io);
    auto failed = [&](Error error) -> std::expected<void, Error> {
        ::unlinkat(dirFd, temporary.c_str(), 0);
        return std::unexpected(error);
    };
    if (::fchmod(fd.get(), exactFileMode) != 0) return failed(Error::io);
    if (auto ok = writeAll(fd.get(), bytes); !ok) return failed(ok.error());
    if (::renameat(dirFd, temporary.c_str(), dirFd, target.c_str()) != 0) return failed(fromErrno(errno));
    return {};
}

std::expected<void, Error> remove(int dirFd, std::string_view name)
{
    if (!validName(name)) return std::unexpected(Error::badName);
    const std::string path(name);
    // A file already gone counts as removed, so a repeated call succeeds. Without AT_REMOVEDIR a
    // directory is not removed, and a link goes without its target.
    if (::unlinkat(dirFd, path.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(fromErrno(errno));
    return {};
}

} // namespace PrivateFiles
