/*
 * Checks the hashing, base64url, random and UUID helpers against fixed vectors, round trips and
 * malformed texts. The tests share no state, and one runs in a child process because it shuts
 * OpenSSL down for good.
 */
#include "common/Crypto.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <future>
#include <set>
#include <thread>

TEST(Crypto, Sha256HexMatchesKnownVectors)
{
    EXPECT_EQ(Crypto::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Crypto::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, Base64urlRoundTripsEveryTailLength)
{
    // The byte is appended at the end of each turn, so turn n encodes n bytes. Lengths 0 to 9
    // cover each remainder modulo 3, which decides how long the unpadded tail is.
    std::vector<std::uint8_t> bytes;
    for (int n = 0; n < 10; ++n) {
        SCOPED_TRACE(n);
        auto text = Crypto::base64url(bytes);
        EXPECT_EQ(text.find('='), std::string::npos);
        EXPECT_EQ(Crypto::base64urlDecode(text), bytes);
        bytes.push_back(static_cast<std::uint8_t>(0xF0 + n));
    }
    // These 24 bits split into the sextets 62, 63, 62, 63, the two values whose characters differ
    // from standard base64.
    const std::vector<std::uint8_t> special{0xFB, 0xFF, 0xBF};
    EXPECT_EQ(Crypto::base64url(special), "-_-_");
}

TEST(Crypto, Base64urlDecodeIsStrict)
{
    struct Case { const char* text; bool accepted; };
    // "QQ" and "QR" carry the same byte, 0x41; they differ in the four spare bits, so accepting
    // both would give one value two spellings.
    const Case cases[] = {
        {"", true},
        {"QQ", true},
        {"QQ==", false},   // padding
        {"QR", false},     // non-zero leftover bits re-encode differently
        {"Q", false},      // impossible length
        {"+/8", false},    // standard alphabet
        {"QU I", false},
        {"QUJD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Crypto::base64urlDecode(c.text).has_value(), c.accepted);
    }
}

TEST(Crypto, RandomBytesDiffer)
{
    auto a = Crypto::randomHex(24);
    auto b = Crypto::randomHex(24);
    ASSERT_TRUE(a && b);
    // Two hex digits for each of the 24 bytes.
    EXPECT_EQ(a->size(), 48u);
    EXPECT_NE(*a, *b);
}

// A worker thread may still be ending when the process exits and OpenSSL's own
// exit clean-up runs first: whatever OpenSSL kept for that thread is then lost
// (a leak report under the sanitizers). Random bytes keep nothing per thread.
TEST(CryptoDeathTest, RandomBytesOnAThreadThatOutlivesOpenSslsCleanUpLeaveNothingBehind)
{
    // This style runs the binary afresh for the death test, so no threads from earlier tests are
    // involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::promise<void> drawn;
            std::promise<void> cleanedUp;
            std::thread worker([&] {
                (void)Crypto::randomHex(8);
                // The two promises fix the order: the worker draws, OpenSSL is cleaned up while
                // the worker still lives, and then the worker ends.
                drawn.set_value();
                cleanedUp.get_future().wait();
            });
            drawn.get_future().wait();
            OPENSSL_cleanup();
            cleanedUp.set_value();
            worker.join();
            std::exit(0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Crypto, UuidTextsAreLowercaseVersion4)
{
    std::set<std::string> seen;
    for (int i = 0; i < 32; ++i) {
        auto uuid = Crypto::uuidText();
        ASSERT_TRUE(uuid);
        EXPECT_TRUE(Crypto::isLowercaseUuid(*uuid)) << *uuid;
        // Index 14 starts the third group and holds the version; index 19 starts the fourth, where
        // 8, 9, a or b means the top two bits are 10.
        EXPECT_EQ((*uuid)[14], '4');
        EXPECT_NE(std::string("89ab").find((*uuid)[19]), std::string::npos);
        seen.insert(*uuid);
    }
    EXPECT_EQ(seen.size(), 32u);
    EXPECT_FALSE(Crypto::isLowercaseUuid("6F9619FF-8B86-D011-B42D-00CF4FC964FF"));
    EXPECT_FALSE(Crypto::isLowercaseUuid("6f9619ff8b86d011b42d00cf4fc964ff"));
    EXPECT_FALSE(Crypto::isLowercaseUuid("6f9619ff-8b86-d011-b42d-00cf4fc964fg"));
}

TEST(CryptoTest, UuidFormTakesHexDigitsOfEitherCase)
{
    // The fourth text has the full 36 characters but lacks a hyphen, so a length check alone would
    // let it pass.
    const struct {
        const char* text;
        bool uuid;
    } cases[] = {
        {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", true},
        {"6f9619ff-8B86-d011-B42D-00cf4fc964ff", true},
        {"6f9619ff-8b86-d011-b42d-00cf4fc964fG", false},
        {"6f9619ff8b86-d011-b42d-00cf4fc964ff0", false},
        {"6f9619ff-8b86-d011-b42d-00cf4fc964f", false},
        {"6f9619ff-8b86-d011-b42d-00cf4fc964ff0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Crypto::isUuid(c.text), c.uuid);
    }
}
