// The primary's frames: the quick parser must take and refuse exactly what the
// strict reader does, with the same values and the same errors; what both take
// goes through the frame checks and the relay's writer. The checked frame path
// must take, refuse and write every line as the object, the full check and the
// encoder do.

#include "FuzzSupport.h"

#include "common/JsonWrite.h"
#include "relay/session/ClaudeFrameParser.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <limits>

namespace {

namespace Wire = ClaudeSessionWire;

ClaudeSessionMetadata session(bool flags)
{
    ClaudeSessionMetadata metadata;
    metadata.sessionID = "0f8fad5b-d9cb-469f-a165-70867728950e";
    metadata.instanceID = std::string(24, 'a') + std::string(24, '9');
    metadata.engineVersion = "2.1.328";
    metadata.refusals = flags;
    metadata.waits = flags;
    metadata.prompts = flags;
    return metadata;
}

void compare(ClaudeFrameParser& parser, std::string_view bytes, std::size_t max)
{
    const auto quick = parser.object(bytes, max);
    const auto strict = Wire::object(bytes, max);
    Fuzz::require(quick.has_value() == strict.has_value(), "both parsers take the same lines");
    if (quick) {
        Fuzz::require(*quick == *strict, "both parsers read the same values");
    } else {
        Fuzz::require(quick.error() == strict.error(), "both parsers fail with the same error");
    }
}

// The checked frame against the object path: the same acceptance, the same
// error, type and id, and a quick line equal to what the encoder writes.
void compareFrames(ClaudeFrameParser& parser, std::string_view bytes, std::size_t max, const ClaudeSessionMetadata& metadata)
{
    const auto checked = parser.frame(bytes, max, metadata);
    const auto object = Wire::object(bytes, max);
    if (!object) {
        Fuzz::require(!checked && checked.error() == object.error(), "an unreadable line fails as the object path fails");
        return;
    }
    const auto type = ClaudeSessionFrames::validate(*object, metadata);
    if (!type) {
        Fuzz::require(!checked && checked.error() == ClaudeNativeError(type.error()), "a refused frame is refused alike");
        return;
    }
    Fuzz::require(checked.has_value(), "a valid frame is taken");
    Fuzz::require(checked->type == *type, "the same type");
    Fuzz::require(checked->id == (*object)["request_id"].get_ref<const std::string&>(), "the same id");
    if (checked->object) {
        Fuzz::require(*checked->object == *object, "the same object");
        return;
    }
    const auto line = Wire::encode(*object, max);
    Fuzz::require(line.has_value() && *line == checked->line, "the quick line is the encoder's line");
}

// Written into a caller's buffer, the quick line lands after what was there,
// and a line not taken quickly leaves the buffer as it was.
void compareInto(ClaudeFrameParser& parser, std::string_view bytes, std::size_t max, const ClaudeSessionMetadata& metadata)
{
    const std::string before = "kept\n";
    std::string out = before;
    const auto checked = parser.frame(bytes, max, metadata, &out);
    if (!checked || checked->object) {
        Fuzz::require(out == before, "a frame not taken quickly leaves the buffer alone");
        return;
    }
    Fuzz::require(checked->inOut, "the quick line says where it stands");
    const auto line = Wire::encode(*Wire::object(bytes, max), max);
    Fuzz::require(line.has_value() && out == before + *line && checked->line == *line, "the quick line follows what was there");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // One parser per reader, kept between lines as the relay keeps it.
    static ClaudeFrameParser parser;
    const std::string_view bytes = Fuzz::text(data, size);
    compare(parser, bytes, Wire::defaultMax);
    if (size > 1) compare(parser, bytes, size - 1);

    for (const bool flags : {false, true}) compareFrames(parser, bytes, Wire::defaultMax, session(flags));
    if (size > 1) compareFrames(parser, bytes, size - 1, session(false));
    compareInto(parser, bytes, Wire::defaultMax, session(false));
    if (size > 1) compareInto(parser, bytes, size - 1, session(false));

    const auto frame = parser.object(bytes, Wire::defaultMax);
    if (!frame) return 0;
    for (const bool flags : {false, true}) {
        const auto type = ClaudeSessionFrames::validate(*frame, session(flags));
        if (!type) Fuzz::require(type.error() == ClaudeNativeFailure::protocolFailure, "a refused frame is a protocol failure");
    }
    // The relay's writer writes what the shared sorted writer writes, and what
    // it writes reads back as the same object.
    constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    const auto line = Wire::encode(*frame, unbounded);
    const auto sorted = JsonWrite::sorted(*frame);
    Fuzz::require(line.has_value() == sorted.has_value(), "both writers take the same objects");
    if (!line) return 0;
    Fuzz::require(*line == *sorted + "\n", "both writers write the same line");
    const auto again = Wire::object(std::string_view(*line).substr(0, line->size() - 1), unbounded);
    Fuzz::require(again && *again == *frame, "a written line reads back as the same object");
    return 0;
}
