#include "common/ByteScan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

ByteScan::Found byByte(std::string_view bytes)
{
    ByteScan::Found found;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        found.nonAscii |= byte >= 0x80;
        found.control |= byte < 0x20;
        found.quoteOrBackslash |= byte == '"' || byte == '\\';
    }
    return found;
}

// Every byte value at every place of a text that spans whole words and a
// tail, next to neighbours that could borrow into it.
TEST(ByteScanTest, FindsEachKindOfByteWhereverItStands)
{
    for (const char neighbour : {'x', ' ', '!', '\x7f', '#', '[', ']'}) {
        for (std::size_t length : {1u, 7u, 8u, 9u, 16u, 21u}) {
            for (std::size_t place = 0; place < length; ++place) {
                for (int value = 0; value < 256; ++value) {
                    std::string text(length, neighbour);
                    text[place] = static_cast<char>(value);
                    const auto expected = byByte(text);
                    const auto found = ByteScan::scan(text);
                    ASSERT_EQ(found.nonAscii, expected.nonAscii) << length << " " << place << " " << value;
                    ASSERT_EQ(found.control, expected.control) << length << " " << place << " " << value;
                    ASSERT_EQ(found.quoteOrBackslash, expected.quoteOrBackslash) << length << " " << place << " " << value;
                }
            }
        }
    }
    const auto empty = ByteScan::scan("");
    EXPECT_FALSE(empty.nonAscii || empty.control || empty.quoteOrBackslash);
}

} // namespace
