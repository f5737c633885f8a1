#include "receiver/core/ReceiverSingleInstance.h"

#include "common/Crypto.h"
#include "common/JsonWrite.h"
#include "common/PrivateFiles.h"
#include "common/TextRules.h"
#include "common/UniqueFd.h"
#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverEndpoints.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>

namespace ReceiverSingleInstance {

namespace {

// A root given as a link is refused however it is spelled ("link/", "link/."),
// by the same rule as the relay's.
UniqueFd openDirectoryNoFollow(const std::string& path)
{
    const auto named = PrivateFiles::finalComponentPath(path);
    if (!named) return UniqueFd();
    return UniqueFd(::open(named->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Whether none but the person and root can add, move or remove names in the
// folder: one of theirs, with no write bit for its group or others, or with
// the sticky bit, which leaves each name to its own owner and the folder's.
bool namesGuarded(const struct stat& st)
{
    return (st.st_uid == ::getuid() || st.st_uid == 0)
        && ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

Shared unguarded(const struct stat& st, std::string folder)
{
    return Shared{static_cast<mode_t>(st.st_mode & 07777), st.st_uid, std::move(folder)};
}

// Made or found: nothing; otherwise why not.
using Made = std::optional<Outcome>;

Made makeMissingDirectories(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return std::nullopt;
    if (errno != ENOENT) return Unavailable{};
    const std::string parent = ReceiverBundle::parentPath(path, 1);
    if (parent.empty() || parent == path) return Unavailable{};
    if (auto failed = makeMissingDirectories(parent)) return failed;
    // Made inside the very folder judged, so a folder swapped in after the
    // judgement gets nothing.
    const UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat folderStat {};
    if (!folder || ::fstat(folder.get(), &folderStat) != 0) return Unavailable{};
    if (!namesGuarded(folderStat)) return unguarded(folderStat, parent);
    const std::string name = ReceiverBundle::lastComponent(path);
    if (::mkdirat(folder.get(), name.c_str(), 0700) == 0 || errno == EEXIST) return std::nullopt;
    return Unavailable{};
}

std::optional<std::string> recordText(const nlohmann::json& object) { return JsonWrite::sorted(object); }

} // namespace

Outcome acquire(const std::string& root)
{
    if (auto refused = makeMissingDirectories(root)) return std::move(*refused);
    // The directory is opened without following a link and checked through its
    // descriptor, so a swap after the check cannot redirect the lock file.
    // Another user who can open the lock file can hold a lock on it (flock
    // needs only a descriptor open for reading) and keep every receiver of
    // this root from starting, so the file must be private. The root may be
    // read and passed by others (0755), but not written: in a root only its
    // owner can make or replace names in, a private lock file and the open
    // channel's socket are out of others' reach (the records, which others
    // could read, still ask for a private root). Another user's root is
    // refused as one others can write, whatever its mode: its owner can.
    const UniqueFd directory = openDirectoryNoFollow(root);
    if (!directory) return Unavailable{};
    struct stat st {};
    if (::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Unavailable{};
    if (st.st_uid != ::getuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return unguarded(st, {});
    }
    // The folder the root lies in now, whatever its path says.
    const UniqueFd above(::openat(directory.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat aboveStat {};
    if (!above || ::fstat(above.get(), &aboveStat) != 0) return Unavailable{};
    if (!namesGuarded(aboveStat)) {
        return unguarded(aboveStat, ReceiverBundle::parentPath(PrivateFiles::finalComponentPath(root).value_or(root), 1));
    }

    const std::string name(lockName);
    UniqueFd lock(::openat(directory.get(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!lock) return Unavailable{};
    struct stat lockStat {};
    if (::fstat(lock.get(), &lockStat) != 0 || !S_ISREG(lockStat.st_mode) || lockStat.st_uid != ::getuid()
        || (lockStat.st_mode & 077) != 0) {
        return Unavailable{};
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return Unavailable{};
        std::array<char, 16> bytes{};
        const ssize_t n = ::pread(lock.get(), bytes.data(), bytes.size(), 0);
        if (n <= 0) return Held{};
        return Held{holderPid(std::string_view(bytes.data(), static_cast<std::size_t>(n)))};
    }
    if (::ftruncate(lock.get(), 0) == 0) {
        const std::string digits = std::to_string(::getpid());
        [[maybe_unused]] const ssize_t written = ::pwrite(lock.get(), digits.data(), digits.size(), 0);
    }
    return Acquired{lock.release()};
}

std::string sharedRootLine(const std::string& root, const Shared& shared)
{
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(shared.mode & 07777));
    const std::string head = "MovraDesktopReceiver: other users can write the state folder " + root + " (";
    const std::string owner = shared.owner != ::getuid() ? ", owned by uid " + std::to_string(shared.owner) : "";
    if (!shared.folder.empty()) {
        return head + "they can move it away: its folder " + shared.folder + " has mode " + octal + owner
            + "); the receiver does not start there. Use a folder of your own that others cannot write and start "
              "again.\n";
    }
    if (!owner.empty()) {
        return head + "mode " + octal + owner
            + "); the receiver does not start there. Use a folder of your own that others cannot write and start "
              "again.\n";
    }
    return head + "mode " + octal + "); the receiver does not start there. Make it private (chmod go-w) and start again.\n";
}

std::string unavailableRootLine(const std::string& root)
{
    return "MovraDesktopReceiver: cannot take the lock in the state folder " + root
        + "; the receiver does not start without it.\n";
}

std::string unusableRootLine()
{
    return "MovraDesktopReceiver: the state folder after --state-directory must be an absolute path other than / "
           "and the home folder; the receiver does not start.\n";
}

std::optional<std::int32_t> holderPid(std::string_view bytes)
{
    if (bytes.size() > 16) bytes = bytes.substr(0, 16);
    if (bytes.empty() || !TextRules::validUtf8(bytes)) return std::nullopt;
    const std::string text = TextRules::trimmed(bytes);
    if (text.empty()) return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    std::int32_t pid = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
    return pid;
}

bool validStopReason(std::string_view reason)
{
    return !reason.empty() && reason.size() <= 32
        && std::all_of(reason.begin(), reason.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

bool recordServiceLockLoss(const std::string& root, std::int32_t pid, std::int64_t nowMs)
{
    const auto text = recordText({{"version", 1}, {"pid", pid}, {"atMs", nowMs}});
    return text && writePrivateFile(root, lockLossName, *text);
}

bool recordPersonStop(const std::string& root, std::int32_t pid, std::int64_t nowMs, std::string_view reason)
{
    if (!validStopReason(reason)) return false;
    const auto text = recordText({{"version", 1}, {"pid", pid}, {"atMs", nowMs}, {"reason", std::string(reason)}});
    return text && writePrivateFile(root, personStopName, *text);
}

bool writePrivateFile(const std::string& root, std::string_view name, std::string_view data)
{
    const UniqueFd directory = openDirectoryNoFollow(root);
    if (!directory) return false;
    struct stat st {};
    if (::fstat(directory.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()
        || (st.st_mode & 077) != 0) {
        return false;
    }
    auto uuid = Crypto::uuidText();
    if (!uuid) return false;
    std::transform(uuid->begin(), uuid->end(), uuid->begin(),
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    const std::string target(name);
    const std::string temporary = "." + target + "-" + *uuid + ".tmp";

    UniqueFd file(::openat(directory.get(), temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return false;
    while (!data.empty()) {
        const ssize_t n = ::write(file.get(), data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            file.reset();
            ::unlinkat(directory.get(), temporary.c_str(), 0);
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    file.reset();
    const bool renamed = ::renameat(directory.get(), temporary.c_str(), directory.get(), target.c_str()) == 0;
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return renamed;
}

} // namespace ReceiverSingleInstance
