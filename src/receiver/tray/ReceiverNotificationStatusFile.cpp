/*
 * Publishes the notification state as a small JSON file that another process can read at any
 * moment. The folders are opened and checked first, the bytes then go to a temporary file beside
 * the target, and a rename puts them in place. Until that rename an earlier file stays untouched.
 */
#include "receiver/tray/ReceiverNotificationStatusFile.h"

#include "common/Crypto.h"
#include "common/PrivateFiles.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

namespace ReceiverNotificationStatusFile {

std::string content(ReceiverNotificationState state, std::int64_t nowMs)
{
    // nlohmann's objects keep their keys sorted; dump() adds no spaces.
    const nlohmann::json object{{"version", 1},
                                {"status", std::string(ReceiverNotificationStates::rawValue(state))},
                                {"observedAtMs", nowMs}};
    return object.dump();
}

std::expected<void, Error> write(ReceiverNotificationState state, const std::string& root, std::int64_t nowMs)
{
    // Neither folder is created, and neither may be a link, foreign or looser than 0700.
    const auto rootFd = PrivateFiles::openFinalDirectory(root, PrivateFiles::Modes::exact);
    // The later steps work relative to the opened descriptors, so a path swapped after the check
    // does not redirect them.
    if (!rootFd) return std::unexpected(Error::noPermission);
    const auto dirFd = PrivateFiles::openDirectory(rootFd->get(), folder, false, PrivateFiles::Modes::exact);
    if (!dirFd) return std::unexpected(Error::noPermission);

    const std::string bytes = content(state, nowMs);
    auto uuid = Crypto::uuidText();
    if (!uuid) return std::unexpected(Error::noPermission);
    std::transform(uuid->begin(), uuid->end(), uuid->begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // A fresh UUID gives each write its own temporary name, so two writers do not share one file.
    const std::string temporary = std::string(temporaryPrefix) + *uuid + ".tmp";

    // O_EXCL refuses an existing name instead of reusing it, so from here on the temporary file is
    // this call's own and may be deleted on failure.
    const int fd = ::openat(dirFd->get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Error::noPermission);
    // Each failure after the create must leave through here, or the descriptor and the temporary
    // file would be left behind.
    const auto fail = [&] {
        ::close(fd);
        ::unlinkat(dirFd->get(), temporary.c_str(), 0);
        return std::unexpected(Error::unknown);
    };
    // The umask may have narrowed the mode; the reader expects exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail();
    std::size_t done = 0;
    // A write may take only part of the bytes, so the loop continues from what is done. An
    // interrupted call is repeated; a result of zero counts as failure, which prevents an endless
    // loop.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail();
        done += static_cast<std::size_t>(n);
    }
    // Both names lie in the same directory, so the rename replaces the target in one step and a
    // reader finds either the old or the complete new content.
    if (::renameat(dirFd->get(), temporary.c_str(), dirFd->get(), std::string(name).c_str()) != 0) return fail();
    ::close(fd);
    return {};
}

} // namespace ReceiverNotificationStatusFile
