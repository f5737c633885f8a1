/*
 * Checks how one stored keychain item becomes a receiver identity, and when a new item is written.
 * The tests plant JSON in a fake keychain shared with the keychain under test, ask for the
 * identity, then compare the result with what the fake holds afterwards. An item that is present
 * is either returned or refused and stays as it was, while a missing one is created only if no
 * device is expected and interaction is allowed. The fake can also fail a read or an add, or
 * change its items just before an add, which stages refusals and a second writer.
 */
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/FakeKeychain.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using Failure = ReceiverBootstrapKeychain::Failure;
// The first half must equal the service name built from the bundle in Fixture. Otherwise the
// keychain would look past the planted items and report them missing.
const std::pair<std::string, std::string> itemKey{"com.movra.web-desktop.dev.receiver-installation.v1",
                                                  "receiver-installation-v1"};

// Both members share one fake, so a test sees what the keychain wrote. The fake is declared first
// because the keychain is built from it.
struct Fixture {
    std::shared_ptr<FakeKeychain> fake = std::make_shared<FakeKeychain>();
    ReceiverBootstrapKeychain keychain{fake, std::string("com.movra.web-desktop.dev")};
};

// The dump is compact and its keys come out sorted, so equal arguments give equal text and a test
// may compare whole items as strings.
std::string stored(const std::string& device, const std::string& key, int version = 1)
{
    return nlohmann::json{{"version", version}, {"deviceID", device}, {"privateKey", key}}.dump();
}

const std::string device = "6f9619ff-8b86-4011-b42d-00cf4fc964ff";
// A valid scalar (1) in padded standard Base64.
const std::string keyOne = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=";

TEST(BootstrapKeychain, ServiceNamesTheBundle)
{
    auto fake = std::make_shared<FakeKeychain>();
    EXPECT_EQ(ReceiverBootstrapKeychain(fake, std::string("com.movra.web-desktop.prod")).service(),
              "com.movra.web-desktop.prod.receiver-installation.v1");
    // Without a bundle name the service still gets a fixed name of its own, apart from that of a
    // named bundle.
    EXPECT_EQ(ReceiverBootstrapKeychain(fake, std::nullopt).service(), "invalid.receiver-installation.v1");
}

TEST(BootstrapKeychain, UnreadableOrMismatchedItemsReadInvalidAndStayUntouched)
{
    struct Case {
        const char* label;
        std::string value;
    };
    // Each value breaks one rule. A private scalar runs from 1 to the group order minus 1, so zero
    // and the order itself are the nearest values outside, and keyOne is the smallest inside. The
    // 1025-byte item is padded with blanks, which JSON allows at the end, so only its length can
    // refuse it.
    const std::vector<Case> cases{
        {"device with capital letters", stored("6F9619FF-8B86-4011-B42D-00CF4FC964FF", keyOne)},
        {"key of 31 bytes", stored(device, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==")},
        {"version 2", stored(device, keyOne, 2)},
        {"key zero", stored(device, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")},
        {"key at the group order", stored(device, "/////wAAAAD//////////7zm+q2nF56E87nKwvxjJVE=")},
        {"key without padding", stored(device, "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE")},
        {"key in Base64url", stored(device, "-AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAE=")},
        {"1025 bytes", stored(device, keyOne) + std::string(1025 - stored(device, keyOne).size(), ' ')},
        {"not JSON", "garbage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // With no expected device, an interactive call may create a missing item. Trying both
        // modes shows that a bad item is not taken for a missing one and replaced.
        for (const bool interactive : {false, true}) {
            Fixture f;
            f.fake->items[itemKey] = c.value;
            const auto identity = f.keychain.identity(std::nullopt, interactive);
            ASSERT_FALSE(identity);
            EXPECT_EQ(identity.error(), Failure::invalid);
            EXPECT_EQ(f.fake->items[itemKey], c.value);
            EXPECT_EQ(f.fake->adds, 0);
        }
    }
    // 1024 bytes with a valid value still reads.
    Fixture f;
    const std::string fits = stored(device, keyOne) + std::string(1024 - stored(device, keyOne).size(), ' ');
    f.fake->items[itemKey] = fits;
    const auto identity = f.keychain.identity(std::nullopt, false);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->deviceID(), device);
}

TEST(BootstrapKeychain, ExistingItemIsReturnedOnlyForTheExpectedDevice)
{
    Fixture f;
    f.fake->items[itemKey] = stored(device, keyOne);
    EXPECT_EQ(f.keychain.identity(device, false)->deviceID(), device);
    EXPECT_FALSE(f.fake->lastReadInteractive);
    // Another device's item is invalid, not missing, so even an interactive call must not set up a
    // new identity over it.
    EXPECT_EQ(f.keychain.identity("00000000-0000-4000-8000-000000000000", true).error(), Failure::invalid);
}

TEST(BootstrapKeychain, MissingItemIsCreatedOnlyWithoutExpectedDeviceAndWithInteraction)
{
    {
        Fixture f;
        // An expected device that is absent is missing in both modes, since a new item would carry
        // another ID. Without an expected device the silent call asks for setup instead. None of
        // the three adds anything, so they can share a fixture.
        EXPECT_EQ(f.keychain.identity(device, true).error(), Failure::missing);
        EXPECT_EQ(f.keychain.identity(device, false).error(), Failure::missing);
        EXPECT_EQ(f.keychain.identity(std::nullopt, false).error(), Failure::setupRequired);
        EXPECT_EQ(f.fake->adds, 0);
        EXPECT_TRUE(f.fake->items.empty());
    }
    Fixture f;
    const auto created = f.keychain.identity(std::nullopt, true);
    ASSERT_TRUE(created);
    const auto json = nlohmann::json::parse(f.fake->items.at(itemKey));
    EXPECT_EQ(json.size(), 3u);
    EXPECT_EQ(json["version"], 1);
    EXPECT_EQ(json["deviceID"], created->deviceID());
    // A 32-byte key fills 44 characters of padded Base64: ten groups of three bytes and one of two
    // give 11 groups of four.
    EXPECT_EQ(json["privateKey"].get<std::string>().size(), 44u);
    EXPECT_EQ(created->publicKey().size(), 87u);
    // Read back, it is the same key.
    const auto again = f.keychain.identity(created->deviceID(), false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKey(), created->publicKey());
}

TEST(BootstrapKeychain, LosingTheRaceReturnsTheOtherWritersIdentity)
{
    Fixture f;
    // The item appears after the read found none and before the add. The keychain must then drop
    // the key it made and return the stored identity, or two writers would hold different ones.
    f.fake->beforeAdd = [&] { f.fake->items[itemKey] = stored(device, keyOne); };
    const auto identity = f.keychain.identity(std::nullopt, true);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->deviceID(), device);
    EXPECT_EQ(f.fake->items[itemKey], stored(device, keyOne));
}

TEST(BootstrapKeychain, KeychainErrorsAreClassified)
{
    using Error = Platform::Keychain::Error;
    struct Case {
        Error error;
        Failure failure;
    };
    for (const auto& c : std::vector<Case>{{Error::interactionRequired, Failure::approvalRequired},
                                           {Error::denied, Failure::cancelledOrDenied},
                                           {Error::timedOut, Failure::unavailable},
                                           {Error::unavailable, Failure::unavailable}}) {
        SCOPED_TRACE(Platform::describe(c.error));
        Fixture f;
        f.fake->readError = c.error;
        EXPECT_EQ(f.keychain.identity(std::nullopt, true).error(), c.failure);
        // The first fixture fails at the read. This one reads an empty keychain and fails only at
        // the add, and both paths must give the same failure.
        Fixture g;
        g.fake->addError = c.error;
        EXPECT_EQ(g.keychain.identity(std::nullopt, true).error(), c.failure);
    }
    for (const auto failure : {Failure::unavailable, Failure::invalid, Failure::missing, Failure::setupRequired,
                               Failure::approvalRequired, Failure::cancelledOrDenied}) {
        EXPECT_NE(std::string(ReceiverBootstrapKeychain::message(failure)), "");
    }
}

} // namespace
