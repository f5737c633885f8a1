#pragma once

// What a reader or writer of JSON needs to know about a text before it copies
// or parses it: whether any byte is outside ASCII, is a control character, or
// must be escaped in JSON. Sixteen bytes at a time where SSE2 is there (every
// x86-64), eight elsewhere, since every relay frame's body passes here.

#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ByteScan {

struct Found {
    bool nonAscii = false;
    bool control = false; // a byte below 0x20
    bool quoteOrBackslash = false;
    bool backslash = false;
};

inline Found scan(std::string_view bytes)
{
    const char* data = bytes.data();
    std::size_t index = 0;
    Found found;
#if defined(__SSE2__)
    __m128i high = _mm_setzero_si128();
    __m128i control = _mm_setzero_si128();
    __m128i quote = _mm_setzero_si128();
    __m128i backslash = _mm_setzero_si128();
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    const __m128i quoteByte = _mm_set1_epi8('"');
    const __m128i backslashByte = _mm_set1_epi8('\\');
    for (; index + 16 <= bytes.size(); index += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + index));
        high = _mm_or_si128(high, block);
        // Unsigned byte <= 0x1f exactly when the larger of it and 0x1f is 0x1f.
        control = _mm_or_si128(control, _mm_cmpeq_epi8(_mm_max_epu8(block, lastControl), lastControl));
        quote = _mm_or_si128(quote, _mm_cmpeq_epi8(block, quoteByte));
        backslash = _mm_or_si128(backslash, _mm_cmpeq_epi8(block, backslashByte));
    }
    found.nonAscii = _mm_movemask_epi8(high) != 0;
    found.control = _mm_movemask_epi8(control) != 0;
    found.backslash = _mm_movemask_epi8(backslash) != 0;
    found.quoteOrBackslash = found.backslash || _mm_movemask_epi8(quote) != 0;
#else
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t highs = 0x8080808080808080ULL;
    // Non-zero exactly when some byte of `word` is below `limit` (at most 0x80).
    const auto below = [](std::uint64_t word, std::uint64_t limit) { return (word - ones * limit) & ~word & highs; };
    std::uint64_t high = 0;
    std::uint64_t control = 0;
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    for (; index + 8 <= bytes.size(); index += 8) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + index, sizeof word);
        high |= word & highs;
        control |= below(word, 0x20);
        quote |= below(word ^ (ones * '"'), 1);
        backslash |= below(word ^ (ones * '\\'), 1);
    }
    found = {high != 0, control != 0, quote != 0 || backslash != 0, backslash != 0};
#endif
    for (; index < bytes.size(); ++index) {
        const auto byte = static_cast<unsigned char>(data[index]);
        found.nonAscii |= byte >= 0x80;
        found.control |= byte < 0x20;
        found.backslash |= byte == '\\';
        found.quoteOrBackslash |= byte == '"' || byte == '\\';
    }
    return found;
}

// Where the first byte from `from` on stands that ends or breaks a plain JSON
// text: a quote, a backslash, a control character or a byte beyond ASCII;
// npos where there is none.
inline std::size_t firstSpecial(std::string_view bytes, std::size_t from)
{
    const char* data = bytes.data();
    std::size_t index = from;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quoteByte = _mm_set1_epi8('"');
    const __m128i backslashByte = _mm_set1_epi8('\\');
    // As signed bytes, both the controls and the bytes beyond ASCII are below the space.
    const auto special = [&](std::size_t at) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        return _mm_or_si128(_mm_cmplt_epi8(block, space),
                            _mm_or_si128(_mm_cmpeq_epi8(block, quoteByte), _mm_cmpeq_epi8(block, backslashByte)));
    };
    // Long texts (a message's body) 64 bytes to a test.
    for (; index + 64 <= bytes.size(); index += 64) {
        const __m128i a = special(index), b = special(index + 16), c = special(index + 32), d = special(index + 48);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) continue;
        const auto bits = [](__m128i found) { return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(found))); };
        const std::uint64_t mask = bits(a) | bits(b) << 16 | bits(c) << 32 | bits(d) << 48;
        return index + static_cast<std::size_t>(__builtin_ctzll(mask));
    }
    for (; index + 16 <= bytes.size(); index += 16) {
        const int mask = _mm_movemask_epi8(special(index));
        if (mask != 0) return index + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    for (; index < bytes.size(); ++index) {
        const auto byte = static_cast<unsigned char>(data[index]);
        if (byte == '"' || byte == '\\' || byte < 0x20 || byte >= 0x80) return index;
    }
    return std::string_view::npos;
}

} // namespace ByteScan
