/*
 * Exercises bundle path derivation, Info.plist reading and code signature checks at three levels:
 * pure string input, a temporary bundle written by the test, and the real bundles in the build
 * tree. The temporary bundle is reopened after each rewrite of its Info.plist. The last test needs
 * the app to be built and signed beforehand, and passes the same paths it opened on to signature
 * verification.
 */
#include "platform/Bundle.h"
#include "platform/CodeSignature.h"
#include "platform/SigningTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace SigningTestSupport;

TEST(Bundle, BundlePathIsTheThirdAncestorOfTheExecutable)
{
    struct Case {
        const char* executable;
        std::optional<std::string> bundle;
    };
    // Three components are stripped: /a/b/c/d loses d, c and b, leaving /a. With /b/c/d only the
    // root would remain, which does not count as a bundle, and a relative path is refused even
    // when it has enough components.
    const Case cases[] = {
        {"/Applications/Movra.app/Contents/MacOS/MovraDesktop", "/Applications/Movra.app"},
        {"/a/b/c/d", "/a"},
        {"/b/c/d", std::nullopt},
        {"relative/a/b/c", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.executable);
        EXPECT_EQ(Bundle::bundlePathOf(item.executable), item.bundle);
    }
}

TEST(Bundle, InformationKeysKeepTheirTypes)
{
    TempDir directory;
    const std::string path = directory / "Receiver.app";
    // Only the directory is created, never an executable, so the path lookups below must succeed
    // without that file existing.
    std::filesystem::create_directories(path + "/Contents/MacOS");
    writeFile(path + "/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.movra.desktop-receiver</string>"
              "<key>CFBundleExecutable</key><string>MovraDesktopReceiver</string>"
              "<key>MovraAccountManagementVersion</key><integer>1</integer>"
              "<key>MovraLoginItemVersion</key><string>1</string>"
              "<key>MovraEmbeddedReceiver</key><true/>"
              "</dict></plist>");
    const auto bundle = Bundle::open(path);
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->identifier(), "com.movra.desktop-receiver");
    EXPECT_EQ(bundle->executablePath(), path + "/Contents/MacOS/MovraDesktopReceiver");
    EXPECT_EQ(bundle->resource("receiver/service.json"), path + "/Contents/Resources/receiver/service.json");
    EXPECT_EQ(bundle->integer("MovraAccountManagementVersion"), 1);
    // The value is the string "1", and the typed getter must not convert it to a number.
    EXPECT_FALSE(bundle->integer("MovraLoginItemVersion"));
    EXPECT_EQ(bundle->boolean("MovraEmbeddedReceiver"), true);
    EXPECT_EQ(Bundle::containing(path + "/Contents/MacOS/MovraDesktopReceiver")->path(), path);

    writeFile(path + "/Contents/Info.plist",
              "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
              "<key>CFBundleExecutable</key><string>../../escape</string></dict></plist>");
    // A bad executable name does not stop the bundle from opening; only executablePath comes back
    // empty. Joined to Contents/MacOS, ../../escape would resolve to Receiver.app/escape, outside
    // the executable directory.
    const auto escaping = Bundle::open(path);
    ASSERT_TRUE(escaping);
    EXPECT_FALSE(escaping->identifier());
    EXPECT_FALSE(escaping->executablePath());
    writeFile(path + "/Contents/Info.plist", "not a plist");
    EXPECT_EQ(Bundle::open(path).error(), Bundle::Error::badInfo);
    EXPECT_EQ(Bundle::open(directory / "missing.app").error(), Bundle::Error::missing);
}

TEST(Bundle, BuiltBundleIsSignedAndVerifies)
{
    const std::string desktop = std::string(MOVRA_BINARY_DIR) + "/bundle/Movra Desktop.app";
    const std::string receiver = desktop + "/Contents/Helpers/Movra Desktop Receiver.app";
    const auto desktopBundle = Bundle::open(desktop);
    const auto receiverBundle = Bundle::open(receiver);
    // Stops the test here if either bundle failed to open, since the lines below dereference both.
    ASSERT_TRUE(desktopBundle && receiverBundle);
    EXPECT_EQ(desktopBundle->identifier(), MOVRA_DESKTOP_BUNDLE_IDENTIFIER);
    EXPECT_EQ(desktopBundle->text("MovraReceiverBundleIdentifier"), MOVRA_RECEIVER_BUNDLE_IDENTIFIER);
    EXPECT_EQ(receiverBundle->identifier(), MOVRA_RECEIVER_BUNDLE_IDENTIFIER);
    EXPECT_EQ(receiverBundle->executableName(), "MovraDesktopReceiver");

    // Drops earlier cached results so that they cannot answer the verifications below.
    CodeSignature::clearCache();
    for (const auto& [path, identifier] : {std::pair{desktop, MOVRA_DESKTOP_BUNDLE_IDENTIFIER},
                                           std::pair{receiver, MOVRA_RECEIVER_BUNDLE_IDENTIFIER}}) {
        SCOPED_TRACE(path);
        // Each path is paired with its own identifier, so a helper signed under the desktop
        // identifier would fail.
        const auto requirement = CodeRequirement::parse("identifier \"" + std::string(identifier) + "\"");
        ASSERT_TRUE(requirement);
        const auto code = CodeSignature::verify(path, &*requirement);
        ASSERT_TRUE(code) << CodeSignature::describe(code.error());
        EXPECT_EQ(code->signing.anchor, TrustAnchors::Kind::product);
    }
}
