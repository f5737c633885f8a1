// The bridge's side of the handshake: the challenge line, the proof request
// and the relay's proof line, each read as the bridge and the relay read them.

#include "FuzzSupport.h"

#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

namespace Wire = ClaudeSessionWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view bytes = Fuzz::text(data, size);
    if (const auto challenge = Wire::challenge(bytes)) {
        Fuzz::require(challenge->size() == 64 && Wire::lowerHex(*challenge, 64), "a challenge is 64 lowercase digits");
    }
    const auto line = Wire::object(bytes, Wire::defaultMax);
    if (!line) return 0;
    if (const auto challenge = ClaudeSessionFrames::challengeOf(*line)) {
        Fuzz::require(Wire::lowerHex(*challenge, 64), "a requested challenge is 64 lowercase digits");
    }
    // The expectation the seed proof lines were written for.
    const ClaudeSessionFrames::ProofExpectation expected{
        .hostInstance = "host-instance-1", .challenge = std::string(64, 'c'), .engineVersion = "2.1.328"};
    const auto accepted = ClaudeSessionFrames::acceptProof(*line, expected);
    if (!accepted) return 0;
    Fuzz::require(accepted->engineVersion == expected.engineVersion, "an accepted proof names the verified engine");
    const auto again = Wire::metadata(accepted->raw);
    Fuzz::require(again && *again == *accepted, "an accepted proof carries metadata that reads the same");
    return 0;
}
