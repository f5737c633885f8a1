/*
 * Opens an application bundle by reading and parsing its Info.plist, and finds the bundle that
 * belongs to an executable. main() resolves the running executable and hands it to containing(),
 * which strips the path to its bundle and calls open(). A Bundle exists only after its dictionary
 * parsed, so the accessors work on loaded data and do not touch the disk again.
 */
#include "platform/Bundle.h"

#include "common/PrivateFiles.h"
#include "common/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::optional<std::string> readInfo(int bundle)
{
    // Each step opens relative to the descriptor before it, so a bundle path renamed meanwhile
    // cannot mix two bundles.
    UniqueFd contents(::openat(bundle, "Contents", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!contents) return std::nullopt;
    // A FIFO would block the open: refused by its type instead, as any file
    // but a regular one. O_NONBLOCK changes nothing for the reads of that.
    UniqueFd file(::openat(contents.get(), "Info.plist", O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    auto text = PrivateFiles::readAll(file.get(), PropertyList::maxBytes, static_cast<std::size_t>(status.st_size));
    if (!text) return std::nullopt;
    return std::move(*text);
}

} // namespace

std::expected<Bundle, Bundle::Error> Bundle::open(const std::string& path)
{
    // The system call would stop at an embedded NUL and open a shorter path than the one stored in
    // the Bundle.
    if (path.empty() || path.find('\0') != std::string::npos) return std::unexpected(Error::missing);
    UniqueFd directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory) return std::unexpected(Error::missing);
    const auto text = readInfo(directory.get());
    if (!text) return std::unexpected(Error::unreadable);
    auto information = PropertyList::parseDictionary(*text);
    if (!information) return std::unexpected(Error::badInfo);
    return Bundle(path, std::move(*information));
}

std::optional<std::string> Bundle::bundlePathOf(std::string_view executablePath)
{
    std::string_view path = executablePath;
    for (int i = 0; i < 3; ++i) {
        const auto slash = path.rfind('/');
        // "/Apps/A.app/Contents/MacOS/a" gives "/Apps/A.app". "/a/b/c" reaches "/a" after two
        // rounds, and the third finds its slash at 0, so the root is not returned as a bundle.
        if (slash == std::string_view::npos || slash == 0) return std::nullopt;
        path = path.substr(0, slash);
    }
    if (path.empty() || path.front() != '/') return std::nullopt;
    return std::string(path);
}

std::expected<Bundle, Bundle::Error> Bundle::containing(const std::string& executablePath)
{
    const auto path = bundlePathOf(executablePath);
    if (!path) return std::unexpected(Error::missing);
    return open(*path);
}

std::expected<Bundle, Bundle::Error> Bundle::main()
{
    char buffer[4096] = {};
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer);
    // readlink cuts a long target without an error and adds no terminator, so a completely filled
    // buffer may hold a truncated path and is refused.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::unexpected(Error::missing);
    return containing(std::string(buffer, static_cast<std::size_t>(length)));
}

std::optional<std::string> Bundle::identifier() const
{
    return text("CFBundleIdentifier");
}

std::optional<std::string> Bundle::executableName() const
{
    return text("CFBundleExecutable");
}

std::optional<std::string> Bundle::executablePath() const
{
    // The name comes from the plist and is appended to a path, so a slash or a dot name could lead
    // out of Contents/MacOS.
    const auto name = executableName();
    if (!name || name->empty() || *name == "." || *name == ".." || name->find('/') != std::string::npos
        || name->find('\0') != std::string::npos) {
        return std::nullopt;
    }
    return path_ + "/Contents/MacOS/" + *name;
}
