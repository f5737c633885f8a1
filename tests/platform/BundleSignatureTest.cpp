#include "platform/CodeSignature.h"
#include "platform/SigningTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

using namespace SigningTestSupport;
using CodeSignature::Error;

namespace {

std::string info(const std::string& identifier, const std::string& executable)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>"
           "<key>MovraAccountManagementVersion</key><integer>1</integer>"
           "</dict></plist>";
}

class BundleSignatureTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        CodeSignature::clearCache();
        const auto key = developmentKey();
        if (!key) GTEST_SKIP() << "no development key in this build";
        auto loaded = CodeSignature::SigningKey::load(*key);
        ASSERT_TRUE(loaded);
        productKey = std::make_unique<CodeSignature::SigningKey>(std::move(*loaded));
        keyPath = *key;
        outer = directory / "Outer App.app";
        inner = outer + "/Contents/Helpers/Inner App.app";
        for (const std::string& folder : {outer + "/Contents/MacOS", outer + "/Contents/Resources/sub",
                                          inner + "/Contents/MacOS", inner + "/Contents/Resources"}) {
            std::filesystem::create_directories(folder);
        }
        writeFile(outer + "/Contents/Info.plist", info("com.movra.outer", "Outer"));
        writeFile(inner + "/Contents/Info.plist", info("com.movra.inner", "Inner"));
        writeFile(outer + "/Contents/Resources/sub/data.json", "{\"a\":1}");
        writeFile(inner + "/Contents/Resources/service.json", "{}");
        for (const auto& [path, identifier] : {std::pair{outer + "/Contents/MacOS/Outer", "com.movra.outer"},
                                               std::pair{inner + "/Contents/MacOS/Inner", "com.movra.inner"}}) {
            copyFile(PLATFORM_PEER_CHILD, path);
            ASSERT_TRUE(sign(path, keyPath, identifier, MOVRA_SIGNING_TEAM));
        }
    }

    std::expected<void, Error> signOuter() { return CodeSignature::signBundle(outer, MOVRA_SIGNING_TEAM, productKey.get()); }

    TempDir directory;
    std::unique_ptr<CodeSignature::SigningKey> productKey;
    std::string keyPath;
    std::string outer;
    std::string inner;
};

} // namespace

TEST_F(BundleSignatureTest, SignedBundleAndItsNestedBundleVerify)
{
    ASSERT_TRUE(signOuter());
    const auto code = CodeSignature::verify(outer);
    ASSERT_TRUE(code) << CodeSignature::describe(code.error());
    EXPECT_TRUE(code->bundle);
    EXPECT_EQ(code->signing.identifier, "com.movra.outer");
    EXPECT_EQ(code->signing.anchor, TrustAnchors::Kind::product);
    ASSERT_TRUE(code->signing.information);
    EXPECT_EQ(PropertyList::integer(*code->signing.information, "MovraAccountManagementVersion"), 1);
    const auto nested = CodeSignature::verify(inner);
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->signing.identifier, "com.movra.inner");
    auto requirement = CodeRequirement::parse("identifier \"com.movra.inner\"");
    EXPECT_TRUE(CodeSignature::verify(inner, &*requirement));
    EXPECT_EQ(CodeSignature::verify(outer, &*requirement).error(), Error::requirement);
    // Signing again over an unchanged tree gives the same code hash.
    ASSERT_TRUE(signOuter());
    EXPECT_EQ(CodeSignature::verify(outer)->signing.codeHash, code->signing.codeHash);
}

TEST_F(BundleSignatureTest, AFolderAndAFileThatShareAPrefixVerify)
{
    // '-' sorts before '/': the file comes before the folder's contents.
    std::filesystem::create_directories(inner + "/Contents/Resources/receiver/src");
    writeFile(inner + "/Contents/Resources/receiver/service.json", "{}");
    writeFile(inner + "/Contents/Resources/receiver/src/a.mjs", "");
    writeFile(inner + "/Contents/Resources/receiver-design-tokens.json", "{}");
    ASSERT_TRUE(signOuter());
    const auto code = CodeSignature::verify(outer);
    EXPECT_TRUE(code) << CodeSignature::describe(code.error());
    writeFile(inner + "/Contents/Resources/receiver/src/a.mjs", "changed");
    CodeSignature::clearCache();
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::modified);
}

TEST_F(BundleSignatureTest, AnyChangeToTheTreeFailsVerification)
{
    ASSERT_TRUE(signOuter());
    const std::filesystem::path snapshot = directory / "snapshot.app";
    std::filesystem::copy(outer, snapshot, std::filesystem::copy_options::recursive);
    struct Case {
        const char* name;
        std::function<void()> change;
        Error error;
    };
    const Case cases[] = {
        {"resource byte", [&] { flipByte(outer + "/Contents/Resources/sub/data.json", 2); }, Error::modified},
        {"nested resource byte", [&] { flipByte(inner + "/Contents/Resources/service.json", 0); }, Error::modified},
        {"Info.plist", [&] { writeFile(outer + "/Contents/Info.plist", info("com.movra.outes", "Outer")); }, Error::modified},
        {"extra file", [&] { writeFile(outer + "/Contents/Resources/extra", ""); }, Error::modified},
        {"extra folder", [&] { std::filesystem::create_directory(outer + "/Contents/Empty"); }, Error::modified},
        {"file beside the manifest", [&] { writeFile(outer + "/Contents/_MovraSignature/Other", ""); }, Error::modified},
        {"removed file", [&] { std::filesystem::remove(outer + "/Contents/Resources/sub/data.json"); }, Error::modified},
        {"executable bit", [&] { ::chmod((outer + "/Contents/Resources/sub/data.json").c_str(), 0755); }, Error::modified},
        {"symbolic link", [&] { std::filesystem::create_symlink("/etc/passwd", outer + "/Contents/Resources/link"); }, Error::malformed},
        {"executable code byte", [&] { flipByte(outer + "/Contents/MacOS/Outer", 64); }, Error::modified},
        {"unsigned executable", [&] { copyFile(PLATFORM_PEER_CHILD, outer + "/Contents/MacOS/Outer"); }, Error::notSigned},
        {"manifest byte", [&] { flipByte(outer + "/Contents/_MovraSignature/Manifest", 30); }, Error::malformed},
        {"manifest removed", [&] { std::filesystem::remove(outer + "/Contents/_MovraSignature/Manifest"); }, Error::notSigned},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        std::filesystem::remove_all(outer);
        std::filesystem::copy(snapshot, outer, std::filesystem::copy_options::recursive);
        CodeSignature::clearCache();
        ASSERT_TRUE(CodeSignature::verify(outer));
        item.change();
        const auto result = CodeSignature::verify(outer);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), item.error) << CodeSignature::describe(result.error());
    }
}

TEST_F(BundleSignatureTest, ManifestSignatureByAnotherKeyFails)
{
    ASSERT_TRUE(signOuter());
    const std::string manifest = outer + "/Contents/_MovraSignature/Manifest";
    std::string text = readFile(manifest);
    // Re-sign the same listing with an untrusted key.
    auto untrusted = CodeSignature::SigningKey::load(untrustedKey(directory));
    ASSERT_TRUE(untrusted);
    ASSERT_TRUE(CodeSignature::signBundle(outer, MOVRA_SIGNING_TEAM, &*untrusted));
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::untrusted);
    // The original manifest with its signature line from elsewhere.
    const auto cut = text.rfind("signature ");
    std::string forged = text.substr(0, cut) + "signature " + std::string(128, 'a') + "\n";
    ASSERT_TRUE(signOuter());
    writeFile(manifest, forged);
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::badSignature);
}

TEST_F(BundleSignatureTest, UnsignedExecutableCannotBeSignedIntoABundle)
{
    copyFile(PLATFORM_PEER_CHILD, outer + "/Contents/MacOS/Outer");
    EXPECT_EQ(signOuter().error(), Error::notSigned);
    EXPECT_EQ(CodeSignature::verify(outer).error(), Error::notSigned);
}

TEST_F(BundleSignatureTest, AdHocBundleIsValidButMeetsNoRequirement)
{
    ASSERT_TRUE(CodeSignature::signBundle(outer, "", nullptr));
    const auto code = CodeSignature::verify(outer);
    ASSERT_TRUE(code);
    EXPECT_EQ(code->signing.anchor, TrustAnchors::Kind::adhoc);
    auto requirement = CodeRequirement::parse("identifier \"com.movra.outer\"");
    EXPECT_EQ(CodeSignature::verify(outer, &*requirement).error(), Error::requirement);
}
