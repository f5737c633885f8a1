// The bridge's session relay alone, for the benchmark: the same connect and
// copy routines the bridge runs once its peer is proven, without the proof
// (the benchmark's peer is no signed Codex build).
//   codex-bridge-relay SOCKET

#include "codex-bridge/OfficialCodexHostBridge.h"

#include <signal.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    ::signal(SIGPIPE, SIG_IGN);
    const auto socket = OfficialCodexHostBridge::connect(argv[1]);
    if (!socket)
        return 2;
    OfficialCodexHostBridge::relay(*socket, STDIN_FILENO, STDOUT_FILENO);
    return 0;
}
