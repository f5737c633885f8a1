#include "common/ByteScan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

ByteScan::Found byByte(std::string_view bytes)
{
    ByteScan::Found found;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        found.nonAscii |= byte >= 0x80;
        found.control |= byte < 0x20;
        found.quoteOrBackslash |= byte == '"' || byte == '\\';
        found.backslash |= byte == '\\';
    }
    return found;
}

// Every byte value at every place of a text that spans whole words and a
// tail, next to neighbours that could borrow into it.
TEST(ByteScanTest, FindsEachKindOfByteWhereverItStands)
{
    for (const char neighbour : {'x', ' ', '!', '\x7f', '#', '[', ']'}) {
        for (std::size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 21u, 33u}) {
            for (std::size_t place = 0; place < length; ++place) {
                for (int value = 0; value < 256; ++value) {
                    std::string text(length, neighbour);
                    text[place] = static_cast<char>(value);
                    const auto expected = byByte(text);
                    const auto found = ByteScan::scan(text);
                    ASSERT_EQ(found.nonAscii, expected.nonAscii) << length << " " << place << " " << value;
                    ASSERT_EQ(found.control, expected.control) << length << " " << place << " " << value;
                    ASSERT_EQ(found.quoteOrBackslash, expected.quoteOrBackslash) << length << " " << place << " " << value;
                    ASSERT_EQ(found.backslash, expected.backslash) << length << " " << place << " " << value;
                }
            }
        }
    }
    const auto empty = ByteScan::scan("");
    EXPECT_FALSE(empty.nonAscii || empty.control || empty.quoteOrBackslash || empty.backslash);
}

// Every byte value at every place of lines that end inside a word of 64
// bytes or on its edge, beside a quote elsewhere: the line is plain exactly
// when no byte is a control, beyond ASCII or a backslash, and then every
// quote has its bit and nothing else has one, past the end included.
TEST(ByteScanTest, PlainQuotesMarksTheQuotesOfAPlainLine)
{
    const auto special = [](int value) { return value == '\\' || value < 0x20 || value >= 0x80; };
    for (const std::size_t length : {1u, 15u, 16u, 17u, 63u, 64u, 65u, 127u, 128u, 130u}) {
        for (std::size_t place = 0; place < length; ++place) {
            for (int value = 0; value < 256; ++value) {
                std::string text(length, 'x');
                if (length > 1) text[(place + length / 2) % length] = '"';
                text[place] = static_cast<char>(value);
                std::vector<std::uint64_t> quotes((length + 63) / 64, ~std::uint64_t{0});
                const bool plain = ByteScan::plainQuotes(text, quotes.data());
                ASSERT_EQ(plain, !special(value)) << length << " " << place << " " << value;
                if (!plain) continue;
                for (std::size_t at = 0; at < quotes.size() * 64; ++at) {
                    const bool marked = (quotes[at / 64] >> (at % 64) & 1U) != 0;
                    ASSERT_EQ(marked, at < length && text[at] == '"') << length << " " << place << " " << value << " " << at;
                }
            }
        }
    }
    EXPECT_TRUE(ByteScan::plainQuotes("", nullptr));
}

} // namespace
