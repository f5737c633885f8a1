#pragma once

// The primary's frames, parsed quickly: the same objects and the same failures
// as ClaudeSessionWire::object. A line the quick parser does not take, and any
// line that holds a number, is handed to ClaudeSessionWire::object itself, so
// every rejection, every error text and every number reads as it always has.
// One parser per reader: it keeps its buffers between lines.

#include "relay/ClaudeSessionWire.h"

#include <cstddef>
#include <memory>
#include <string_view>

class ClaudeFrameParser final {
public:
    ClaudeFrameParser();
    ~ClaudeFrameParser();
    ClaudeFrameParser(const ClaudeFrameParser&) = delete;
    ClaudeFrameParser& operator=(const ClaudeFrameParser&) = delete;

    ClaudeSessionWire::Result<ClaudeSessionWire::Json> object(std::string_view bytes, std::size_t max);

private:
    struct State;
    std::unique_ptr<State> state_;
};
