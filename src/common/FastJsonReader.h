#pragma once

// Outside JSON read quickly: the same values, with the same kinds of numbers,
// and the same failures in the same words as StrictJson::read, which stays the
// judge. A text the quick parser does not take whole (a control byte, a number
// it cannot read alike, nesting past StrictJson::maxDepth, anything malformed)
// is handed to StrictJson::read itself. One reader per thread that uses it: it
// keeps its buffers between texts.

#include "common/StrictJson.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>

class FastJsonView;

class FastJsonReader final {
public:
    FastJsonReader();
    ~FastJsonReader();
    FastJsonReader(const FastJsonReader&) = delete;
    FastJsonReader& operator=(const FastJsonReader&) = delete;

    StrictJson::Parsed read(std::string_view bytes);

    // A value its caller reads from the parsed text itself, never built as a
    // tree: a megabyte of small objects costs far more to build and free
    // than to read in place. `path` names members from the top, through
    // objects only; each value there comes as null in the tree, and `take`
    // gets the one the tree would hold (none when it holds none).
    struct Aside {
        std::span<const std::string_view> path;
        std::function<void(const FastJsonView*)> take;
    };
    struct Parted {
        StrictJson::Parsed value;
        // Whether `take` was called; if not, the text went to the strict
        // reader and the value at the path is in the tree. Either way a text
        // is refused, with the same error, exactly when read(bytes) refuses it.
        bool taken = false;
    };
    Parted read(std::string_view bytes, const Aside& aside);

private:
    Parted quick(std::string_view bytes, const Aside* aside);

    struct State;
    std::unique_ptr<State> state_;
};
