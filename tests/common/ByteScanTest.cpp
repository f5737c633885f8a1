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

// Every byte value at every place after a start, within the blocks read at
// once and in the tail: the first special byte is found, none before it.
TEST(ByteScanTest, FirstSpecialFindsTheFirstByteThatEndsOrBreaksAPlainText)
{
    const auto special = [](int value) { return value == '"' || value == '\\' || value < 0x20 || value >= 0x80; };
    for (const std::size_t length : {1u, 15u, 16u, 17u, 33u, 40u, 64u, 65u, 81u, 140u}) {
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
            if (from >= length) continue;
            const std::string plain(length, 'x');
            ASSERT_EQ(ByteScan::firstSpecial(plain, from), std::string_view::npos);
            for (std::size_t place = 0; place < length; ++place) {
                for (int value = 0; value < 256; ++value) {
                    std::string text = plain;
                    text[place] = static_cast<char>(value);
                    // A second special byte later must not be the one found.
                    if (place + 1 < length) text[length - 1] = '"';
                    std::size_t expected = std::string_view::npos;
                    if (place >= from && special(value)) {
                        expected = place;
                    } else if (place + 1 < length && length - 1 >= from) {
                        expected = length - 1;
                    }
                    ASSERT_EQ(ByteScan::firstSpecial(text, from), expected) << length << " " << from << " " << place << " " << value;
                }
            }
        }
    }
    EXPECT_EQ(ByteScan::firstSpecial("", 0), std::string_view::npos);
}

} // namespace
