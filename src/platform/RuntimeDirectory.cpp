/*
 * Turns the text of $XDG_RUNTIME_DIR into a folder path the program may use, or into the reason it
 * is refused. Checks on the text alone come first, then checks on the file system, and the first
 * failure ends the chain. Nothing is cached, so every call looks at the folder afresh.
 */
#include "platform/RuntimeDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>

namespace RuntimeDirectory {

std::expected<std::string, Error> from(std::optional<std::string_view> value)
{
    if (!value || value->empty()) return std::unexpected(Error::unset);
    // A NUL would cut c_str() short, so the later checks would judge another path than the one
    // returned. 1023 bytes pass, 1024 do not.
    if (value->front() != '/' || value->find('\0') != std::string_view::npos || value->size() > maxBytes) {
        return std::unexpected(Error::unusable);
    }
    return std::string(*value);
}

std::expected<std::string, Error> privateFolder(std::optional<std::string_view> value)
{
    auto folder = from(value);
    if (!folder) return folder;
    // Every later use names the folder by this text: a socket's path is held
    // to its resolved form, and the status below is that of the last name.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder->c_str(), nullptr), &std::free);
    if (!resolved) return std::unexpected(Error::notPrivate);
    // "/run/user/1000/" resolves to "/run/user/1000", so the texts differ and it is refused.
    if (*folder != resolved.get()) return std::unexpected(Error::notPlain);
    struct stat status {};
    // The mask 07777 keeps the set-id and sticky bits, so 01700 fails just as 0750 does.
    if (::lstat(folder->c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::getuid()
        || (status.st_mode & 07777) != 0700) {
        return std::unexpected(Error::notPrivate);
    }
    return folder;
}

std::expected<std::string, Error> current()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return privateFolder(value ? std::optional<std::string_view>(value) : std::nullopt);
}

std::string_view describe(Error error)
{
    switch (error) {
    case Error::unset: return "$XDG_RUNTIME_DIR is not set";
    case Error::unusable: return "$XDG_RUNTIME_DIR is no absolute path";
    case Error::notPrivate: return "$XDG_RUNTIME_DIR is no folder of this user with mode 0700";
    case Error::notPlain: return "$XDG_RUNTIME_DIR is not written as the folder's own path (no link, \".\", \"..\" or trailing \"/\")";
    }
    return "$XDG_RUNTIME_DIR is unusable";
}

} // namespace RuntimeDirectory
