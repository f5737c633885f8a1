/*
 * Passes the arguments after the program name to the bridge and exits with its status.
 */
#include "codex-bridge/OfficialCodexHostBridgeMain.h"
#include "common/StandardStreams.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    // The same status 2 as a failed bridge run.
    if (!StandardStreams::occupy()) return 2;
    std::vector<std::string> arguments;
    for (int index = 1; index < argc; ++index)
        arguments.emplace_back(argv[index]);
    return OfficialCodexHostBridgeMain::main(arguments);
}
