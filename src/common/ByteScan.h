#pragma once

// What a reader or writer of JSON needs to know about a text before it copies
// or parses it: whether any byte is outside ASCII, is a control character, or
// must be escaped in JSON. Eight bytes at a time, since every relay frame's
// body passes here several times.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace ByteScan {

struct Found {
    bool nonAscii = false;
    bool control = false;            // a byte below 0x20
    bool quoteOrBackslash = false;
};

inline Found scan(std::string_view bytes)
{
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Non-zero exactly when some byte of `word` is below `limit` (at most 0x80).
    const auto below = [](std::uint64_t word, std::uint64_t limit) { return (word - ones * limit) & ~word & highs; };
    std::uint64_t high = 0;
    std::uint64_t control = 0;
    std::uint64_t special = 0;
    std::size_t index = 0;
    for (; index + 8 <= bytes.size(); index += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, bytes.data() + index, sizeof word);
        high |= word & highs;
        control |= below(word, 0x20);
        special |= below(word ^ (ones * '"'), 1) | below(word ^ (ones * '\\'), 1);
    }
    Found found{high != 0, control != 0, special != 0};
    for (; index < bytes.size(); ++index) {
        const auto byte = static_cast<unsigned char>(bytes[index]);
        found.nonAscii |= byte >= 0x80;
        found.control |= byte < 0x20;
        found.quoteOrBackslash |= byte == '"' || byte == '\\';
    }
    return found;
}

} // namespace ByteScan
