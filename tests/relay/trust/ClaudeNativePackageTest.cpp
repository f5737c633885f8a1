/*
 * Tests how a package locates itself from the path of one of its executables, how it finds or
 * creates the private socket directory for a state root, and which sockets and runtime folders it
 * accepts. The bundle tests build a freshly signed app in a temporary folder, sometimes alter it,
 * and then ask for the package. The discovery tests share a fixture whose System value replaces
 * the base folder, home and endpoints, so a state root leads through
 * ClaudeSessionWire::discoveryDirectory to a predictable path under the temporary folder. The last
 * tests put real sockets and folders on disk that differ from a valid one in a single respect.
 * Failures are compared by kind: unsupported for a form that is not recognised, proof for
 * something on disk that does not pass its checks.
 */
#include "SignedFixtures.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/trust/ClaudeNativePackage.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace {

using SignedFixtures::TempDir;
namespace Fixtures = SignedFixtures;

// Two production endpoints and one development endpoint. The fixture hands them to the package as
// its known endpoints, and the default state root tests rely on both production ones leading to
// the same folder.
const std::string productionEndpoint = "https://web.movra.test/mcp";
const std::string connectEndpoint = "https://connect.movra.test/mcp";
const std::string developmentEndpoint = "https://dev.movra.test/mcp";

// The defaults describe a bundle that is accepted, so a test changes just the argument it is
// about. With sign false the bundle seal is left out, while receiverBundle still signs the two
// executables inside.
Fixtures::ReceiverBundleOptions bundleOptions(std::string identifier = "com.movra.desktop-receiver",
                                              std::string executableKey = "MovraDesktopReceiver", bool sign = true)
{
    Fixtures::ReceiverBundleOptions options;
    options.identifier = std::move(identifier);
    options.executableKey = std::move(executableKey);
    options.sign = sign;
    return options;
}

// Path of the second executable in the bundle, the sibling of MovraDesktopReceiver. Most bundle
// cases start from it, which means the package has to find the helper on its own.
std::string bridgeOf(const std::string& bundle) { return bundle + "/Contents/MacOS/MovraOfficialClaudeHostBridge"; }

// Pins the directory name to a fixed digest. Processes that work out the name separately must
// reach the same text, so a change in the digest or the format would stop them from meeting.
TEST(ClaudeNativePackageTest, SocketDirectoryNameDigestsTheCanonicalRoot)
{
    const std::string root = "/home/me/Library/Application Support/Movra Receiver PROD";
    EXPECT_EQ(ClaudeSessionWire::discoveryDirectory(root, 501), "/tmp/movra-cs-501-1a81648ed2efb8f0");
    EXPECT_EQ(ClaudeSessionWire::discoveryDirectory(root, 501, "/base"), "/base/movra-cs-501-1a81648ed2efb8f0");
    // One more character in the root must change the digest, otherwise two state roots would share
    // a socket directory.
    EXPECT_NE(ClaudeSessionWire::discoveryDirectory(root + "2", 501), "/tmp/movra-cs-501-1a81648ed2efb8f0");
}

// Both identifiers are accepted, and either executable leads to the same package.
TEST(ClaudeNativePackageTest, SignedReceiverBundleGivesSiblingExecutables)
{
    for (const char* identifier : {"com.movra.desktop-receiver", "com.movra.desktop-receiver.prod"}) {
        SCOPED_TRACE(identifier);
        TempDir dir;
        const auto bundle = Fixtures::receiverBundle(dir.path(), CLAUDE_FAKE_ENGINE, bundleOptions(identifier));
        const auto package = ClaudeNativePackage::at(bridgeOf(bundle));
        ASSERT_TRUE(package.has_value());
        EXPECT_EQ(package->helper, bundle + "/Contents/MacOS/MovraDesktopReceiver");
        EXPECT_EQ(package->bridge, bridgeOf(bundle));
        EXPECT_EQ(package->resources, bundle + "/Contents/Resources");
        // Starts again from the helper instead of the bridge and compares whole packages, so the
        // result must not depend on which sibling asked.
        EXPECT_EQ(ClaudeNativePackage::at(package->helper), package);
    }
}

// Each case builds its own bundle, lets the executable function alter it or choose a path, and
// expects one kind of failure. That function runs after signing, which is what makes the tampering
// cases possible.
TEST(ClaudeNativePackageTest, UnrecognisedOrUnprovenBundlesFail)
{
    struct Case {
        const char* label;
        Fixtures::ReceiverBundleOptions options;
        // Returns the path to start from, and may first change the finished bundle on disk.
        std::function<std::string(const std::string& bundle)> executable;
        ClaudeNativeFailure failure;
    };
    const auto bridge = [](const std::string& bundle) { return bridgeOf(bundle); };
    // Wrong identifiers, names and places are unsupported; a bundle of the right shape whose seal
    // is absent or no longer matches fails as proof.
    const Case cases[] = {
        {"other identifier", bundleOptions("com.movra.web-desktop.dev"), bridge, ClaudeNativeFailure::unsupported},
        {"other executable key", bundleOptions("com.movra.desktop-receiver", "MovraOfficialClaudeHostBridge"), bridge,
         ClaudeNativeFailure::unsupported},
        {"copy under another name", bundleOptions(),
         [](const std::string& bundle) {
             // The copy is also a file added after signing, yet the expected failure is
             // unsupported: the executable's name decides before the broken seal can.
             const std::string copy = bundle + "/Contents/MacOS/MovraHelper";
             Fixtures::copyFile(bundle + "/Contents/MacOS/MovraDesktopReceiver", copy, 0755);
             return copy;
         },
         ClaudeNativeFailure::unsupported},
        {"executable outside Contents/MacOS", bundleOptions(),
         [](const std::string& bundle) { return bundle + "/Contents/MovraDesktopReceiver"; },
         ClaudeNativeFailure::unsupported},
        {"unsigned bundle", bundleOptions("com.movra.desktop-receiver", "MovraDesktopReceiver", false), bridge, ClaudeNativeFailure::proof},
        {"file added after signing", bundleOptions(),
         [](const std::string& bundle) {
             // Nothing that was sealed is modified here. A file the seal does not list is enough
             // to fail.
             Fixtures::writeFile(bundle + "/Contents/Resources/added.txt", "x", 0644);
             return bridgeOf(bundle);
         },
         ClaudeNativeFailure::proof},
        {"executable changed after signing", bundleOptions(),
         [](const std::string& bundle) {
             // The changed file is the helper while the path asked about is the bridge, so the
             // check has to cover the sibling too and not just the starting executable.
             Fixtures::appendBytes(bundle + "/Contents/MacOS/MovraDesktopReceiver", 1, 'x');
             return bridgeOf(bundle);
         },
         ClaudeNativeFailure::proof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new folder for each case keeps one case's tampering away from the next.
        TempDir dir;
        const auto bundle = Fixtures::receiverBundle(dir.path(), CLAUDE_FAKE_ENGINE, c.options);
        const auto package = ClaudeNativePackage::at(c.executable(bundle));
        ASSERT_FALSE(package.has_value());
        EXPECT_EQ(package.error(), c.failure);
    }
    // The test program itself lies in no bundle.
    EXPECT_EQ(ClaudeNativePackage::current().error(), ClaudeNativeFailure::unsupported);
}

// Gives discovery a small file system of its own: a base for socket directories, a home and a
// state root, each created with mode 0700. The package is filled in by hand, without a signed
// bundle, because discovery is called on it directly.
class DiscoveryTest : public ::testing::Test {
protected:
    DiscoveryTest()
    {
        Fixtures::makeDirectories(base);
        Fixtures::makeDirectories(home);
        Fixtures::makeDirectories(root);
        package.resources = dir / "Resources";
        system.base = base;
        // Captures the fixture and reads home when called. DefaultStateRootFailures replaces this
        // function to act out a missing home.
        system.home = [this]() -> std::optional<std::string> { return home; };
        system.endpoints = {.production = {productionEndpoint, connectEndpoint}, .development = developmentEndpoint};
    }

    // Runs discovery against the fixture's System. With create false the socket directory must
    // exist already; empty arguments select the default state root.
    std::expected<std::string, ClaudeNativeError> discover(std::vector<std::string> arguments, bool create = true)
    {
        return package.discovery(arguments, create, system);
    }

    // The path discovery should return, computed with the wire function from the same user and
    // base. The root must be in canonical form, since the digest depends on its exact text.
    std::string expectedDirectory(const std::string& canonicalRoot) const
    {
        return ClaudeSessionWire::discoveryDirectory(canonicalRoot, ::getuid(), base);
    }

    // Replaces the service file that names the endpoint. writeFile creates the folders above it,
    // so this also works after the resources folder was removed.
    void service(const std::string& json) { Fixtures::writeFile(package.resources + "/receiver/service.json", json); }

    // Must stay the first member: the paths below are initialised from it in declaration order,
    // and it is destroyed after them.
    TempDir dir;
    std::string base = dir / "tmp";
    std::string home = dir / "home";
    std::string root = dir / "state";
    ClaudeNativePackage package;
    ClaudeNativePackage::System system;
};

// An explicit root gives a directory with mode 0700, and other spellings of that root lead to the
// same one.
TEST_F(DiscoveryTest, ExplicitStateRootGetsItsOwnPrivateDirectory)
{
    const auto created = discover({"--state-directory", root});
    ASSERT_TRUE(created.has_value());
    EXPECT_EQ(*created, expectedDirectory(root));
    EXPECT_TRUE(created->starts_with(base + "/movra-cs-" + std::to_string(::getuid()) + "-"));
    struct stat status {};
    // lstat does not follow a link, so the mode compared below belongs to the entry itself.
    ASSERT_EQ(::lstat(created->c_str(), &status), 0);
    // The mask 07777 also takes in the set-id and sticky bits, so an extra one of those would fail
    // the comparison.
    EXPECT_EQ(status.st_mode & 07777, 0700u);

    // The same root spelled with a redundant component, found without creating.
    EXPECT_EQ(discover({"--state-directory", dir / "./state"}, false).value_or(""), *created);
    // A trailing slash on a real folder is dropped before the digest is taken. With create false,
    // a different digest would name a directory that does not exist and the result would be empty.
    EXPECT_EQ(discover({"--state-directory", root + "/"}, false).value_or(""), *created);
    const std::string other = dir / "other";
    Fixtures::makeDirectories(other);
    // A failed discovery falls back to *created, which makes the inequality fail as well. An error
    // therefore cannot pass for a different directory.
    EXPECT_NE(discover({"--state-directory", other}).value_or(*created), *created);
}

// Malformed arguments are unsupported, while a well-formed absolute path whose folder fails a
// check is a proof failure.
TEST_F(DiscoveryTest, ArgumentsAndStateRootsThatFail)
{
    const std::string link = dir / "state-link";
    ASSERT_EQ(::symlink(root.c_str(), link.c_str()), 0);
    const std::string open = dir / "open";
    // Mode 0750 gives the group read and search rights without write, and that is already too open
    // for a state root.
    Fixtures::makeDirectories(open, 0750);
    const std::string file = dir / "file";
    Fixtures::writeFile(file, "x");
    struct Case {
        const char* label;
        std::vector<std::string> arguments;
        bool create;
        ClaudeNativeFailure failure;
    };
    // A path ending in a slash makes lstat follow the link, so the spellings with slashes or a dot
    // could hide it from a check on the raw text. The cases share one fixture: the last one needs
    // the socket directory for root to be still absent, so no earlier case may have left it
    // behind.
    const Case cases[] = {
        {"symbolic link given with a trailing slash", {"--state-directory", link + "/"}, true, ClaudeNativeFailure::proof},
        {"symbolic link given with trailing slashes", {"--state-directory", link + "//"}, true, ClaudeNativeFailure::proof},
        {"symbolic link given as its own folder", {"--state-directory", link + "/."}, true, ClaudeNativeFailure::proof},
        {"parent reached through a symbolic link", {"--state-directory", link + "/.."}, true, ClaudeNativeFailure::proof},
        {"relative path", {"--state-directory", "state"}, true, ClaudeNativeFailure::unsupported},
        {"root alone", {"--state-directory", "/"}, true, ClaudeNativeFailure::unsupported},
        {"three arguments", {"--state-directory", root, "--verbose"}, true, ClaudeNativeFailure::unsupported},
        {"option and path joined", {"--state-directory=" + root}, true, ClaudeNativeFailure::unsupported},
        {"other option", {"--state-dir", root}, true, ClaudeNativeFailure::unsupported},
        {"symbolic link to a valid folder", {"--state-directory", link}, true, ClaudeNativeFailure::proof},
        {"open to the group", {"--state-directory", open}, true, ClaudeNativeFailure::proof},
        {"missing", {"--state-directory", dir / "missing"}, true, ClaudeNativeFailure::proof},
        {"a file", {"--state-directory", file}, true, ClaudeNativeFailure::proof},
        {"no socket directory yet and none created", {"--state-directory", root}, false, ClaudeNativeFailure::proof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = discover(c.arguments, c.create);
        ASSERT_FALSE(result.has_value());
        EXPECT_TRUE(result.error() == c.failure);
    }
}

// A socket directory with wrong permissions is refused and left as it was found, even when
// discovery is allowed to create one.
TEST_F(DiscoveryTest, ExistingSocketDirectoryIsCheckedNotRepaired)
{
    const std::string sockets = expectedDirectory(root);
    // Created ahead of discovery at the exact path it will compute. Mode 0701 adds just the search
    // bit for others.
    Fixtures::makeDirectories(sockets, 0701);
    EXPECT_TRUE(discover({"--state-directory", root}).error() == ClaudeNativeFailure::proof);
    struct stat status {};
    ASSERT_EQ(::lstat(sockets.c_str(), &status), 0);
    // The refused call must not have tightened the mode. Once the test itself sets 0700, the same
    // directory is accepted with and without create.
    EXPECT_EQ(status.st_mode & 07777, 0701u);
    ::chmod(sockets.c_str(), 0700);
    EXPECT_EQ(discover({"--state-directory", root}).value_or(""), sockets);
    EXPECT_EQ(discover({"--state-directory", root}, false).value_or(""), sockets);
}

// Without arguments the state root is a folder under the home's Library/Application Support,
// chosen by the endpoint in the service file.
TEST_F(DiscoveryTest, DefaultStateRootFollowsTheServiceEndpoint)
{
    const std::string support = home + "/Library/Application Support/";
    Fixtures::makeDirectories(support + "Movra Receiver PROD");
    Fixtures::makeDirectories(support + "Movra Desktop Receiver");
    for (const auto& [endpoint, folder] : std::vector<std::pair<std::string, std::string>>{
             {productionEndpoint, "Movra Receiver PROD"},
             {connectEndpoint, "Movra Receiver PROD"},
             {developmentEndpoint, "Movra Desktop Receiver"}}) {
        SCOPED_TRACE(endpoint);
        // The environment value is meaningless on purpose: the endpoint alone has to select the
        // folder.
        service(nlohmann::json{{"endpoint", endpoint}, {"environment", "x"}}.dump());
        EXPECT_EQ(discover({}).value_or(""), expectedDirectory(support + folder));
    }
}

// Covers the default root when the service file, the home or the folder is unusable. A readable
// object with no usable endpoint is unsupported, content of the wrong shape or size is a protocol
// failure, and a missing file or a syntax error surfaces as a platform error.
TEST_F(DiscoveryTest, DefaultStateRootFailures)
{
    struct Case {
        const char* label;
        std::optional<std::string> json; // absent: no service file
        bool withHome;
        std::optional<ClaudeNativeFailure> failure; // absent: a platform error
    };
    // The oversized text is valid JSON of 13 + 262144 + 2 = 262159 bytes with an unknown endpoint.
    // Had it been parsed it would be unsupported, so protocolFailure shows that the size limit
    // acts first.
    const Case cases[] = {
        {"unknown endpoint", R"({"endpoint":"https://elsewhere.test/mcp"})", true, ClaudeNativeFailure::unsupported},
        {"endpoint not text", R"({"endpoint":1})", true, ClaudeNativeFailure::unsupported},
        {"no endpoint", R"({"environment":"prod"})", true, ClaudeNativeFailure::unsupported},
        {"empty endpoint", R"({"endpoint":""})", true, ClaudeNativeFailure::unsupported},
        {"no home", R"({"endpoint":"https://web.movra.test/mcp"})", false, ClaudeNativeFailure::unsupported},
        {"root folder missing", R"({"endpoint":"https://web.movra.test/mcp"})", true, ClaudeNativeFailure::proof},
        {"empty file", "", true, ClaudeNativeFailure::protocolFailure},
        {"a list", "[1]", true, ClaudeNativeFailure::protocolFailure},
        {"over 262144 bytes", R"({"endpoint":")" + std::string(262144, 'x') + R"("})", true,
         ClaudeNativeFailure::protocolFailure},
        {"syntax error", "{endpoint", true, std::nullopt},
        {"no service file", std::nullopt, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Clears the previous case's service file, without which the case that has none would read
        // a stale one.
        std::filesystem::remove_all(package.resources);
        if (c.json) service(*c.json);
        // Refers to the case by reference, which is fine because the array outlives the loop and
        // the function is replaced on each round.
        system.home = [&]() -> std::optional<std::string> { return c.withHome ? std::optional(home) : std::nullopt; };
        const auto result = discover({});
        ASSERT_FALSE(result.has_value());
        if (c.failure) {
            EXPECT_TRUE(result.error() == *c.failure);
        } else {
            EXPECT_TRUE(result.error().isPlatform());
        }
    }
}

// Binds a socket at `path` and leaves it with `mode`. The bind names it from
// inside its folder, since a deep path outgrows the socket address.
void bindSocket(const std::string& path, mode_t mode)
{
    // The path must contain a slash: the part before it becomes the working folder and the part
    // after it the bound name.
    const auto slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above, so the copied name stays terminated as long as it is shorter
    // than sun_path. The names used here have at most 37 bytes: 32 digits and ".sock".
    std::memcpy(address.sun_path, name.data(), name.size());
    // The working folder belongs to the whole process, so it is put back right after the bind and
    // before anything can return early.
    const auto here = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    const int bound = ::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address);
    std::filesystem::current_path(here);
    ::close(sock);
    // Closing the descriptor leaves the socket's entry on disk, which is all the candidate check
    // needs. A failed assertion here returns from this helper only; the calling test goes on.
    ASSERT_EQ(bound, 0) << path;
    ::chmod(path.c_str(), mode);
}

// Starts from one socket that qualifies and then makes variants that each break one rule on type,
// mode, name or place.
TEST(ClaudeNativePackageCandidateTest, OnlyPrivateSocketsInRelayDirectoriesQualify)
{
    TempDir dir;
    const std::string base = dir / "tmp";
    Fixtures::makeDirectories(base, 0755);
    const std::string uid = std::to_string(::getuid());
    // The accepted shape is the user's number followed by 16 lowercase hexadecimal digits,
    // directly under the base.
    const std::string sockets = base + "/movra-cs-" + uid + "-0123456789abcdef";
    Fixtures::makeDirectories(sockets);
    const std::string name = std::string(32, 'a') + ".sock";
    const std::string good = sockets + "/" + name;
    bindSocket(good, 0600);
    // The control case: without it, the refusals below could all come from a mistake in the setup.
    EXPECT_TRUE(ClaudeNativePackage::candidate(good, base).has_value());

    const std::string baseLink = dir / "tmp-link";
    ASSERT_EQ(::symlink(base.c_str(), baseLink.c_str()), 0);
    // The folder really belongs to the current user and only its name carries another number, so
    // the name has to be checked against the user.
    const std::string otherUser = base + "/movra-cs-" + std::to_string(::getuid() + 1) + "-0123456789abcdef";
    Fixtures::makeDirectories(otherUser);
    bindSocket(otherUser + "/" + name, 0600);
    const std::string upperDigest = base + "/movra-cs-" + uid + "-0123456789ABCDEF";
    Fixtures::makeDirectories(upperDigest);
    bindSocket(upperDigest + "/" + name, 0600);
    const std::string openDirectory = base + "/movra-cs-" + uid + "-fedcba9876543210";
    Fixtures::makeDirectories(openDirectory, 0701);
    bindSocket(openDirectory + "/" + name, 0600);
    // The last two components are well formed, but the directory lies inside another socket
    // directory instead of directly in the base.
    const std::string nested = sockets + "/movra-cs-" + uid + "-0123456789abcdef";
    Fixtures::makeDirectories(nested);
    bindSocket(nested + "/" + name, 0600);
    const std::string groupSocket = sockets + "/" + std::string(32, 'b') + ".sock";
    bindSocket(groupSocket, 0660);
    const std::string regular = sockets + "/" + std::string(32, 'c') + ".sock";
    // Mode 0600 and a valid name leave the file type as the sole reason for refusal.
    Fixtures::writeFile(regular, "", 0600);
    const std::string upperName = sockets + "/" + std::string(32, 'D') + ".sock";
    bindSocket(upperName, 0600);
    const std::string shortName = sockets + "/" + std::string(31, 'e') + ".sock";
    bindSocket(shortName, 0600);

    struct Case {
        const char* label;
        std::string path;
    };
    const Case cases[] = {
        {"through a linked base", baseLink + "/movra-cs-" + uid + "-0123456789abcdef/" + name},
        {"redundant component", sockets + "/./" + name},
        {"another user's directory", otherUser + "/" + name},
        {"uppercase digest", upperDigest + "/" + name},
        {"directory open to others", openDirectory + "/" + name},
        {"one level too deep", nested + "/" + name},
        {"socket open to the group", groupSocket},
        {"regular file", regular},
        {"uppercase name", upperName},
        {"31 digits", shortName},
        {"missing", sockets + "/" + std::string(32, 'f') + ".sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // These are all proof failures, including the ones where just the spelling is wrong;
        // candidate does not report unsupported for a bad name.
        EXPECT_EQ(ClaudeNativePackage::candidate(c.path, base).error(), ClaudeNativeFailure::proof);
    }
    // The very socket accepted above is refused under another base, so a valid looking directory
    // does not count wherever it lies.
    EXPECT_EQ(ClaudeNativePackage::candidate(good, "/tmp").error(), ClaudeNativeFailure::proof)
        << "outside the given base";
}

// A runtime folder is used as the base only if it passes every check; otherwise discoveryBase
// quietly falls back to /tmp instead of reporting an error.
TEST(ClaudeNativePackageBaseTest, RuntimeFolderOnlyWhenItIsTheUsersOwn)
{
    TempDir dir;
    const std::string privateFolder = dir / "runtime";
    Fixtures::makeDirectories(privateFolder, 0700);
    const std::string openFolder = dir / "open";
    Fixtures::makeDirectories(openFolder, 0755);
    const std::string groupFolder = dir / "group";
    Fixtures::makeDirectories(groupFolder, 0750);
    const std::string link = dir / "link";
    ASSERT_EQ(::symlink(privateFolder.c_str(), link.c_str()), 0);
    const std::string file = dir / "file";
    // Mode 0700 matches a private folder, so the file type alone rules it out.
    Fixtures::writeFile(file, "", 0700);

    // "<base>/movra-cs-<uid>-<16 digits>/<32 digits>.sock" must fit 103 bytes.
    const std::size_t longestBase = 103 - (std::string("/movra-cs-").size() + std::to_string(::getuid()).size() + 1
                                           + 16 + 1 + 32 + 5);
    // For user 1000 the fixed part takes 10 + 4 + 1 + 16 + 1 + 32 + 5 = 69 bytes, leaving 34 for
    // the base. The temporary path must be short enough for a slash and at least one more letter;
    // a longer one stops the test here, before the subtraction below could wrap.
    ASSERT_GT(longestBase, dir.path().size() + 1);
    const std::string fits = dir.path() + "/" + std::string(longestBase - dir.path().size() - 1, 'f');
    // One byte above the limit, and otherwise a private folder just like the one that fits.
    const std::string tooLong = fits + "g";
    Fixtures::makeDirectories(fits, 0700);
    Fixtures::makeDirectories(tooLong, 0700);

    struct Case {
        const char* label;
        std::optional<std::string> runtime;
        std::string base;
    };
    // A link is refused even when its target is private, and a trailing slash is refused even on a
    // folder that would otherwise do.
    const Case cases[] = {
        {"private folder", privateFolder, privateFolder},
        {"longest that fits", fits, fits},
        {"unset", std::nullopt, "/tmp"},
        {"empty", "", "/tmp"},
        {"relative", "runtime", "/tmp"},
        {"trailing slash", privateFolder + "/", "/tmp"},
        {"open to others", openFolder, "/tmp"},
        {"open to the group", groupFolder, "/tmp"},
        {"symbolic link to a private folder", link, "/tmp"},
        {"the same link with a trailing slash", link + "/", "/tmp"},
        {"a file", file, "/tmp"},
        {"missing", dir / "missing", "/tmp"},
        {"one byte too long for the socket paths", tooLong, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(ClaudeNativePackage::discoveryBase(c.runtime), c.base);
    }

    const std::string foreign = dir / "foreign";
    Fixtures::makeDirectories(foreign, 0700);
    // Giving a folder away normally needs privileges, so this check runs only where chown
    // succeeds. The group argument of -1 leaves the group unchanged.
    if (::chown(foreign.c_str(), ::getuid() + 1, static_cast<gid_t>(-1)) == 0) {
        EXPECT_EQ(ClaudeNativePackage::discoveryBase(foreign), "/tmp") << "another user's folder";
    }

    // The discovery of a relay under the chosen base still fits its socket paths.
    const std::string sockets = ClaudeSessionWire::discoveryDirectory("/state", ::getuid(), fits);
    // Exactly at the limit: for user 1000 the directory has 34 + 31 = 65 bytes, and the slash, 32
    // digits and ".sock" bring it to 103.
    EXPECT_TRUE(ClaudeNativeIO::socketPath(sockets + "/" + std::string(32, 'a') + ".sock").has_value());
}

} // namespace
