#include "platform/UpdateLocation.h"

#include <sys/statvfs.h>
#include <unistd.h>

namespace DesktopUpdateLocation {

std::optional<bool> readOnlyVolume(const std::string& path)
{
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    return (info.f_flag & ST_RDONLY) != 0;
}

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
    if (!interactive || (readOnly != true && canReplace != false)) return std::nullopt;
    return Notice{"응용 프로그램 폴더로 옮겨야 업데이트됩니다",
                  "모브라를 디스크 이미지(DMG)나 내려받은 위치에서 바로 실행하고 있어 업데이트를 설치할 수 없습니다. "
                  "모브라를 종료하고 Finder에서 Movra Desktop을 응용 프로그램 폴더로 옮긴 뒤, 그곳에서 다시 열어 주세요.",
                  "확인"};
}

} // namespace DesktopUpdateLocation
