// MovraOfficialClaudeHostBridge: joins the receiver service's session stream
// (standard input and output) to the relay of a verified Claude Code session.

#include "common/StandardStreams.h"
#include "relay/session/ClaudeSessionNative.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (!StandardStreams::occupy()) return 2;
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return ClaudeSessionNative::bridgeMain(arguments);
}
