#pragma once

// The primary's frames, parsed quickly: the same objects and the same failures
// as ClaudeSessionWire::object, with the strict reader as the judge of every
// line the quick reader does not take (FastJsonReader). One parser per reader:
// it keeps its buffers between lines.

#include "common/FastJsonReader.h"
#include "relay/ClaudeSessionWire.h"

#include <cstddef>
#include <string_view>

class ClaudeFrameParser final {
public:
    ClaudeSessionWire::Result<ClaudeSessionWire::Json> object(std::string_view bytes, std::size_t max);

private:
    FastJsonReader reader_;
};
