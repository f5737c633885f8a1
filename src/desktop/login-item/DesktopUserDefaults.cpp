#include "desktop/login-item/DesktopUserDefaults.h"

#include "common/PrivateFiles.h"
#include "common/StrictJson.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

DesktopUserDefaults::DesktopUserDefaults(std::string folder) : folder_(std::move(folder)) {}

namespace {

// The app's folder inside the config home. The config home is reached as the
// system resolves it (a dotfiles checkout often makes ~/.config a link) and
// made 0700 when missing, as the XDG rules say; the app's own folder must be
// a private directory of the user, not a link.
std::expected<UniqueFd, PrivateFiles::Error> openFolder(const std::string& folder, bool create)
{
    const auto slash = folder.rfind('/');
    if (folder.empty() || folder.front() != '/' || slash == std::string::npos || slash + 1 == folder.size())
        return std::unexpected(PrivateFiles::Error::badName);
    const std::string parent = slash == 0 ? "/" : folder.substr(0, slash);
    UniqueFd home(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home && errno == ENOENT && create && ::mkdir(parent.c_str(), 0700) == 0)
        home.reset(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home) return std::unexpected(errno == ENOENT ? PrivateFiles::Error::missing : PrivateFiles::Error::io);
    return PrivateFiles::openDirectory(home.get(), std::string_view(folder).substr(slash + 1), create);
}

} // namespace

nlohmann::json DesktopUserDefaults::load() const
{
    auto dir = openFolder(folder_, false);
    if (!dir) return nlohmann::json::object();
    const auto bytes = PrivateFiles::read(dir->get(), fileName, maxBytes);
    if (!bytes) return nlohmann::json::object();
    auto object = StrictJson::parseObject(*bytes);
    return object ? std::move(*object) : nlohmann::json::object();
}

std::optional<nlohmann::json> DesktopUserDefaults::value(std::string_view key) const
{
    const nlohmann::json object = load();
    const auto* found = StrictJson::member(object, key);
    if (!found) return std::nullopt;
    return *found;
}

bool DesktopUserDefaults::set(std::string_view key, std::optional<nlohmann::json> value)
{
    nlohmann::json object = load();
    if (value)
        object[std::string(key)] = std::move(*value);
    else
        object.erase(std::string(key));
    auto dir = openFolder(folder_, true);
    if (!dir) return false;
    const std::string text = object.dump();
    if (text.size() > maxBytes) return false;
    return PrivateFiles::replace(dir->get(), fileName, text).has_value();
}
