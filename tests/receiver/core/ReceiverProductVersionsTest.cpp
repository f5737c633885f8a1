/*
 * Tests how the versions of a desktop app and of the receiver embedded in it are read from their
 * bundles. Most tests build a Pair of information keys, write it as a tree of two bundles in a
 * temporary directory, change something, and then read from one of the bundles. RecordingCheck
 * takes the place of the signature check there, so that rules about keys and places are tested
 * without signing. The fixture at the end signs a real pair and reads it with the default check.
 */
#include "receiver/core/ReceiverProductVersions.h"

#include "common/ReceiverMcpEndpoints.h"
#include "platform/CodeSignature.h"
#include "platform/SigningTestSupport.h"
#include "receiver/core/ReceiverTestBundle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Keys = std::map<std::string, nlohmann::json>;
// Expected in place of a single malformed version, while the other version of the pair is still
// shown.
const std::string unavailable(ReceiverProductVersions::unavailableText);

// The information keys of a desktop app and of its embedded receiver.
struct Pair {
    // The values are JSON rather than strings, so that a case can store a boolean or a number
    // where text is expected.
    Keys desktop;
    Keys receiver;
};

// The pair the other cases start from: it is accepted as it stands, so a case that changes one
// thing shows the effect of that thing alone. The two bundles have different versions, so that a
// swap of the two would be noticed.
Pair developmentPair()
{
    // The desktop app declares the receiver's identifier, which has to equal the one in the
    // receiver's own keys. MovraEmbeddedReceiver is a real boolean here, as neither the text
    // "true" nor the number 1 is accepted.
    return {{{"CFBundleIdentifier", "com.movra.web-desktop.dev"},
             {"CFBundleShortVersionString", "1.4.2"},
             {"CFBundleVersion", "1087"},
             {"MovraEnvironment", "dev"},
             {"MovraEmbeddedReceiver", true},
             {"MovraReceiverBundleIdentifier", "com.movra.desktop-receiver"},
             {"MovraReceiverEndpoint", std::string(ReceiverMcpEndpoints::development)}},
            {{"CFBundleIdentifier", "com.movra.desktop-receiver"},
             {"CFBundleShortVersionString", "2.0"},
             {"CFBundleVersion", "31"}}};
}

// Replaces just the values that tell the environments apart. The receiver's identifier changes on
// both sides, since the declared and the actual one must agree. The versions stay, so accepted
// production pairs are also expected to give developmentVersions.
Pair productionPair(std::string_view endpoint)
{
    Pair pair = developmentPair();
    pair.desktop["CFBundleIdentifier"] = "com.movra.web-desktop.prod";
    pair.desktop["MovraEnvironment"] = "production";
    pair.desktop["MovraReceiverBundleIdentifier"] = "com.movra.desktop-receiver.prod";
    pair.desktop["MovraReceiverEndpoint"] = std::string(endpoint);
    pair.receiver["CFBundleIdentifier"] = "com.movra.desktop-receiver.prod";
    return pair;
}

// "<root>/Movra Desktop.app" with the receiver at its place inside.
struct Tree {
    // Tests compare these strings with the locations given to the check, so they must be spelled
    // exactly as the resolved paths.
    std::string desktop;
    std::string receiver;
};

// Writes nothing but the two Info.plist files. Without executables or signatures such a tree can
// be accepted only through a RecordingCheck.
Tree writeTree(const std::string& root, const Pair& pair)
{
    Tree tree{root + "/Movra Desktop.app", root + "/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app"};
    ReceiverTest::writeText(tree.desktop + "/Contents/Info.plist", ReceiverTest::plist(pair.desktop));
    ReceiverTest::writeText(tree.receiver + "/Contents/Info.plist", ReceiverTest::plist(pair.receiver));
    return tree;
}

// Throws when the bundle cannot be opened, which GoogleTest reports as a failure. Returning an
// unavailable result instead would let the many cases that expect one pass for the wrong reason.
Bundle openBundle(const std::string& path)
{
    auto bundle = Bundle::open(path);
    if (!bundle) throw std::runtime_error("bundle " + path);
    return std::move(*bundle);
}

// Accepts every location and remembers the ones it was asked about.
struct RecordingCheck {
    // In the order of the calls, with refused locations included.
    std::vector<std::string> asked;
    // Compared as whole strings, and to be filled before the read.
    std::vector<std::string> refused;
    // The returned function holds a pointer to this object, so the object must stay alive and in
    // place for as long as the function may be called.
    ReceiverProductVersions::Validate validate()
    {
        return [this](const std::string& location) {
            // Noted before the verdict, so that a test can also see the location at which reading
            // stopped.
            asked.push_back(location);
            return std::find(refused.begin(), refused.end(), location) == refused.end();
        };
    }
};

// Takes the check by reference, so that the caller can look at the asked locations afterwards.
ReceiverProductVersions readFrom(const std::string& bundle, RecordingCheck& check)
{
    return ReceiverProductVersions::read(openBundle(bundle), check.validate());
}

// The desktop app's version comes first, then the receiver's. Each is the short version followed
// by the build in brackets: "1.4.2" and "1087" give "1.4.2 (1087)".
const ReceiverProductVersions developmentVersions{"1.4.2 (1087)", "2.0 (31)"};

} // namespace

// Calls versionText directly, with no bundle involved. Numbers are kept as written and not
// normalised: "01.002" with build "007" gives "01.002 (007)".
TEST(ReceiverProductVersions, VersionTextNeedsTwoToFourNumbersAndABuildOfUpToTwentyDigits)
{
    struct Case {
        std::string shortVersion;
        std::string build;
        std::optional<std::string> text;
    };
    // 46 ones and ".2" make exactly 48 bytes, which is accepted. The case that puts another "1" in
    // front has 49 bytes and is refused, though it still consists of two numbers.
    const std::string longest = std::string(46, '1') + ".2"; // 48 bytes
    // Only ASCII digits count, so a full-width one is refused, as are signs, spaces, letters and
    // empty parts between dots. The last case gives the length 4 explicitly to keep the NUL byte
    // in the string; without it the string would end at "1.2" and be valid.
    const Case cases[] = {
        {"1.2", "345", "1.2 (345)"},
        {"1.4.2", "1087", "1.4.2 (1087)"},
        {"1.2.3.4", "0", "1.2.3.4 (0)"},
        {"01.002", "007", "01.002 (007)"},
        {"1", "345", std::nullopt},
        {"1.2.3.4.5", "345", std::nullopt},
        {"1.2", "12345678901234567890", "1.2 (12345678901234567890)"},
        {"1.2", "123456789012345678901", std::nullopt},
        {"1.2", "", std::nullopt},
        {longest, "1", longest + " (1)"},
        {"1" + longest, "1", std::nullopt},
        {"", "1", std::nullopt},
        {"1.", "1", std::nullopt},
        {".1", "1", std::nullopt},
        {"1..2", "1", std::nullopt},
        {"1.2 ", "1", std::nullopt},
        {" 1.2", "1", std::nullopt},
        {"1.2b", "1", std::nullopt},
        {"1.-2", "1", std::nullopt},
        {"+1.2", "1", std::nullopt},
        {"\xEF\xBC\x91.2", "1", std::nullopt}, // a full-width digit one
        {"1.2", "3a", std::nullopt},
        {"1.2", "-3", std::nullopt},
        {"1.2", "3.4", std::nullopt},
        {std::string("1.2\0", 4), "1", std::nullopt},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.shortVersion + " / " + item.build);
        // Compares optionals, so one line covers both the exact text and a refusal, which is an
        // empty optional.
        EXPECT_EQ(ReceiverProductVersions::versionText(item.shortVersion, item.build), item.text);
    }
}

// There are two kinds of failure. A wrong identifier, environment, endpoint or embedded flag hides
// both versions, since the pair itself is not accepted. A malformed version hides only itself:
// short version "1" in the desktop app still leaves "2.0 (31)" for the receiver.
TEST(ReceiverProductVersions, OnlyTheGenuinePairShowsItsVersions)
{
    using Change = std::function<void(Pair&)>;
    struct Case {
        const char* name;
        // A function rather than a value, so that the loop builds a new pair for each case and the
        // change cannot reach another one.
        std::function<Pair()> pair;
        Change change;
        ReceiverProductVersions expected;
    };
    const auto none = [](Pair&) {};
    // Makes a change to one key of the desktop app: a value replaces the old one, whatever its
    // type, and an empty optional removes the key. The inner lambda copies both arguments because
    // it is run long after this call has returned.
    const auto desktopKey = [](std::string key, std::optional<nlohmann::json> value) {
        return [key, value](Pair& pair) {
            if (value) pair.desktop[key] = *value;
            else pair.desktop.erase(key);
        };
    };
    // The same for the receiver's own keys. The desktop app's declaration stays as it was, so a
    // changed receiver identifier would also disagree with it.
    const auto receiverKey = [](std::string key, std::optional<nlohmann::json> value) {
        return [key, value](Pair& pair) {
            if (value) pair.receiver[key] = *value;
            else pair.receiver.erase(key);
        };
    };
    // Production has two accepted endpoints, and each gets a pair of its own.
    const auto connect = [] { return productionPair(ReceiverMcpEndpoints::productionConnect); };
    const auto web = [] { return productionPair(ReceiverMcpEndpoints::productionWeb); };
    const std::string development(ReceiverMcpEndpoints::development);
    const std::string productionConnect(ReceiverMcpEndpoints::productionConnect);
    const auto off = ReceiverProductVersions::unavailable();
    // Values must match exactly in spelling and in type: "Dev" is not "dev", an endpoint with a
    // slash added is another endpoint, and a build stored as the integer 1087 is no version text.
    const std::vector<Case> cases{
        {"development pair", developmentPair, none, developmentVersions},
        {"production pair on the connect host", connect, none, developmentVersions},
        {"production pair on the web app host", web, none, developmentVersions},
        {"verification build of the desktop app", connect,
         desktopKey("CFBundleIdentifier", "com.movra.web-desktop.verification.prod"), off},
        {"development verification build", developmentPair,
         desktopKey("CFBundleIdentifier", "com.movra.web-desktop.verification"), off},
        {"desktop app without identifier", developmentPair, desktopKey("CFBundleIdentifier", std::nullopt), off},
        {"development app in production", developmentPair, desktopKey("MovraEnvironment", "production"), off},
        {"production app in development", connect, desktopKey("MovraEnvironment", "dev"), off},
        {"environment in another case", developmentPair, desktopKey("MovraEnvironment", "Dev"), off},
        {"environment missing", developmentPair, desktopKey("MovraEnvironment", std::nullopt), off},
        {"environment not text", developmentPair, desktopKey("MovraEnvironment", true), off},
        {"production receiver in the development app",
         developmentPair,
         [](Pair& pair) {
             // Both keys change together, so that the declared and the actual identifier still
             // agree. What is left to refuse is a production receiver in a development app.
             pair.receiver["CFBundleIdentifier"] = "com.movra.desktop-receiver.prod";
             pair.desktop["MovraReceiverBundleIdentifier"] = "com.movra.desktop-receiver.prod";
         },
         off},
        {"development receiver in the production app",
         connect,
         [](Pair& pair) {
             // The reverse mix, again with both identifiers in agreement, while the environment
             // and the endpoint stay those of production.
             pair.receiver["CFBundleIdentifier"] = "com.movra.desktop-receiver";
             pair.desktop["MovraReceiverBundleIdentifier"] = "com.movra.desktop-receiver";
         },
         off},
        {"receiver without identifier", developmentPair, receiverKey("CFBundleIdentifier", std::nullopt), off},
        {"declared receiver identifier differs", developmentPair,
         desktopKey("MovraReceiverBundleIdentifier", "com.movra.desktop-receiver.prod"), off},
        {"declared receiver identifier missing", developmentPair,
         desktopKey("MovraReceiverBundleIdentifier", std::nullopt), off},
        {"declared receiver identifier not text", developmentPair, desktopKey("MovraReceiverBundleIdentifier", 1),
         off},
        {"production endpoint in development", developmentPair, desktopKey("MovraReceiverEndpoint", productionConnect),
         off},
        {"development endpoint in production", connect, desktopKey("MovraReceiverEndpoint", development), off},
        {"endpoint with a trailing slash", developmentPair, desktopKey("MovraReceiverEndpoint", development + "/"),
         off},
        {"endpoint missing", developmentPair, desktopKey("MovraReceiverEndpoint", std::nullopt), off},
        {"endpoint not text", developmentPair, desktopKey("MovraReceiverEndpoint", 443), off},
        {"embedded receiver false", developmentPair, desktopKey("MovraEmbeddedReceiver", false), off},
        {"embedded receiver missing", developmentPair, desktopKey("MovraEmbeddedReceiver", std::nullopt), off},
        {"embedded receiver as text", developmentPair, desktopKey("MovraEmbeddedReceiver", "true"), off},
        {"embedded receiver as integer", developmentPair, desktopKey("MovraEmbeddedReceiver", 1), off},
        {"desktop version 1.2 (345)", developmentPair,
         [](Pair& pair) {
             // A valid version unlike the usual one shows that the text really comes from the
             // bundle: "1.2" and "345" give "1.2 (345)".
             pair.desktop["CFBundleShortVersionString"] = "1.2";
             pair.desktop["CFBundleVersion"] = "345";
         },
         {"1.2 (345)", "2.0 (31)"}},
        {"desktop short version of one number", developmentPair, desktopKey("CFBundleShortVersionString", "1"),
         {unavailable, "2.0 (31)"}},
        {"desktop short version of five numbers", developmentPair,
         desktopKey("CFBundleShortVersionString", "1.2.3.4.5"), {unavailable, "2.0 (31)"}},
        {"desktop build of 21 digits", developmentPair, desktopKey("CFBundleVersion", "123456789012345678901"),
         {unavailable, "2.0 (31)"}},
        {"desktop short version over 48 bytes", developmentPair,
         desktopKey("CFBundleShortVersionString", std::string(47, '1') + ".2"), {unavailable, "2.0 (31)"}},
        {"desktop build missing", developmentPair, desktopKey("CFBundleVersion", std::nullopt),
         {unavailable, "2.0 (31)"}},
        {"desktop build as integer", developmentPair, desktopKey("CFBundleVersion", 1087), {unavailable, "2.0 (31)"}},
        {"receiver short version of one number", developmentPair, receiverKey("CFBundleShortVersionString", "2"),
         {"1.4.2 (1087)", unavailable}},
        {"receiver build of 21 digits", connect, receiverKey("CFBundleVersion", "123456789012345678901"),
         {"1.4.2 (1087)", unavailable}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A new directory for each case, so that no file of an earlier tree remains.
        TestSupport::TempDir directory;
        Pair pair = item.pair();
        item.change(pair);
        const Tree tree = writeTree(directory.path(), pair);
        // Both apps must come to the same result, so the receiver has to find the desktop app
        // around it just as the desktop app finds the receiver inside.
        for (const auto& caller : {tree.desktop, tree.receiver}) {
            SCOPED_TRACE(caller == tree.desktop ? "read by the desktop app" : "read by the receiver");
            // Refuses nothing, so an unavailable version here comes from the keys and not from the
            // check.
            RecordingCheck check;
            EXPECT_EQ(readFrom(caller, check), item.expected);
        }
    }
}

TEST(ReceiverProductVersions, BothLocationsMustPassTheCheckDesktopFirst)
{
    TestSupport::TempDir directory;
    const Tree tree = writeTree(directory.path(), developmentPair());

    RecordingCheck accepting;
    // Read from the receiver on purpose: the desktop app is still the first location asked about.
    EXPECT_EQ(readFrom(tree.receiver, accepting), developmentVersions);
    EXPECT_EQ(accepting.asked, (std::vector<std::string>{tree.desktop, tree.receiver}));

    RecordingCheck refusingDesktop;
    refusingDesktop.refused = {tree.desktop};
    EXPECT_EQ(readFrom(tree.desktop, refusingDesktop), ReceiverProductVersions::unavailable());
    // The first refusal ends the reading, so the receiver is not asked about at all.
    EXPECT_EQ(refusingDesktop.asked, std::vector<std::string>{tree.desktop});

    RecordingCheck refusingReceiver;
    refusingReceiver.refused = {tree.receiver};
    // A refused receiver hides the desktop app's version too, although that app passed the check.
    // This differs from a malformed receiver version, which leaves the other one shown.
    EXPECT_EQ(readFrom(tree.desktop, refusingReceiver), ReceiverProductVersions::unavailable());
    EXPECT_EQ(refusingReceiver.asked, (std::vector<std::string>{tree.desktop, tree.receiver}));

    // A pair that fails its keys is never handed to the check.
    Pair undeclared = developmentPair();
    // One key is enough to fail the pair. The check below would accept both locations, so its
    // empty list shows that the keys are looked at first.
    undeclared.desktop["MovraEmbeddedReceiver"] = false;
    TestSupport::TempDir other;
    const Tree undeclaredTree = writeTree(other.path(), undeclared);
    RecordingCheck unasked;
    EXPECT_EQ(readFrom(undeclaredTree.desktop, unasked), ReceiverProductVersions::unavailable());
    EXPECT_TRUE(unasked.asked.empty());
}

// The keys are right in all these trees, so the outcome depends on where the bundles lie and on
// the links between them.
TEST(ReceiverProductVersions, TheReceiverMustBeTheEmbeddedOneWithNoLinkOnTheWay)
{
    struct Case {
        const char* name;
        // Rearranges the tree and gives the bundle the running app reads from.
        std::function<std::string(const std::string& root, const Tree& tree)> arrange;
        // Whether both versions are expected; otherwise neither is, and the check must not have
        // been asked.
        bool shown;
    };
    // Copies rather than moves, so the correct pair stays whole and only the place of the copy can
    // be the reason for a refusal.
    const auto copyReceiver = [](const Tree& tree, const std::string& to) {
        // A recursive fs::copy makes the target folder itself but not the folders above it.
        fs::create_directories(fs::path(to).parent_path());
        fs::copy(tree.receiver, to, fs::copy_options::recursive);
        return to;
    };
    // Moves the receiver out of the desktop app and puts a link in its old place, so the usual
    // path still leads to a complete bundle. Returns where the bundle now really lies.
    const auto receiverElsewhere = [](const std::string& root, const Tree& tree) {
        const std::string elsewhere = root + "/Elsewhere/Movra Desktop Receiver.app";
        fs::create_directories(root + "/Elsewhere");
        fs::rename(tree.receiver, elsewhere);
        fs::create_symlink(elsewhere, tree.receiver);
        return elsewhere;
    };
    const std::vector<Case> cases{
        {"receiver copied beside a correct desktop app",
         [&](const std::string& root, const Tree& tree) {
             return copyReceiver(tree, root + "/Movra Desktop Receiver.app");
         },
         false},
        {"receiver copied under another name among the helpers",
         [&](const std::string&, const Tree& tree) {
             // The folder is right but the bundle's name is not: lying among the helpers is not
             // enough.
             return copyReceiver(tree, tree.desktop + "/Contents/Helpers/Movra Desktop Receiver Copy.app");
         },
         false},
        {"receiver copied into another app's helpers",
         [&](const std::string& root, const Tree& tree) {
             return copyReceiver(tree, root + "/Other.app/Contents/Helpers/Movra Desktop Receiver.app");
         },
         false},
        {"receiver place is a link, read by the desktop app",
         [&](const std::string& root, const Tree& tree) {
             // The returned place is not needed here, as the desktop app does the reading.
             receiverElsewhere(root, tree);
             return tree.desktop;
         },
         false},
        {"receiver place is a link, read by the receiver through it",
         [&](const std::string& root, const Tree& tree) {
             receiverElsewhere(root, tree);
             return tree.receiver;
         },
         false},
        {"receiver place is a link, read by the receiver where it lies",
         [&](const std::string& root, const Tree& tree) { return receiverElsewhere(root, tree); }, false},
        {"helpers folder is a link",
         [](const std::string& root, const Tree& tree) {
             // Here the link is one level higher: the receiver's bundle is a real folder, but the
             // way to it from the desktop app passes through a link.
             const std::string helpers = tree.desktop + "/Contents/Helpers";
             fs::rename(helpers, root + "/Helpers");
             fs::create_symlink(root + "/Helpers", helpers);
             return tree.desktop;
         },
         false},
        {"receiver bundle without its information",
         [](const std::string&, const Tree& tree) {
             // The receiver's folder remains in its place, but there are no keys left in it to
             // compare.
             fs::remove(tree.receiver + "/Contents/Info.plist");
             return tree.desktop;
         },
         false},
        {"desktop app started through a link to its bundle",
         [](const std::string& root, const Tree& tree) {
             // A link from outside to a whole bundle does no harm, unlike one between the two
             // bundles, because the path is resolved before the pair is looked at.
             fs::create_symlink(tree.desktop, root + "/Link.app");
             return root + "/Link.app";
         },
         true},
        {"receiver started through a link to its bundle",
         [](const std::string& root, const Tree& tree) {
             // Resolves to the receiver's proper place inside the desktop app, from where that app
             // is found as usual. The link's own name and folder do not count.
             fs::create_symlink(tree.receiver, root + "/Receiver Link.app");
             return root + "/Receiver Link.app";
         },
         true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TestSupport::TempDir directory;
        const Tree tree = writeTree(directory.path(), developmentPair());
        // The paths in the tree were fixed before this step, so afterwards they may name a link
        // instead of the bundle.
        const std::string caller = item.arrange(directory.path(), tree);
        RecordingCheck check;
        const auto versions = readFrom(caller, check);
        if (item.shown) {
            EXPECT_EQ(versions, developmentVersions);
            // The check sees the resolved locations, never the link.
            EXPECT_EQ(check.asked, (std::vector<std::string>{tree.desktop, tree.receiver}));
        } else {
            EXPECT_EQ(versions, ReceiverProductVersions::unavailable());
            // The accepting check was never called, so the place alone caused the refusal.
            EXPECT_TRUE(check.asked.empty());
        }
    }
}

// Prepares a pair with real executables for the default check. SetUp signs each executable but
// leaves the bundles unsigned, so that a test can read the pair before and after signPair.
class ReceiverProductVersionsSigned : public ::testing::Test {
protected:
    void SetUp() override
    {
        CodeSignature::clearCache();
        key = SigningTestSupport::developmentKey();
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests can
        // rely on the key and on the complete tree.
        ASSERT_TRUE(key.has_value()) << "the build made no development key";
        Pair pair = developmentPair();
        // These names must match the files put into Contents/MacOS below.
        pair.desktop["CFBundleExecutable"] = "MovraDesktop";
        pair.receiver["CFBundleExecutable"] = "MovraDesktopReceiver";
        tree = writeTree(directory.path(), pair);
        // Has to exist before the bundle is signed, so that the signature covers it and a later
        // change to it counts.
        ReceiverTest::writeText(tree.receiver + "/Contents/Resources/receiver/service.json", "{}");
        // The same small program serves as both executables. Each is signed with the identifier
        // that its bundle states in CFBundleIdentifier.
        for (const auto& [executable, identifier] :
             {std::pair{tree.desktop + "/Contents/MacOS/MovraDesktop", "com.movra.web-desktop.dev"},
              std::pair{tree.receiver + "/Contents/MacOS/MovraDesktopReceiver", "com.movra.desktop-receiver"}}) {
            fs::create_directories(fs::path(executable).parent_path());
            // The copy is signed, so the built program is left as it was for other tests.
            SigningTestSupport::copyFile(PLATFORM_PEER_CHILD, executable);
            ASSERT_TRUE(SigningTestSupport::sign(executable, *key, identifier, MOVRA_SIGNING_TEAM));
        }
    }

    // Signs from the desktop bundle only; the test then expects the receiver inside it to pass as
    // well. Gives false when the key cannot be loaded or signing fails.
    bool signPair()
    {
        auto loaded = CodeSignature::SigningKey::load(*key);
        return loaded && CodeSignature::signBundle(tree.desktop, MOVRA_SIGNING_TEAM, &*loaded).has_value();
    }

    TestSupport::TempDir directory;
    std::optional<std::string> key;
    Tree tree;
};

TEST_F(ReceiverProductVersionsSigned, DefaultCheckAcceptsOnlyAValidlySignedPair)
{
    // Signed executables are not enough while the bundles around them are unsigned.
    EXPECT_EQ(ReceiverProductVersions::read(openBundle(tree.desktop)), ReceiverProductVersions::unavailable());

    ASSERT_TRUE(signPair());
    EXPECT_EQ(ReceiverProductVersions::read(openBundle(tree.desktop)), developmentVersions);
    EXPECT_EQ(ReceiverProductVersions::read(openBundle(tree.receiver)), developmentVersions);

    // Changes a signed resource and none of the keys, so only the signature can give the change
    // away. The same bundle was accepted just before, and that earlier result must not be reused.
    ReceiverTest::writeText(tree.receiver + "/Contents/Resources/receiver/service.json", "{\"endpoint\":\"x\"}");
    EXPECT_EQ(ReceiverProductVersions::read(openBundle(tree.receiver)), ReceiverProductVersions::unavailable());
}
