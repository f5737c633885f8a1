/*
 * Gathers two facts about where the bundle lies and turns them into a notice when either shows
 * that an update could not be put in place.
 */
#include "platform/UpdateLocation.h"

#include "common/ShownTexts.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace DesktopUpdateLocation {

std::optional<bool> readOnlyVolume(const std::string& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return (info.f_flag & ST_RDONLY) != 0;
}

// The bundle's parent folder is tested, not the bundle: `/opt/App` checks `/opt`, and `/App`
// checks `/`. A missing folder gives none rather than false.
std::optional<bool> replaceable(const std::string& bundlePath)
{
    const std::size_t slash = bundlePath.rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    const std::string folder = slash == 0 ? "/" : bundlePath.substr(0, slash);
    if (::access(folder.c_str(), F_OK) != 0) return std::nullopt;
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

std::optional<Notice> notice(std::optional<bool> readOnly, std::optional<bool> canReplace, bool interactive)
{
    // An unknown reading is no obstacle: with both values empty, neither `readOnly == true` nor
    // `canReplace == false` holds, so no notice appears.
    if (!interactive || (readOnly != true && canReplace != false)) return std::nullopt;
    return Notice{std::string(ShownTexts::text("update.location.title")), std::string(ShownTexts::text("update.location.detail")), "확인"};
}

} // namespace DesktopUpdateLocation
