// movra-update-helper: spawned by the desktop app just before it quits with a
// prepared update; waits for the app's end, swaps the bundles and relaunches.
// Exit status: 0 done, 2 bad arguments, 3 any later failure.

#include "common/StandardStreams.h"
#include "platform/UpdateInstall.h"

#include <fcntl.h>

#include <csignal>
#include <string_view>
#include <vector>

extern char** environ;

int main(int argc, char** argv)
{
    StandardStreams::occupy();
    std::signal(SIGPIPE, SIG_IGN);
    // The staging folder's lock, handed over by the app: held until this
    // helper ends, never passed on to the app it starts again.
    ::fcntl(UpdateInstall::stagingLockFd, F_SETFD, FD_CLOEXEC);
    std::vector<std::string_view> arguments(argv, argv + argc);
    const auto request = UpdateInstall::parseArguments(arguments);
    if (!request) return 2;
    return UpdateInstall::run(*request, environ) ? 0 : 3;
}
