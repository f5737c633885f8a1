// The Codex host bridge's whole flow for the benchmark: the official build's
// check, the peer's proof, the proof line on descriptor 3, then the copy, with
// the one difference of test builds that the official build is looked for at
// REFERENCE (the benchmark itself, signed as a Codex build).
//   codex-bridge-relay SOCKET REFERENCE

#include "codex-bridge/OfficialCodexHostBridgeTestSeam.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    const std::vector<std::string> arguments{"--socket", argv[1]};
    const std::vector<std::string> references{argv[2]};
    return OfficialCodexHostBridge::TestSeam::main(arguments, references);
}
