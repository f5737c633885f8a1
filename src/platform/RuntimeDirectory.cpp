#include "platform/RuntimeDirectory.h"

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

std::expected<std::string, Error> current()
{
    const char* value = std::getenv("XDG_RUNTIME_DIR");
    return from(value ? std::optional<std::string_view>(value) : std::nullopt);
}

} // namespace RuntimeDirectory
