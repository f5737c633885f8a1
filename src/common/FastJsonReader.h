#pragma once

// Outside JSON read quickly: the same values, with the same kinds of numbers,
// and the same failures in the same words as StrictJson::read, which stays the
// judge. A text the quick parser does not take whole (a control byte, a number
// it cannot read alike, nesting past StrictJson::maxDepth, anything malformed)
// is handed to StrictJson::read itself. One reader per thread that uses it: it
// keeps its buffers between texts.

#include "common/StrictJson.h"

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

class FastJsonReader final {
public:
    FastJsonReader();
    ~FastJsonReader();
    FastJsonReader(const FastJsonReader&) = delete;
    FastJsonReader& operator=(const FastJsonReader&) = delete;

    StrictJson::Parsed read(std::string_view bytes);

    // A list that its caller refuses by its length alone: the array at `path`
    // (member names from the top, through objects only) with more than
    // `maxItems` elements. Building a megabyte of elements only to refuse them
    // costs more than reading the text.
    struct LongList {
        std::span<const std::string_view> path;
        std::size_t maxItems = 0;
    };
    struct Shortened {
        StrictJson::Parsed value;
        // Whether a list at the path was longer than its bound and was built
        // as maxItems + 1 nulls (a later member of the same name may have
        // replaced it since). The whole text was still checked: a text is
        // refused, with the same error, exactly when read(bytes) refuses it.
        bool cut = false;
    };
    Shortened read(std::string_view bytes, const LongList& list);

private:
    Shortened quick(std::string_view bytes, const LongList* list);

    struct State;
    std::unique_ptr<State> state_;
};
