// The session metadata Claude Code hands the relay on standard input. What the
// reader takes must travel through the bridge's proof line unchanged.

#include "FuzzSupport.h"

#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

namespace Wire = ClaudeSessionWire;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto metadata = Wire::metadata(Fuzz::text(data, size));
    if (!metadata) {
        Fuzz::require(metadata.error().isPlatform() || metadata.error() == ClaudeNativeFailure::protocolFailure,
                      "refused metadata is a protocol failure or the reader's own error");
        return 0;
    }
    Fuzz::require(metadata->raw == Fuzz::text(data, size), "the metadata keeps its bytes");
    Fuzz::require(!metadata->prompts || metadata->waits, "prompts come only with waits");

    const std::string challenge(64, 'c');
    const std::string hostInstance = "host-instance-1";
    const auto line = Wire::proof(*metadata, challenge, hostInstance);
    if (!line) {
        // Only a proof line over the line limit is refused.
        Fuzz::require(line.error() == ClaudeNativeFailure::protocolFailure, "a proof line is refused only for its length");
        return 0;
    }
    const auto object = Wire::object(std::string_view(*line).substr(0, line->size() - 1), Wire::defaultMax);
    Fuzz::require(object.has_value(), "a proof line reads back");
    const auto accepted = ClaudeSessionFrames::acceptProof(
        *object, {.hostInstance = hostInstance, .challenge = challenge, .engineVersion = metadata->engineVersion});
    Fuzz::require(accepted.has_value() && *accepted == *metadata, "the bridge accepts the relay's proof as it was sent");
    return 0;
}
