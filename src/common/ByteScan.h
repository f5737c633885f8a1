#pragma once

// What a reader or writer of JSON needs to know about a text before it copies
// or parses it: whether any byte is outside ASCII, is a control character, or
// must be escaped in JSON, and where a plain line's quotes stand. Sixteen
// bytes at a time where SSE2 is there (every x86-64), since every relay
// frame's body passes here.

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

// One pass over a whole JSON line, for a reader that then walks it from
// quote to quote: whether the line is plain (no control byte, no byte beyond
// ASCII and no backslash anywhere, so that every text in it ends at the next
// quote), and where its quotes stand, one bit a byte, 64 bytes to a word of
// `quotes`, which must hold (size + 63) / 64 words. Bits past the end are
// clear. The words are left unfinished for a line that is not plain.
inline bool plainQuotes(std::string_view bytes, std::uint64_t* quotes)
{
    const char* data = bytes.data();
    const std::size_t whole = bytes.size() / 64 * 64;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quoteByte = _mm_set1_epi8('"');
    const __m128i backslashByte = _mm_set1_epi8('\\');
    // As signed bytes, both the controls and the bytes beyond ASCII are below the space.
    const auto bad = [&](__m128i part) { return _mm_or_si128(_mm_cmplt_epi8(part, space), _mm_cmpeq_epi8(part, backslashByte)); };
    const auto quoted = [&](__m128i part) {
        return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(part, quoteByte))));
    };
    const auto block = [&](const char* at, std::uint64_t& word) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
        word = quoted(a) | quoted(b) << 16 | quoted(c) << 32 | quoted(d) << 48;
        return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(bad(a), bad(b)), _mm_or_si128(bad(c), bad(d)))) == 0;
    };
#else
    const auto block = [](const char* at, std::uint64_t& word) {
        word = 0;
        for (int index = 0; index < 64; ++index) {
            const auto byte = static_cast<unsigned char>(at[index]);
            if (byte < 0x20 || byte >= 0x80 || byte == '\\') return false;
            if (byte == '"') word |= std::uint64_t{1} << index;
        }
        return true;
    };
#endif
    for (std::size_t index = 0; index < whole; index += 64) {
        if (!block(data + index, quotes[index / 64])) return false;
    }
    if (whole == bytes.size()) return true;
    // The tail among spaces, which are plain and no quote.
    char tail[64];
    std::memset(tail, ' ', sizeof tail);
    std::memcpy(tail, data + whole, bytes.size() - whole);
    return block(tail, quotes[whole / 64]);
}

} // namespace ByteScan
