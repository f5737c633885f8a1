/*
 * Installs, judges and removes a login entry, working from the file on disk each time instead of
 * remembering a state. inspect, install and remove share one path: open the folder, then classify
 * the file by its marker, its switches and its command. install and remove act on that class and
 * refuse a foreign file. The command that render writes is the same executable and argument pair
 * that the classification compares with.
 */
#include "platform/XdgAutostart.h"

#include "common/UniqueFd.h"
#include "platform/XdgDesktopEntry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace XdgAutostart {

using XdgDesktopEntry::absolute;
using XdgDesktopEntry::escapeValue;
using XdgDesktopEntry::execValue;
using XdgDesktopEntry::ReadError;
using XdgDesktopEntry::WriteResult;

// A relative or unset config home is passed over for the home folder: "/home/u" gives
// "/home/u/.config", and "/" gives "/.config".
std::optional<std::string> configHome(std::optional<std::string_view> xdgConfigHome,
                                      std::optional<std::string_view> home)
{
    if (absolute(xdgConfigHome)) return std::string(*xdgConfigHome);
    if (!absolute(home)) return std::nullopt;
    std::string path(*home);
    if (path.back() != '/') path.push_back('/');
    return path + ".config";
}

// Only stores the values; the folder is checked when an operation opens it, so a relative one
// shows up there as unusable.
Autostart::Autostart(std::string folder, std::string name, std::string identifier, std::string displayName,
                     std::string executable, std::string argument)
    : folder_(std::move(folder)),
      fileName_(std::move(name) + ".desktop"),
      identifier_(std::move(identifier)),
      displayName_(std::move(displayName)),
      executable_(std::move(executable)),
      argument_(std::move(argument))
{
}

std::string Autostart::path() const { return folder_ + "/" + fileName_; }

std::string Autostart::render() const
{
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Name=" + escapeValue(displayName_) + "\n";
    text += "Exec=" + execValue({executable_, argument_}) + "\n";
    text += "Terminal=false\n";
    text += "NoDisplay=true\n";
    text += "X-GNOME-Autostart-enabled=true\n";
    text += std::string(markerKey) + "=" + escapeValue(identifier_) + "\n";
    return text;
}

namespace {

// An empty descriptor inside a successful result means the folder does not exist and was not to be
// created, so callers test both the result and the descriptor.
std::expected<UniqueFd, Error> openFolder(const std::string& folder, bool create)
{
    if (folder.empty() || folder.front() != '/') return std::unexpected(Error::unusable);
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) return fd;
    // Only a missing folder may be created. Other failures, such as a file in its place or no
    // permission, end here.
    if (errno != ENOENT) return std::unexpected(Error::unusable);
    if (!create) return UniqueFd{};
    // The config home may be missing too; the XDG rules create it 0700.
    const auto slash = folder.rfind('/');
    // Creates at most one parent level: for "/home/u/.config/autostart" that is "/home/u/.config",
    // and "/home/u" must exist. A slash at 0 means the parent is the root, which needs no
    // creating.
    if (slash != 0) {
        const std::string parent = folder.substr(0, slash);
        if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::unusable);
    }
    // The folder may have been made by another process since the first open, so an existing one is
    // accepted and the open below decides.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::unusable);
    fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(Error::unusable);
    return fd;
}

// The order of the checks decides the answer: the marker first, then the switches, then the
// command. An entry of ours that is switched off and also runs another executable is therefore
// reported as disabled.
std::expected<Presence, Error> inspectIn(int dirFd, const std::string& fileName, const std::string& identifier,
                                         const std::string& executable, const std::string& argument)
{
    // Not following a link: an entry that points elsewhere was not written by us.
    const auto read = XdgDesktopEntry::readEntryFile(dirFd, fileName, XdgDesktopEntry::maxFileBytes);
    if (!read) {
        // A link, a special file or an oversize one was not written by us.
        if (read.error() == ReadError::unusable) return std::unexpected(Error::io);
        return Presence::foreign;
    }
    if (!*read) return Presence::absent;
    const std::string& bytes = (*read)->bytes;
    const auto entry = XdgDesktopEntry::parse(bytes, markerKey);
    if (!entry || entry->marker != identifier) return Presence::foreign;
    if (entry->hidden || entry->gnomeDisabled) return Presence::oursDisabled;
    if (entry->type != "Application" || entry->exec != std::vector<std::string>{executable, argument})
        return Presence::oursElsewhere;
    return Presence::ours;
}

} // namespace

std::expected<Presence, Error> Autostart::inspect() const
{
    auto dir = openFolder(folder_, false);
    if (!dir) return std::unexpected(dir.error());
    if (!*dir) return Presence::absent;
    // Asks about the opened folder itself, with the effective ids, so that a folder where install
    // could not create its file is reported as unusable even if the entry in it can be read.
    if (::faccessat(dir->get(), ".", W_OK | X_OK, AT_EACCESS) != 0) return std::unexpected(Error::unusable);
    return inspectIn(dir->get(), fileName_, identifier_, executable_, argument_);
}

// Writes even when our entry is already right. A disabled one is replaced too, and since render
// writes the enabled key and no hidden key, installing switches it back on.
std::expected<void, Error> Autostart::install() const
{
    auto dir = openFolder(folder_, true);
    if (!dir) return std::unexpected(dir.error());
    const auto presence = inspectIn(dir->get(), fileName_, identifier_, executable_, argument_);
    if (!presence) return std::unexpected(presence.error());
    if (*presence == Presence::foreign) return std::unexpected(Error::foreign);

    // Where no entry was, the new one must not replace a file the person wrote
    // in the meantime; an entry of ours is replaced as a whole.
    switch (XdgDesktopEntry::replaceEntryFile(dir->get(), fileName_, render(), 0600, *presence == Presence::absent)) {
    case WriteResult::written: return {};
    case WriteResult::exists: return std::unexpected(Error::foreign);
    case WriteResult::failed: break;
    }
    return std::unexpected(Error::io);
}

// Removes our entry in any of its states, disabled or pointing elsewhere included. A missing
// folder counts as done and is not created.
std::expected<void, Error> Autostart::remove() const
{
    auto dir = openFolder(folder_, false);
    if (!dir) return std::unexpected(dir.error());
    if (!*dir) return {};
    const auto presence = inspectIn(dir->get(), fileName_, identifier_, executable_, argument_);
    if (!presence) return std::unexpected(presence.error());
    if (*presence == Presence::absent) return {};
    if (*presence == Presence::foreign) return std::unexpected(Error::foreign);
    // The file may vanish between the look and the unlink; that is the wanted result, so it is no
    // error.
    if (::unlinkat(dir->get(), fileName_.c_str(), 0) != 0 && errno != ENOENT) return std::unexpected(Error::io);
    return {};
}

} // namespace XdgAutostart
