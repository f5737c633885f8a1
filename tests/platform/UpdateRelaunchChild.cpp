// Stands in for the desktop app inside the throw-away bundles of the update
// tests. Started as "<bundle>/Contents/MacOS/MovraDesktop", it writes what it
// was started with to "<folder of the bundle>/relaunch-record": its arguments,
// the build of its bundle and the session variables it inherited.

#include "platform/UpdateInstall.h"

#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    char exe[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) return 1;
    std::string path(exe, static_cast<std::size_t>(length));
    // <folder>/<bundle>/Contents/MacOS/<exe>
    std::string bundle = path;
    for (int i = 0; i < 3; ++i) bundle = bundle.substr(0, bundle.rfind('/'));
    const std::string folder = bundle.substr(0, bundle.rfind('/'));
    std::string record;
    for (int i = 1; i < argc; ++i) record += std::string("argument ") + argv[i] + "\n";
    const auto build = UpdateInstall::readBuild(bundle);
    record += "build " + (build ? std::to_string(*build) : std::string("none")) + "\n";
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
        const char* value = std::getenv(name);
        record += std::string("env ") + name + "=" + (value ? value : "") + "\n";
    }
    const std::string temporary = folder + "/.relaunch-record";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return 1;
    const bool written = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::close(fd);
    return written && std::rename(temporary.c_str(), (folder + "/relaunch-record").c_str()) == 0 ? 0 : 1;
}
