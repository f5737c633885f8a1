/*
 * Checks a property list parser on text held in memory: which value types come out, which error
 * each malformed list gives, and how depth, size and external entities are limited. Most inputs
 * are XML fragments that a small helper wraps in the usual declaration, doctype and root element,
 * so a case shows just the part it is about. Parsing yields either a value or an error code, and
 * typed lookups on the parsed dictionary then give an empty result when the key holds another
 * type. The tests share no state and can run in any order.
 */
#include "platform/PropertyList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The body goes in unescaped, so a case can pass broken markup as well as valid values. An empty
// body leaves a root element with nothing in it.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">" + body + "</plist>\n";
}

} // namespace

TEST(PropertyList, ValueTypesAreKeptApart)
{
    const auto dictionary = PropertyList::parseDictionary(plist(
        "<dict>"
        "<key>text</key><string>1</string>"
        "<key>integer</key><integer>1</integer>"
        "<key>negative</key><integer>-9223372036854775808</integer>"
        "<key>real</key><real>1.5</real>"
        "<key>yes</key><true/>"
        "<key>no</key><false/>"
        "<key>when</key><date>2024-02-29T12:00:00Z</date>"
        "<key>bytes</key><data>AAEC\n/w==</data>"
        "<key>space</key><string> </string>"
        "<key>empty</key><string></string>"
        "<key>escaped</key><string>a &amp; &lt;b&gt; &#xD55C;</string>"
        "<key>list</key><array><integer>2</integer><string>two</string><dict/></array>"
        "</dict>"));
    // An assertion rather than an expectation, because the lines below dereference the result.
    ASSERT_TRUE(dictionary);
    EXPECT_EQ(PropertyList::text(*dictionary, "text"), "1");
    // The string "1" must not be converted to a number, nor the integer 1 to text or a boolean
    // below: a lookup matches the stored type, not what the content looks like.
    EXPECT_FALSE(PropertyList::integer(*dictionary, "text"));
    EXPECT_EQ(PropertyList::integer(*dictionary, "integer"), 1);
    EXPECT_FALSE(PropertyList::text(*dictionary, "integer"));
    EXPECT_FALSE(PropertyList::boolean(*dictionary, "integer"));
    // The lowest 64-bit value has no positive counterpart, so a reader that parsed the digits
    // first and negated afterwards would overflow here.
    EXPECT_EQ(PropertyList::integer(*dictionary, "negative"), INT64_MIN);
    const PropertyList::Value* real = PropertyList::find(*dictionary, "real");
    ASSERT_NE(real, nullptr);
    EXPECT_TRUE(real->real());
    EXPECT_FALSE(PropertyList::integer(*dictionary, "real"));
    // Compared with true and false explicitly: the lookup returns an optional, and a bare truth
    // check would also pass for a key that holds false.
    EXPECT_EQ(PropertyList::boolean(*dictionary, "yes"), true);
    EXPECT_EQ(PropertyList::boolean(*dictionary, "no"), false);
    const PropertyList::Value* when = PropertyList::find(*dictionary, "when");
    ASSERT_NE(when, nullptr);
    EXPECT_EQ(*when, (PropertyList::Value{PropertyList::Date{"2024-02-29T12:00:00Z"}}));
    EXPECT_FALSE(PropertyList::text(*dictionary, "when"));
    const PropertyList::Value* bytes = PropertyList::find(*dictionary, "bytes");
    ASSERT_NE(bytes, nullptr);
    // Base64 "AAEC" gives 0, 1, 2 and "/w==" gives 255, so the line break between the groups has
    // to be skipped. The extra parentheses keep the macro from splitting its argument at the
    // commas inside the braces.
    EXPECT_EQ(*bytes, (PropertyList::Value{PropertyList::Data{0, 1, 2, 255}}));
    // A string of one blank is content, not layout between elements, and must survive. An empty
    // string is likewise present and empty, not missing.
    EXPECT_EQ(PropertyList::text(*dictionary, "space"), " ");
    EXPECT_EQ(PropertyList::text(*dictionary, "empty"), "");
    EXPECT_EQ(PropertyList::text(*dictionary, "escaped"), "a & <b> 한");
    const PropertyList::Value* list = PropertyList::find(*dictionary, "list");
    ASSERT_NE(list, nullptr);
    // The elements are built with their exact types, so the comparison covers order, type and
    // content at once, including the empty dictionary at the end.
    const PropertyList::Value expected{PropertyList::Array{
        PropertyList::Value{std::int64_t{2}}, PropertyList::Value{std::string("two")}, PropertyList::Value{PropertyList::Dictionary{}}}};
    EXPECT_EQ(*list, expected);
    EXPECT_FALSE(PropertyList::find(*dictionary, "missing"));
}

TEST(PropertyList, MalformedListsAreRefused)
{
    struct Case {
        const char* name;
        std::string text;
        PropertyList::Error error;
    };
    // Each text breaks one rule, so the expected error points at that rule. The overflow case is
    // one above the largest signed 64-bit value, and "AAE" is one character short of a full base64
    // group of four.
    const Case cases[] = {
        {"not xml", "<plist><dict>", PropertyList::Error::notXml},
        {"other root", "<?xml version=\"1.0\"?><dict/>", PropertyList::Error::notPropertyList},
        {"two values", plist("<dict/><dict/>"), PropertyList::Error::notPropertyList},
        {"no value", plist(""), PropertyList::Error::notPropertyList},
        {"text beside the value", plist("x<dict/>"), PropertyList::Error::notPropertyList},
        {"top level not a dictionary", plist("<array/>"), PropertyList::Error::notPropertyList},
        {"duplicate key", plist("<dict><key>a</key><true/><key>a</key><false/></dict>"), PropertyList::Error::badDictionary},
        {"key without value", plist("<dict><key>a</key></dict>"), PropertyList::Error::badDictionary},
        {"value without key", plist("<dict><true/></dict>"), PropertyList::Error::badDictionary},
        {"two keys", plist("<dict><key>a</key><key>b</key><true/></dict>"), PropertyList::Error::badDictionary},
        {"unknown element", plist("<dict><key>a</key><number>1</number></dict>"), PropertyList::Error::badValue},
        {"fraction as integer", plist("<dict><key>a</key><integer>1.5</integer></dict>"), PropertyList::Error::badValue},
        {"hex integer", plist("<dict><key>a</key><integer>0x10</integer></dict>"), PropertyList::Error::badValue},
        {"integer overflow", plist("<dict><key>a</key><integer>9223372036854775808</integer></dict>"), PropertyList::Error::badValue},
        {"empty integer", plist("<dict><key>a</key><integer></integer></dict>"), PropertyList::Error::badValue},
        {"not a number", plist("<dict><key>a</key><real>nan</real></dict>"), PropertyList::Error::badValue},
        {"bad base64", plist("<dict><key>a</key><data>AAE</data></dict>"), PropertyList::Error::badValue},
        {"bad date", plist("<dict><key>a</key><date>yesterday</date></dict>"), PropertyList::Error::badValue},
        {"content in true", plist("<dict><key>a</key><true>1</true></dict>"), PropertyList::Error::badValue},
        {"element in string", plist("<dict><key>a</key><string><b/></string></dict>"), PropertyList::Error::badValue},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const auto parsed = PropertyList::parseDictionary(item.text);
        // Reading error() from a result that holds a value is undefined, so this has to stop the
        // test first. The trace then names the case that was accepted.
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error(), item.error);
    }
}

TEST(PropertyList, NestingIsBoundedAtTheLimit)
{
    // The innermost value counts as a level: depth 3 gives two arrays around one true element, and
    // depth 1 gives the bare element.
    const auto nested = [](int depth) {
        std::string text;
        for (int i = 1; i < depth; ++i) text += "<array>";
        text += "<true/>";
        for (int i = 1; i < depth; ++i) text += "</array>";
        return plist(text);
    };
    // The limit itself is accepted and one level more is refused, which pins the bound from both
    // sides.
    EXPECT_TRUE(PropertyList::parse(nested(PropertyList::maxDepth)));
    EXPECT_FALSE(PropertyList::parse(nested(PropertyList::maxDepth + 1)));
    // Within the size limit, and deep enough to exhaust the stack of any walk
    // that recursed before the bound.
    EXPECT_FALSE(PropertyList::parse(nested(100000)));
}

TEST(PropertyList, EntitiesAreNeverExpandedFromOutside)
{
    const std::string text =
        "<?xml version=\"1.0\"?>\n<!DOCTYPE plist [<!ENTITY secret SYSTEM \"file:///etc/passwd\">]>\n"
        "<plist version=\"1.0\"><dict><key>a</key><string>&secret;</string></dict></plist>";
    const auto parsed = PropertyList::parseDictionary(text);
    // Both outcomes are fine: the parser may refuse the document, or accept it with a string that
    // holds nothing from the file the entity names.
    if (parsed) {
        const auto value = PropertyList::text(*parsed, "a");
        ASSERT_TRUE(value);
        EXPECT_EQ(value->find("root:"), std::string::npos);
    }
}

TEST(PropertyList, OversizedInputIsRefusedBeforeParsing)
{
    // Blanks alone are not XML either, so getting tooLarge instead of notXml shows that the size
    // is checked before the parser sees the text.
    const std::string text(PropertyList::maxBytes + 1, ' ');
    const auto parsed = PropertyList::parse(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(), PropertyList::Error::tooLarge);
}
