#pragma once

// The primary's frames, parsed quickly: the same objects and the same failures
// as ClaudeSessionWire::object, with the strict reader as the judge of every
// line the quick reader does not take (FastJsonReader). One parser per reader:
// it keeps its buffers between lines.
//
// `frame` also checks the frame (ClaudeSessionFrames::validate). A plain
// "event", the frame that comes by the thousand, is checked and written in its
// canonical form straight from the quick parser's view, without building the
// object; every other line, and every line that view does not take whole,
// goes through the object and the full check, which alone refuses frames.

#include "common/FastJsonReader.h"
#include "relay/wire/ClaudeSessionMetadata.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class ClaudeFrameParser final {
public:
    ClaudeFrameParser();
    ~ClaudeFrameParser();
    ClaudeFrameParser(const ClaudeFrameParser&) = delete;
    ClaudeFrameParser& operator=(const ClaudeFrameParser&) = delete;

    ClaudeSessionWire::Result<ClaudeSessionWire::Json> object(std::string_view bytes, std::size_t max);

    // A valid frame; its views stay valid until the next call.
    struct Frame {
        std::string_view type;
        std::string_view id; // "request_id"
        // The parsed object, or null when the quick path took the frame.
        const ClaudeSessionWire::Json* object = nullptr;
        // With no object: the line ClaudeSessionWire::encode writes for the
        // frame, line feed included.
        std::string_view line;
        // The line stands at the end of the `out` given to `frame`.
        bool inOut = false;
    };
    // The same failures as `object` followed by ClaudeSessionFrames::validate.
    // With `out`, a quick frame's line is written at its end (the relay's
    // batch, saving a copy of every event) instead of into the parser's own
    // buffer; a failure leaves `out` as it was.
    ClaudeSessionWire::Result<Frame> frame(std::string_view bytes, std::size_t max, const ClaudeSessionMetadata& metadata,
                                           std::string* out = nullptr);

private:
    bool quickEvent(std::string_view bytes, std::size_t max, std::string& line);

    FastJsonReader reader_;
    struct Quick;
    std::unique_ptr<Quick> quick_;
    ClaudeSessionWire::Json object_;
    std::string type_;
    std::string id_;
    std::string line_;
};
