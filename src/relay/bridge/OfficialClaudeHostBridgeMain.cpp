// MovraOfficialClaudeHostBridge: joins the receiver service's session stream
// (standard input and output) to the relay of a verified Claude Code session.

#include "relay/ClaudeSessionNative.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return ClaudeSessionNative::bridgeMain(arguments);
}
