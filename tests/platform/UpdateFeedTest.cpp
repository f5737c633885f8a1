/*
 * Checks how UpdateFeed turns feed text into items and which error it gives when it refuses. The
 * helpers build XML around one valid item, so a case can change a single detail. The first two
 * tests give plain text to parse, which asks for no signature line; the last signs the same text
 * and goes through read, which checks the signature before the format. Exact error codes are
 * compared where it matters which check answers first.
 */
#include "platform/UpdateFeed.h"

#include "platform/update-helper/UpdateSigning.h"

#include <gtest/gtest.h>

#include "common/Crypto.h"
#include "platform/UpdatePolicy.h"

namespace {

// parse checks only the form of a signature, so 64 equal bytes will do here although no key made
// them.
const std::string signature = Crypto::base64url(std::vector<std::uint8_t>(64, 1));

// The extra attributes go in after a complete set, so they can add an unknown one without taking a
// required one away.
std::string item(const std::string& attributes = {})
{
    return "<item build=\"2\" version=\"0.2.0\" critical=\"true\" url=\"https://updates.dev.movra.app/d/archives/a.tar.xz\" "
           "length=\"10\" signature=\"" + signature + "\"" + attributes + "/>";
}

std::string feed(const std::string& inner, const std::string& prolog = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n")
{
    return prolog + "<movra-update-feed version=\"1\">\n" + inner + "\n</movra-update-feed>\n";
}

TEST(UpdateFeedTest, ReadsItemsWithEveryAttribute)
{
    auto items = UpdateFeed::parse(feed(item() + "<!-- a note -->\n" + item()));
    ASSERT_TRUE(items.has_value());
    ASSERT_EQ(items->size(), 2u);
    const UpdateFeed::Item& first = items->front();
    EXPECT_EQ(first.build, "2");
    EXPECT_EQ(first.version, "0.2.0");
    EXPECT_TRUE(first.critical);
    EXPECT_EQ(first.url, "https://updates.dev.movra.app/d/archives/a.tar.xz");
    EXPECT_EQ(first.length, 10u);
    EXPECT_EQ(first.signature, UpdateSignature::decodeSignature(signature));
    // A feed without items is valid and gives an empty list, not an error.
    EXPECT_TRUE(UpdateFeed::parse(feed("")).value().empty());
}

TEST(UpdateFeedTest, RefusesWhatBreaksTheFormat)
{
    std::string many;
    // The loop runs to maxItems inclusive and so builds one item more than allowed.
    for (std::size_t i = 0; i <= UpdateFeed::maxItems; ++i) many += item();
    const std::vector<std::pair<std::string, std::string>> cases{
        {"document type", feed(item(), "<!DOCTYPE feed [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>\n")},
        {"entity declaration alone", feed(item(), "<!ENTITY x \"y\">")},
        {"unknown attribute", feed(item(" extra=\"1\""))},
        {"attribute twice", feed("<item build=\"2\" build=\"3\"/>")},
        {"missing attribute", feed("<item build=\"2\" version=\"0.2.0\"/>")},
        {"content in an item", feed("<item build=\"2\"><x/></item>")},
        {"text in the feed", feed("hello")},
        {"CDATA in the feed", feed("<![CDATA[x]]>")},
        {"unknown element", feed("<entry/>")},
        {"another version", "<movra-update-feed version=\"2\"/>"},
        {"another root", "<rss/>"},
        {"two roots", "<movra-update-feed version=\"1\"/><movra-update-feed version=\"1\"/>"},
        {"critical as 1", feed("<item build=\"2\" version=\"0.2.0\" critical=\"1\" url=\"u\" length=\"1\" signature=\"" + signature + "\"/>")},
        {"length zero", feed("<item build=\"2\" version=\"0.2.0\" critical=\"false\" url=\"u\" length=\"0\" signature=\"" + signature + "\"/>")},
        {"length with a leading zero", feed("<item build=\"2\" version=\"0.2.0\" critical=\"false\" url=\"u\" length=\"010\" signature=\"" + signature + "\"/>")},
        {"length above the cap", feed("<item build=\"2\" version=\"0.2.0\" critical=\"false\" url=\"u\" length=\"1073741825\" signature=\"" + signature + "\"/>")},
        {"short signature", feed("<item build=\"2\" version=\"0.2.0\" critical=\"false\" url=\"u\" length=\"1\" signature=\"AAAA\"/>")},
        {"unclosed", "<movra-update-feed version=\"1\">"},
        {"NUL byte", feed(item()) + std::string(1, '\0')},
        {"too many items", feed(many)},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(UpdateFeed::parse(text).has_value());
    }
    // Blanks alone are no valid feed either, so tooLarge shows that the size is judged ahead of
    // the content.
    EXPECT_EQ(UpdateFeed::parse(std::string(UpdateFeed::maxBytes + 1, ' ')).error(), UpdateFeed::Error::tooLarge);
}

TEST(UpdateFeedTest, ReadsNothingBeforeTheReleaseKeysSignatureHolds)
{
    // The first product key has to be the public half of the development key file, or the signed
    // feed below would not be accepted.
    const auto key = DesktopUpdatePolicy::productKeys().at(0);
    const auto signedFeed = UpdateSigning::signFeed(MOVRA_DEVELOPMENT_KEY_FILE, feed(item()));
    ASSERT_TRUE(signedFeed.has_value());
    auto items = UpdateFeed::read(*signedFeed, key);
    ASSERT_TRUE(items.has_value());
    EXPECT_EQ(items->size(), 1u);

    UpdateSignature::PublicKey other = key;
    // One flipped bit makes a different key of the same length, so the signature line is still
    // found but no longer verifies.
    other[0] ^= 1;
    EXPECT_EQ(UpdateFeed::read(*signedFeed, other).error(), UpdateFeed::Error::badSignature);

    std::string altered = *signedFeed;
    // The text before the value, critical=", is 10 characters long, so this turns "true" into
    // "frue". parse would refuse that value, yet the expected error is badSignature: the text is
    // not parsed before the signature holds.
    altered[altered.find("critical=\"true\"") + 10] = 'f';
    EXPECT_EQ(UpdateFeed::read(altered, key).error(), UpdateFeed::Error::badSignature);
    // Anything after the signature line, or no line at all, is unsigned.
    EXPECT_EQ(UpdateFeed::read(*signedFeed + "\n", key).error(), UpdateFeed::Error::unsigned_);
    EXPECT_EQ(UpdateFeed::read(feed(item()), key).error(), UpdateFeed::Error::unsigned_);
    std::string truncated = *signedFeed;
    // Removes the last character in front of the closing " -->". The signature line then lacks its
    // exact form and counts as no signature at all, not as a wrong one.
    truncated.erase(truncated.rfind(" -->") - 1, 1);
    EXPECT_EQ(UpdateFeed::read(truncated, key).error(), UpdateFeed::Error::unsigned_);
    // A signed feed that breaks the format is still refused.
    const auto signedBroken = UpdateSigning::signFeed(MOVRA_DEVELOPMENT_KEY_FILE, "<rss/>\n");
    EXPECT_EQ(UpdateFeed::read(*signedBroken, key).error(), UpdateFeed::Error::badFeed);
}

} // namespace
