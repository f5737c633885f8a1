#pragma once

// Outside JSON read quickly: the same values, with the same kinds of numbers,
// and the same failures in the same words as StrictJson::read, which stays the
// judge. A text the quick parser does not take whole (a control byte, a number
// it cannot read alike, nesting past StrictJson::maxDepth, anything malformed)
// is handed to StrictJson::read itself. One reader per thread that uses it: it
// keeps its buffers between texts.

#include "common/StrictJson.h"

#include <memory>
#include <string_view>

class FastJsonReader final {
public:
    FastJsonReader();
    ~FastJsonReader();
    FastJsonReader(const FastJsonReader&) = delete;
    FastJsonReader& operator=(const FastJsonReader&) = delete;

    StrictJson::Parsed read(std::string_view bytes);

private:
    struct State;
    std::unique_ptr<State> state_;
};
