#include "common/TextRules.h"

#include <gtest/gtest.h>

#include <unicode/uchar.h>

#include <string>

TEST(TextRules, Utf16LengthCountsSurrogatePairs)
{
    struct Case { std::string text; std::optional<std::size_t> units; };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xED\x95\x9C\xEA\xB8\x80", 2},           // two Hangul syllables
        {"\xF0\x9F\x98\x80", 2},                   // one astral emoji
        {"\xff", std::nullopt},
        {"\xED\xA0\x80", std::nullopt},            // an encoded surrogate is not UTF-8
        {"\xC0\xAF", std::nullopt},                // overlong
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextRules::utf16Length(c.text), c.units);
    }
}

TEST(TextRules, GraphemeClustersArePerceivedCharacters)
{
    struct Case { std::string text; std::size_t count; };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"e\xCC\x81", 1},                                                           // e + combining acute
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", 1}, // family emoji
        {"\xF0\x9F\x87\xB0\xF0\x9F\x87\xB7", 1},                                    // flag
        {"\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 1},                                // conjoining jamo
        {"\r\n", 1},
        {"\n\r", 2},
        {"\r\r\n", 2},
        {"a\r\nb\r\n", 4},
        {"\t\x01 ~", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextRules::graphemeCount(c.text), c.count);
    }
    EXPECT_EQ(TextRules::graphemeCount("\xff"), std::nullopt);
    // The thread keeps one break iterator: a count owes nothing to the texts
    // counted before it, a longer one or one left half read by a failure.
    const std::string longer = std::string(300, 'x') + "\xEA\xB0\x80\xCC\x81" + std::string(300, 'y');
    EXPECT_EQ(TextRules::graphemeCount(longer), 601u);
    for (auto c = std::rbegin(cases); c != std::rend(cases); ++c) {
        SCOPED_TRACE(c->text);
        EXPECT_EQ(TextRules::graphemeCount(c->text), c->count);
    }
}

TEST(TextRules, GraphemeBoundAnswersAsTheCount)
{
    const std::string texts[] = {
        "",
        "abc",
        "a\r\nb\r\n",
        "e\xCC\x81\xCC\x81",                                                       // one cluster, three code points
        "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", // one cluster, five
        "\xEA\xB3\xA0\xEA\xB0\x9D \xEC\xA7\x80\xEC\x9B\x90",                      // Hangul syllables
        "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB\xE1\x84\x92",                      // jamo: two clusters, four
        "\xff",
        "ab\xC3",
    };
    for (const std::string& text : texts) {
        const std::optional<std::size_t> count = TextRules::graphemeCount(text);
        for (std::size_t max = 0; max <= 20; ++max) {
            SCOPED_TRACE(text + " / " + std::to_string(max));
            EXPECT_EQ(TextRules::graphemeCountWithin(text, max), count && *count <= max);
        }
    }
}

TEST(TextRules, ControlAndFormatCharacters)
{
    struct Case { std::string text; bool found; };
    const Case cases[] = {
        {"plain text", false},
        {"\xED\x95\x9C", false},
        {"tab\there", true},
        {"\x7f", true},
        {"zero\xE2\x80\x8Bwidth", true},   // U+200B is a format character
        {"rtl\xE2\x80\xAEmark", true},     // U+202E
        {"\xC2\x85", true},                // U+0085 is a control
        {"\xff", true},                    // ill-formed counts as unsafe
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextRules::hasControlOrFormat(c.text), c.found);
    }
}

TEST(TextRules, TrimmingUsesUnicodeWhiteSpace)
{
    struct Case { std::string text; std::string trimmed; };
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {" a b ", "a b"},
        {"\n\ta\r\n", "a"},
        {"\xE3\x80\x80\xED\x95\x9C\xC2\xA0", "\xED\x95\x9C"},  // ideographic space, no-break space
        {"\xE2\x80\x8B" "a", "\xE2\x80\x8B" "a"},               // U+200B is not white space
        {"a ", "a"},
        {" a", "a"},
        {"\xC2\xA0", ""},
        {"a", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(TextRules::trimmed(c.text), c.trimmed);
        EXPECT_EQ(TextRules::isTrimmed(c.text), c.text == c.trimmed);
    }
    // Ill-formed text is never trimmed, even where trimming would keep it whole.
    EXPECT_FALSE(TextRules::isTrimmed("a\xff"));
    EXPECT_FALSE(TextRules::isTrimmed("\xC3"));
}

TEST(TextRules, WhiteSpaceIsTheUnicodePropertyForEveryCodePoint)
{
    // Trimming keeps its own copy of the property; it must be ICU's to the letter.
    for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
        if (c >= 0xD800 && c <= 0xDFFF) continue;
        const auto code = static_cast<std::uint32_t>(c);
        std::string text = "a";
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            text += static_cast<char>(0xC0 | code >> 6);
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | code >> 12);
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            text += static_cast<char>(0xF0 | code >> 18);
            text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
        ASSERT_EQ(TextRules::trimmed(text) == "a", static_cast<bool>(u_isUWhiteSpace(c))) << "U+" << std::hex << c;
        // The check reads the code points at both ends without trimming.
        ASSERT_EQ(TextRules::isTrimmed(text), !u_isUWhiteSpace(c)) << "U+" << std::hex << c;
        ASSERT_EQ(TextRules::isTrimmed(text.substr(1) + "a"), !u_isUWhiteSpace(c)) << "U+" << std::hex << c;
    }
}
