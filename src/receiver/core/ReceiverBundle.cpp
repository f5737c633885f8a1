/*
 * Finds the running executable and derives the bundle's folders from its path by cutting text at
 * slashes. Apart from the /proc/self/exe link nothing is looked up on disk, so a derived path need
 * not exist.
 */
#include "receiver/core/ReceiverBundle.h"

#include <unistd.h>


namespace ReceiverBundle {

namespace {

std::string trimmedSlashes(std::string_view path)
{
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

} // namespace

std::optional<std::string> executablePath()
{
    std::string buffer(4096, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink() cuts a long path silently, so a completely filled buffer counts as a failure.
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
}

// "/b/Contents/MacOS/x" with 3 gives "/b". The root stays "/", and a relative path that runs out
// of slashes gives an empty string.
std::string parentPath(std::string_view path, int count)
{
    std::string result = trimmedSlashes(path);
    for (int i = 0; i < count; ++i) {
        const auto slash = result.rfind('/');
        if (slash == std::string::npos) return {};
        result = slash == 0 ? std::string("/") : result.substr(0, slash);
    }
    return result;
}

// "/a/b/" gives "b"; the root alone gives an empty string.
std::string lastComponent(std::string_view path)
{
    const std::string trimmed = trimmedSlashes(path);
    const auto slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string bundleOf(std::string_view executable) { return parentPath(executable, 3); }

std::string resourcesOf(std::string_view bundle) { return trimmedSlashes(bundle) + "/Contents/Resources"; }

std::optional<std::string> current()
{
    const auto exe = executablePath();
    if (!exe) return std::nullopt;
    return bundleOf(*exe);
}

} // namespace ReceiverBundle
