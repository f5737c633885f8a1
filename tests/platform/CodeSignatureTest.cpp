#include "platform/CodeSigning.h"
#include "platform/SigningTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

using namespace SigningTestSupport;
using CodeSignature::Error;

namespace {

const char* const claudeRequirement =
    "anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier \"com.anthropic.claude-code\"";

class CodeSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CodeSignature::clearCache();
        const auto key = developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build made no development key";
        productKey = *key;
        executable = directory / "program";
        copyFile(PLATFORM_PEER_CHILD, executable);
    }

    int run(const std::string& path)
    {
        const pid_t pid = spawn(path, "--exit");
        int status = -1;
        if (pid > 0) ::waitpid(pid, &status, 0);
        return status;
    }

    CodeRequirement requirement(const char* text)
    {
        auto parsed = CodeRequirement::parse(text);
        EXPECT_TRUE(parsed);
        return std::move(*parsed);
    }

    TempDir directory;
    std::string productKey;
    std::string executable;
};

} // namespace

TEST_F(CodeSignatureTest, SignedBuiltExecutableVerifiesAndStillRuns)
{
    const std::string original = readFile(executable);
    ASSERT_TRUE(sign(executable, productKey, "com.movra.test-program", MOVRA_SIGNING_TEAM));
    EXPECT_EQ(run(executable), 0);
    const auto code = CodeSignature::verify(executable);
    ASSERT_TRUE(code) << CodeSignature::describe(code.error());
    EXPECT_EQ(code->signing.identifier, "com.movra.test-program");
    EXPECT_EQ(code->signing.team, MOVRA_SIGNING_TEAM);
    EXPECT_EQ(code->signing.anchor, TrustAnchors::Kind::product);
    EXPECT_FALSE(code->signing.information);
    // The code hash covers exactly the bytes before the signature.
    writeFile(directory / "original", original);
    ASSERT_TRUE(sign(directory / "original", productKey, "com.movra.other", MOVRA_SIGNING_TEAM));
    EXPECT_EQ(CodeSignature::verify(directory / "original")->signing.codeHash, code->signing.codeHash);
}

TEST_F(CodeSignatureTest, ResigningReplacesTheSignature)
{
    ASSERT_TRUE(sign(executable, productKey, "com.movra.first", MOVRA_SIGNING_TEAM));
    const auto size = readFile(executable).size();
    const auto first = CodeSignature::verify(executable);
    ASSERT_TRUE(sign(executable, productKey, "com.movra.secnd", MOVRA_SIGNING_TEAM));
    EXPECT_EQ(readFile(executable).size(), size);
    const auto second = CodeSignature::verify(executable);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(second->signing.identifier, "com.movra.secnd");
    EXPECT_EQ(second->signing.codeHash, first->signing.codeHash);
}

TEST_F(CodeSignatureTest, AnyFlippedByteFailsVerification)
{
    ASSERT_TRUE(sign(executable, productKey, "com.movra.test-program", MOVRA_SIGNING_TEAM));
    const std::string signedBytes = readFile(executable);
    const long size = static_cast<long>(signedBytes.size());
    const long trailer = 16 + 64 + 1 + 1 + 2 + 22 + 2 + static_cast<long>(std::strlen(MOVRA_SIGNING_TEAM)) + 32 + 32 + 4;
    const long code = size - trailer;
    struct Case {
        const char* name;
        long offset;
        Error error;
    };
    const Case cases[] = {
        {"first code byte", 0, Error::modified},
        {"middle of the code", code / 2, Error::modified},
        {"last code byte", code - 1, Error::modified},
        {"identifier", code + 4, Error::badSignature},
        {"code hash in the payload", code + trailer - 16 - 64 - 4 - 1, Error::badSignature},
        {"signature", size - 16 - 1, Error::badSignature},
        {"trailer length", size - 16, Error::malformed},
        {"footer magic", size - 1, Error::notSigned},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        writeFile(executable, signedBytes, 0755);
        ASSERT_TRUE(CodeSignature::verify(executable));
        flipByte(executable, item.offset);
        const auto result = CodeSignature::verify(executable);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), item.error) << CodeSignature::describe(result.error());
    }
}

TEST_F(CodeSignatureTest, ChangesThatKeepSizeAndTimesAreStillCaught)
{
    ASSERT_TRUE(sign(executable, productKey, "com.movra.test-program", MOVRA_SIGNING_TEAM));
    ASSERT_TRUE(CodeSignature::verify(executable));
    struct stat before {};
    ASSERT_EQ(::stat(executable.c_str(), &before), 0);
    flipByte(executable, 100);
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, executable.c_str(), times, 0), 0);
    const auto result = CodeSignature::verify(executable);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), Error::modified);
}

TEST_F(CodeSignatureTest, FileReplacedAfterTheCheckIsVerifiedAfresh)
{
    const std::string other = directory / "other";
    copyFile(executable, other);
    ASSERT_TRUE(sign(executable, productKey, "com.movra.first", MOVRA_SIGNING_TEAM));
    ASSERT_TRUE(sign(other, productKey, "com.movra.other", MOVRA_SIGNING_TEAM));
    ASSERT_EQ(CodeSignature::verify(executable)->signing.identifier, "com.movra.first");
    ASSERT_EQ(::rename(other.c_str(), executable.c_str()), 0);
    EXPECT_EQ(CodeSignature::verify(executable)->signing.identifier, "com.movra.other");
    // An unsigned file moved into place fails although the path verified before.
    copyFile(PLATFORM_PEER_CHILD, other);
    ASSERT_EQ(::rename(other.c_str(), executable.c_str()), 0);
    EXPECT_EQ(CodeSignature::verify(executable).error(), Error::notSigned);
}

TEST_F(CodeSignatureTest, UntrustedKeysAndForeignTeamsFailClosed)
{
    ASSERT_TRUE(sign(executable, untrustedKey(directory), "com.movra.test-program", MOVRA_SIGNING_TEAM));
    EXPECT_EQ(CodeSignature::verify(executable).error(), Error::untrusted);
    // The product key signs only for the product's team.
    ASSERT_TRUE(sign(executable, productKey, "com.anthropic.claude-code", "Q6L2SF6YDW"));
    EXPECT_EQ(CodeSignature::verify(executable).error(), Error::untrusted);
}

TEST_F(CodeSignatureTest, UnsignedAndAdHocCodeNeverMeetsARequirement)
{
    const auto anchored = requirement("anchor apple generic");
    const auto byIdentifier = requirement("identifier \"com.anthropic.claude-code\"");
    EXPECT_EQ(CodeSignature::verify(executable).error(), Error::notSigned);
    EXPECT_EQ(CodeSignature::verify(executable, &anchored).error(), Error::notSigned);

    ASSERT_TRUE(sign(executable, "", "com.anthropic.claude-code", ""));
    const auto adhoc = CodeSignature::verify(executable);
    ASSERT_TRUE(adhoc);
    EXPECT_EQ(adhoc->signing.anchor, TrustAnchors::Kind::adhoc);
    EXPECT_TRUE(adhoc->signing.team.empty());
    EXPECT_EQ(CodeSignature::verify(executable, &anchored).error(), Error::requirement);
    EXPECT_EQ(CodeSignature::verify(executable, &byIdentifier).error(), Error::requirement);
    // Integrity still holds for ad-hoc code.
    flipByte(executable, 10);
    EXPECT_EQ(CodeSignature::verify(executable).error(), Error::modified);
}

TEST_F(CodeSignatureTest, VendorRequirementNeedsTheVendorTeamAndIdentifier)
{
    const auto testKey = testAnchorKey();
    ASSERT_TRUE(testKey.has_value()) << "the build made no test anchor key";
    const auto claude = requirement(claudeRequirement);
    const auto codex = requirement("anchor apple generic and certificate leaf[subject.OU] = \"2DC432GLL2\"");
    struct Case {
        const char* name;
        std::string key;
        const char* identifier;
        const char* team;
        bool claude;
        bool codex;
    };
    const Case cases[] = {
        {"Claude Code stand-in", *testKey, "com.anthropic.claude-code", "Q6L2SF6YDW", true, false},
        {"Codex stand-in", *testKey, "codex", "2DC432GLL2", false, true},
        {"wrong identifier", *testKey, "com.anthropic.claude", "Q6L2SF6YDW", false, false},
        {"product build", productKey, "com.anthropic.claude-code", MOVRA_SIGNING_TEAM, false, false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        ASSERT_TRUE(sign(executable, item.key, item.identifier, item.team));
        EXPECT_EQ(CodeSignature::verify(executable, &claude).has_value(), item.claude);
        EXPECT_EQ(CodeSignature::verify(executable, &codex).has_value(), item.codex);
    }
}

TEST_F(CodeSignatureTest, InformationDictionaryIsSignedWithItsTypes)
{
    const std::string info = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                             "<key>CFBundleIdentifier</key><string>com.anthropic.claude-code</string>"
                             "<key>CFBundleExecutable</key><string>claude</string>"
                             "<key>Build</key><integer>7</integer></dict></plist>";
    ASSERT_TRUE(sign(executable, productKey, "com.movra.test-program", MOVRA_SIGNING_TEAM, info));
    const auto code = CodeSignature::verify(executable);
    ASSERT_TRUE(code && code->signing.information);
    EXPECT_EQ(PropertyList::text(*code->signing.information, "CFBundleExecutable"), "claude");
    EXPECT_EQ(PropertyList::integer(*code->signing.information, "Build"), 7);
    // A dictionary that is not a property list is refused at signing.
    EXPECT_FALSE(sign(executable, productKey, "com.movra.test-program", MOVRA_SIGNING_TEAM, "<dict/>"));
}

TEST_F(CodeSignatureTest, SigningRefusesBadIdentitiesAndKeys)
{
    EXPECT_FALSE(sign(executable, productKey, "", MOVRA_SIGNING_TEAM));
    EXPECT_FALSE(sign(executable, productKey, "com.movra/x", MOVRA_SIGNING_TEAM));
    EXPECT_FALSE(sign(executable, productKey, "com.movra.x", ""));
    EXPECT_FALSE(sign(executable, productKey, "com.movra.x", "lower"));
    writeFile(directory / "not-a-key", "-----BEGIN PRIVATE KEY-----\n-----END PRIVATE KEY-----\n");
    EXPECT_EQ(CodeSignature::SigningKey::load(directory / "not-a-key").error(), Error::badKey);
    EXPECT_EQ(CodeSignature::SigningKey::load(directory / "missing").error(), Error::badKey);
    EXPECT_EQ(CodeSignature::verify(executable).error(), Error::notSigned);
}

TEST_F(CodeSignatureTest, OnlyRegularFilesAndBundlesAreCode)
{
    EXPECT_EQ(CodeSignature::verify(directory / "missing").error(), Error::unreadable);
    EXPECT_EQ(CodeSignature::verify("/dev/null").error(), Error::unreadable);
    writeFile(directory / "short", "MOVRASG1");
    EXPECT_EQ(CodeSignature::verify(directory / "short").error(), Error::notSigned);
}

TEST(CodeSignatureBuild, ExecutablesSignedByTheBuildVerify)
{
    CodeSignature::clearCache();
    const auto product = CodeSignature::verify(PLATFORM_PRODUCT_CHILD);
    ASSERT_TRUE(product) << CodeSignature::describe(product.error());
    EXPECT_EQ(product->signing.identifier, "com.movra.platform-test-child");
    EXPECT_EQ(product->signing.team, MOVRA_SIGNING_TEAM);
    EXPECT_EQ(product->signing.anchor, TrustAnchors::Kind::product);
#ifdef PLATFORM_VENDOR_CHILD
    const auto requirement = CodeRequirement::parse(claudeRequirement);
    ASSERT_TRUE(requirement);
    const auto vendor = CodeSignature::verify(PLATFORM_VENDOR_CHILD, &*requirement);
    ASSERT_TRUE(vendor) << CodeSignature::describe(vendor.error());
    EXPECT_EQ(vendor->signing.anchor, TrustAnchors::Kind::testVendor);
    EXPECT_EQ(CodeSignature::verify(PLATFORM_PRODUCT_CHILD, &*requirement).error(), Error::requirement);
#endif
}
