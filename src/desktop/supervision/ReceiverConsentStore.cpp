/*
 * Guards access to the files shared with the receiver by name, by folder and by file, in that
 * order. An operation on one file first looks the name up in the fixed list, then opens the state
 * root and the shared folder beneath it, and works through that folder's descriptor. PrivateFiles
 * does the checked reading and replacing, and its errors are translated into a named reason for
 * the caller. No descriptor or content is kept between calls, so each call sees the folders and
 * files as they are then.
 */
#include "desktop/supervision/ReceiverConsentStore.h"

#include "common/PrivateFiles.h"
#include "common/StrictJson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <vector>

namespace {

using Unsafe = ReceiverConsentStore::Unsafe;
using Reason = ReceiverConsentStore::Reason;

// Folds the errors of PrivateFiles into the store's smaller set of reasons. The switch has no
// default, so a compiler that warns about unhandled enumerators can point here when an error is
// added.
Reason reasonOf(PrivateFiles::Error error)
{
    switch (error) {
    case PrivateFiles::Error::tooLarge: return Reason::tooLarge;
    case PrivateFiles::Error::wrongMode: return Reason::wrongMode;
    case PrivateFiles::Error::wrongOwner: return Reason::wrongOwner;
    case PrivateFiles::Error::notRegular: return Reason::notRegular;
    case PrivateFiles::Error::symbolicLink: return Reason::symbolicLink;
    // A missing file is an ordinary answer for `readIn`, `remove` and `inspect`, which test for it
    // before they come here. A folder that is missing when it has to be opened does end as
    // `failed`.
    case PrivateFiles::Error::missing:
    case PrivateFiles::Error::badName:
    case PrivateFiles::Error::io: return Reason::failed;
    }
    return Reason::failed;
}

std::unexpected<Unsafe> unsafe(std::string_view name, Reason reason)
{
    return std::unexpected(Unsafe{std::string(name), reason});
}

std::unexpected<Unsafe> unsafe(std::string_view name, PrivateFiles::Error error)
{
    return unsafe(name, reasonOf(error));
}

// The name a failure of the state root is reported under: "/home/a/state/" gives "state", and a
// path without a slash gives itself. The result points into `path`, which must outlive it.
std::string_view lastComponent(const std::string& path)
{
    std::string_view view(path);
    while (view.size() > 1 && view.back() == '/') view.remove_suffix(1);
    const auto slash = view.rfind('/');
    return slash == std::string_view::npos ? view : view.substr(slash + 1);
}

} // namespace

// Built once, on the first call, and shared afterwards; the views point at string literals, so
// they stay valid. The order here is also the order in which `inspect` reports.
const std::vector<std::string_view>& ReceiverConsentStore::allowedNames()
{
    static const std::vector<std::string_view> names{
        "app.json",
        "request.json",
        "response.json",
        "lifecycle-request.json",
        "lifecycle-response.json",
        "onboarding.json",
        "account-request.json",
        "account-response.json",
        "account-bootstrap-request.json",
        "account-bootstrap-response.json",
        "account-policy-request.json",
        "account-policy-response.json",
        "preparation-status.json",
        "inbox-check.json",
        "notification-status.json",
        "refresh-request.json",
    };
    return names;
}

// The whole name must match, case included. As no listed name holds a slash, something like
// "../app.json" is refused before it gets near a system call.
bool ReceiverConsentStore::allowed(std::string_view name)
{
    const auto& names = allowedNames();
    return std::find(names.begin(), names.end(), name) != names.end();
}

namespace {

// The missing folders of `path`, each made 0700 as the state root is; the
// filesystem library would make them 0777 less the umask.
bool createPrivateFolders(const std::filesystem::path& path)
{
    std::vector<std::filesystem::path> missing;
    // Climbs from the wanted folder towards the root and stops at the first one that exists. With
    // "/home/a" present, "/home/a/x/y" collects "x/y" first and then "x".
    for (auto folder = path; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
        struct stat st {};
        // `lstat` looks at the entry itself, so a link counts as existing even when its target is
        // gone.
        if (::lstat(folder.c_str(), &st) == 0) break;
        if (errno != ENOENT) return false;
        missing.push_back(folder);
    }
    // Collected deepest first, so it is walked backwards: a parent has to exist before its child
    // can be made.
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (::mkdir(folder->c_str(), 0700) != 0) {
            // Another process may have made the folder since the look above. That is no failure,
            // but its mode is then left as that process set it.
            if (errno != EEXIST) return false;
            continue;
        }
        // Undo a narrowing umask on the folder made just now.
        ::chmod(folder->c_str(), 0700);
    }
    return true;
}

// The state root and "integrated-auth", created when missing, each opened
// without following a link and checked on its descriptor.
std::expected<UniqueFd, Unsafe> openShared(const std::string& root)
{
    const auto rootName = lastComponent(root);
    // An existing root must already satisfy the exact rule. Its mode is never repaired here; only
    // the branch for a missing root changes permissions.
    auto rootFd = PrivateFiles::openFinalDirectory(root, PrivateFiles::Modes::exact);
    if (!rootFd && rootFd.error() == PrivateFiles::Error::missing) {
        if (!createPrivateFolders(std::filesystem::path(root).parent_path())) return unsafe(rootName, Reason::failed);
        if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return unsafe(rootName, Reason::failed);
        // Opened under another rule than `exact`, because the umask may just have taken bits away:
        // 0700 under a umask of 0200 becomes 0500, which the exact rule would refuse before it
        // could be corrected.
        rootFd = PrivateFiles::openFinalDirectory(root, PrivateFiles::Modes::ownerOnly);
        // Undo a narrowing umask on the folder made just now, then hold it to the exact rule.
        if (rootFd) {
            struct stat st {};
            // The mode is changed through the open descriptor, so it reaches the folder that was
            // opened even if the path now leads elsewhere. A folder of another user is left alone
            // and goes to the check below.
            if (::fstat(rootFd->get(), &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 0777) != 0700) {
                ::fchmod(rootFd->get(), 0700);
            }
            if (auto ok = PrivateFiles::checkDirectory(rootFd->get(), PrivateFiles::Modes::exact); !ok) {
                return unsafe(rootName, ok.error());
            }
        }
    }
    // Reached both by a first open that failed for another reason than a missing folder and by a
    // second open that failed after the creation.
    if (!rootFd) return unsafe(rootName, rootFd.error());
    auto shared = PrivateFiles::openDirectory(rootFd->get(), ReceiverConsentStore::directoryName, true,
                                              PrivateFiles::Modes::exact);
    if (!shared) return unsafe(ReceiverConsentStore::directoryName, shared.error());
    return std::move(*shared);
}

} // namespace

// Does its work through `openShared` alone: the descriptor is dropped on return, and later calls
// open and check the folders again.
std::expected<void, Unsafe> ReceiverConsentStore::prepare() const
{
    auto shared = openShared(root_);
    if (!shared) return std::unexpected(shared.error());
    return {};
}

std::expected<std::optional<std::string>, Unsafe> ReceiverConsentStore::readIn(int folder, std::string_view name)
{
    auto bytes = PrivateFiles::read(folder, name, maximumBytes, PrivateFiles::Modes::exact);
    if (!bytes) {
        // Success without a value tells the caller that there is no such file, which is kept apart
        // from a file that exists but failed a check.
        if (bytes.error() == PrivateFiles::Error::missing) return std::optional<std::string>{};
        return unsafe(name, bytes.error());
    }
    return std::optional<std::string>(std::move(*bytes));
}

std::expected<std::optional<std::string>, Unsafe> ReceiverConsentStore::read(std::string_view name) const
{
    if (!allowed(name)) return unsafe(name, Reason::notAllowed);
    auto shared = openShared(root_);
    if (!shared) return std::unexpected(shared.error());
    return readIn(shared->get(), name);
}

std::expected<void, Unsafe> ReceiverConsentStore::write(std::string_view name, std::string_view data) const
{
    if (!allowed(name)) return unsafe(name, Reason::notAllowed);
    // Exactly 65536 bytes still pass and 65537 do not. Testing before the folder is opened means
    // that oversized data touches nothing on disk.
    if (data.size() > maximumBytes) return unsafe(name, Reason::tooLarge);
    auto shared = openShared(root_);
    if (!shared) return std::unexpected(shared.error());
    // The existing file is checked and the new one written through the same
    // folder descriptor, so a folder swapped meanwhile is never written into.
    if (auto ok = PrivateFiles::replaceExact(shared->get(), name, data, maximumBytes, "."); !ok) {
        return unsafe(name, ok.error());
    }
    return {};
}

std::expected<bool, Unsafe> ReceiverConsentStore::replace(std::string_view name, const Next& next) const
{
    if (!allowed(name)) return unsafe(name, Reason::notAllowed);
    auto shared = openShared(root_);
    if (!shared) return std::unexpected(shared.error());
    auto current = readIn(shared->get(), name);
    if (!current) return std::unexpected(current.error());
    // `next` runs while the folder is open and gets no value when the file is missing, so it can
    // also create the file. If it returns nothing, the file stays as it was and the answer is
    // false.
    const auto data = next(*current);
    if (!data) return false;
    if (data->size() > maximumBytes) return unsafe(name, Reason::tooLarge);
    if (auto ok = PrivateFiles::replaceExact(shared->get(), name, *data, maximumBytes, "."); !ok) {
        return unsafe(name, ok.error());
    }
    return true;
}

std::expected<bool, Unsafe> ReceiverConsentStore::remove(std::string_view name,
                                                         const std::map<std::string, std::string>& matching) const
{
    if (!allowed(name)) return unsafe(name, Reason::notAllowed);
    auto shared = openShared(root_);
    if (!shared) return std::unexpected(shared.error());
    // `fstatat` and `unlinkat` need a terminated string, which a string_view does not promise.
    const std::string path(name);
    struct stat before {};
    // The identity is taken before the read. If another writer renames a new file into place
    // between the two, the comparison below sees a different inode and the new file stays.
    const bool present = ::fstatat(shared->get(), path.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    auto bytes = PrivateFiles::read(shared->get(), name, maximumBytes, PrivateFiles::Modes::exact);
    if (!bytes) {
        if (bytes.error() == PrivateFiles::Error::missing) return false;
        return unsafe(name, bytes.error());
    }
    const auto json = StrictJson::parse(*bytes);
    if (!json) return unsafe(name, Reason::invalidJson);
    if (!json->is_object()) return false;
    // Each pair must be present as a JSON string with the same text. For {"id": "7"}, a file with
    // "id": 7 does not match, as a number is no string. An empty map demands nothing, so whatever
    // JSON object is there matches.
    for (const auto& [key, value] : matching) {
        const auto* member = StrictJson::member(*json, key);
        if (!member || !member->is_string() || member->get_ref<const std::string&>() != value) return false;
    }
    // Only the file that was read goes: one replaced since is left for its writer.
    struct stat now {};
    if (!present || ::fstatat(shared->get(), path.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return true;
    // An inode number is unique only within its device, so both are compared.
    if (now.st_ino != before.st_ino || now.st_dev != before.st_dev) return false;
    // A file that vanished just before the unlink counts as removed, since the wanted state is
    // reached.
    if (::unlinkat(shared->get(), path.c_str(), 0) != 0 && errno != ENOENT) return unsafe(name, Reason::failed);
    return true;
}

std::vector<Unsafe> ReceiverConsentStore::inspect() const
{
    auto shared = openShared(root_);
    // Without the folder no file can be examined, so its failure is the single entry. Opening it
    // also creates the folders when they are missing, here as in the other operations.
    if (!shared) return {shared.error()};
    std::vector<Unsafe> found;
    for (const auto name : allowedNames()) {
        auto bytes = PrivateFiles::read(shared->get(), name, maximumBytes, PrivateFiles::Modes::exact);
        // A missing file is normal and is not reported.
        if (!bytes && bytes.error() != PrivateFiles::Error::missing) found.push_back({std::string(name), reasonOf(bytes.error())});
    }
    return found;
}

std::string ReceiverConsentStore::describe(const Unsafe& unsafe)
{
    // Stays in use for a value outside the enumeration. The limits in the texts below are written
    // out, so they must change together with `maximumBytes` and the modes.
    const char* why = "cannot be used";
    switch (unsafe.reason) {
    case Reason::notAllowed: why = "is not a file of the shared folder"; break;
    case Reason::tooLarge: why = "is larger than 65536 bytes"; break;
    case Reason::wrongMode: why = "has other permissions than 0600 (files) or 0700 (folders)"; break;
    case Reason::wrongOwner: why = "belongs to another user"; break;
    case Reason::notRegular: why = "is not a regular file"; break;
    case Reason::symbolicLink: why = "is a symbolic link"; break;
    case Reason::invalidJson: why = "does not hold JSON"; break;
    case Reason::failed: why = "cannot be read or written"; break;
    }
    return "\"" + unsafe.name + "\" " + why;
}
