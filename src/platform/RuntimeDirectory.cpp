#include "platform/RuntimeDirectory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace RuntimeDirectory {

std::expected<std::string, Error> from(std::optional<std::string_view> value)
{
    if (!value || value->empty()) return std::unexpected(Error::unset);
    if (value->front() != '/' || value->find('\0') != std::string_view::npos || value->size() > maxBytes) {
        return std::unexpected(Error::unusable);
    }
    return std::string(*value);
}

std::expected<std::string, Error> privateFolder(std::optional<std::string_view> value)
{
    auto folder = from(value);
    if (!folder) return folder;
    struct stat status {};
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
    }
    return "$XDG_RUNTIME_DIR is unusable";
}

} // namespace RuntimeDirectory
