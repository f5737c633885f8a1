#include "ui-kit/ReceiverDesktopSession.h"

namespace ReceiverDesktopSession {

bool wayland(std::string_view platform, const char* waylandDisplay, const char* sessionType)
{
    if (platform.starts_with("wayland")) return true;
    // Only an X client can be inside a Wayland session without speaking Wayland.
    if (platform != "xcb") return false;
    if (waylandDisplay != nullptr && *waylandDisplay != '\0') return true;
    return sessionType != nullptr && std::string_view(sessionType) == "wayland";
}

} // namespace ReceiverDesktopSession
