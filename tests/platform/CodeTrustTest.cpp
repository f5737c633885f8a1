/*
 * Checks how the process at the other end of a local socket is proven to run an expected, signed
 * executable. The fixture signs a fresh copy of a helper program, and startPeer runs a chosen file
 * and accepts its connection. The tests then change one thing, such as the path, the build, the
 * signature, the user or the lifetime, and expect the proof to fail. Tests that end the child
 * themselves set it to -1, so that teardown does not signal a pid that has already been reaped.
 */
#include "platform/CodeTrust.h"
#include "platform/SigningTestSupport.h"
#include "support/SkipStatus.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>

using namespace SigningTestSupport;

namespace {

class CodeTrustTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An answer cached by an earlier test must not stand in for a check in this one.
        CodeSignature::clearCache();
        const auto key = developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build made no development key";
        keyPath = *key;
        helper = directory / "MovraOfficialClaudeHostBridge";
        copyFile(PLATFORM_PEER_CHILD, helper);
        // A fatal failure in SetUp keeps the test body from running, so the tests can rely on a
        // signed helper.
        ASSERT_TRUE(sign(helper, keyPath, "com.movra.desktop-receiver.claude-host-bridge", MOVRA_SIGNING_TEAM));
    }

    // Runs after a failed assertion too, so a child that is waiting does not outlive its test.
    void TearDown() override
    {
        if (connection >= 0) ::close(connection);
        killAndReap(child);
    }

    // Starts `executable` as a child connected to the listener; the accepted socket is `connection`.
    void startPeer(const std::string& executable)
    {
        child = spawn(executable, listener.name);
        ASSERT_GT(child, 0);
        connection = listener.accept();
        ASSERT_GE(connection, 0);
        char byte = 0;
        ASSERT_EQ(::read(connection, &byte, 1), 1); // the child is running its own code now
    }

    TempDir directory;
    Listener listener;
    std::string keyPath;
    std::string helper;
    pid_t child = -1;
    int connection = -1;
};

} // namespace

TEST_F(CodeTrustTest, ExecutableIsTheProcessImagePath)
{
    char own[4096] = {};
    // readlink adds no terminator. The buffer starts zeroed and its last byte is held back, so the
    // text is always terminated.
    ASSERT_GT(::readlink("/proc/self/exe", own, sizeof own - 1), 0);
    EXPECT_EQ(CodeTrust::executable(::getpid()), std::string(own));
    startPeer(helper);
    EXPECT_EQ(CodeTrust::executable(child), helper);
    killAndReap(child);
    // Once the process is reaped there is no image left to name, so the result is an error and not
    // the path seen before.
    EXPECT_FALSE(CodeTrust::executable(child));
    child = -1;
}

TEST_F(CodeTrustTest, PeerRunningTheSignedExpectedExecutableIsProven)
{
    startPeer(helper);
    const auto stamp = CodeTrust::peer(connection, helper);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->pid, child);
    EXPECT_EQ(stamp->parent, ::getpid());
    EXPECT_EQ(stamp->uid, ::getuid());
    const auto running = CodeTrust::runningCode(child);
    const auto file = CodeTrust::staticCode(helper);
    ASSERT_TRUE(running && file);
    // Ties the code in memory to the file on disk: both are examined separately and must give the
    // same hash.
    EXPECT_EQ(CodeTrust::codeHash(*running), CodeTrust::codeHash(*file));
    EXPECT_EQ(running->signing.identifier, "com.movra.desktop-receiver.claude-host-bridge");
}

TEST_F(CodeTrustTest, TokenNamesThePeerAndStaysStable)
{
    startPeer(helper);
    const auto first = CodeTrust::token(connection);
    const auto second = CodeTrust::token(connection);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->pid, child);
    EXPECT_EQ(first->uid, ::getuid());
    // Two tokens from one connection must be equal, so that a caller can compare them over time.
    EXPECT_EQ(*first, *second);
    killAndReap(child);
    child = -1;
    // The accepted socket is still open here; the end of the process alone withdraws the token.
    EXPECT_FALSE(CodeTrust::token(connection));
}

TEST_F(CodeTrustTest, SameBuildAtAnotherPathIsRefused)
{
    const std::string copy = directory / "copy";
    copyFile(helper, copy);
    // The copy passes as signed code in its own right, so the refusal below is due to its path.
    ASSERT_TRUE(CodeTrust::staticCode(copy));
    startPeer(copy);
    EXPECT_FALSE(CodeTrust::peer(connection, helper));
}

TEST_F(CodeTrustTest, DifferentBuildAtTheExpectedPathIsRefused)
{
    startPeer(helper);
    // Another validly signed build put at the path while the peer runs the old one.
    const std::string other = directory / "other";
    copyFile(PLATFORM_PEER_CHILD, other);
    ASSERT_TRUE(sign(other, keyPath, "com.movra.other-build", MOVRA_SIGNING_TEAM));
    // The rename puts a new file at the path and leaves the running process on the old one, which
    // now has no name. Linux marks that in the exe link.
    ASSERT_EQ(::rename(other.c_str(), helper.c_str()), 0);
    EXPECT_EQ(CodeTrust::executable(child).error(), Platform::Failure::proof); // " (deleted)"
    EXPECT_FALSE(CodeTrust::peer(connection, helper));
}

TEST_F(CodeTrustTest, ModifiedOrUnsignedCodeIsRefused)
{
    const std::string unsignedCopy = directory / "unsigned";
    copyFile(PLATFORM_PEER_CHILD, unsignedCopy);
    startPeer(unsignedCopy);
    // The expected path is the very file being run, so the missing signature is what remains to
    // refuse it.
    EXPECT_FALSE(CodeTrust::peer(connection, unsignedCopy));
    EXPECT_FALSE(CodeTrust::runningCode(child));
}

TEST_F(CodeTrustTest, AdHocPeerFailsARequirement)
{
    const std::string adhoc = directory / "adhoc";
    copyFile(PLATFORM_PEER_CHILD, adhoc);
    ASSERT_TRUE(sign(adhoc, "", "com.anthropic.claude-code", ""));
    startPeer(adhoc);
    const auto requirement = CodeRequirement::parse(
        "anchor apple generic and certificate leaf[subject.OU] = \"Q6L2SF6YDW\" and identifier \"com.anthropic.claude-code\"");
    ASSERT_TRUE(requirement);
    // Without a requirement the running code is accepted, which shows that the next two refusals
    // come from the requirement. It is applied to the running process and to the file alike.
    EXPECT_TRUE(CodeTrust::runningCode(child));
    EXPECT_FALSE(CodeTrust::runningCode(child, &*requirement));
    EXPECT_FALSE(CodeTrust::staticCode(adhoc, &*requirement));
}

TEST_F(CodeTrustTest, PeerThatExitsDuringTheCheckIsRefused)
{
    startPeer(helper);
    // The callback runs inside the check and ends the peer there. The peer was fine when the call
    // began, so peer must look at the process again before it reports success.
    const auto result = CodeTrust::peer(connection, helper, [&] {
        killAndReap(child);
        child = -1;
    });
    EXPECT_FALSE(result);
}

TEST_F(CodeTrustTest, PeerThatExitsBeforeTheCheckIsRefused)
{
    startPeer(helper);
    killAndReap(child);
    child = -1;
    EXPECT_FALSE(CodeTrust::peer(connection, helper));
}

TEST_F(CodeTrustTest, PeerOfAnotherUserIsRefusedBeforeAnySignatureWork)
{
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "needs root to start a process of another user";
    child = forkRunning([&] {
        // The switch comes before the connect because the kernel records a socket peer's user when
        // the connection is made.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
        // Connect as the other user; the code it runs does not matter, its user does.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The name starts at the second byte and the first stays zero, which marks an abstract
        // address on Linux, with no file behind it.
        std::memcpy(address.sun_path + 1, listener.name.data(), listener.name.size());
        // The length of an abstract address is part of its name, so it counts the leading zero
        // byte and the name and nothing more. A name of 10 bytes gives the offset of sun_path plus
        // 11.
        const auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + listener.name.size());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), size) != 0) return 2;
        char byte = 'x';
        if (::write(fd, &byte, 1) != 1) return 3;
        ::pause();
        return 0;
    });
    connection = listener.accept();
    ASSERT_GE(connection, 0);
    char byte = 0;
    ASSERT_EQ(::read(connection, &byte, 1), 1);
    const auto token = CodeTrust::token(connection);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->uid, 65534U);
    // Even with the test binary itself as the expected path, the foreign user decides.
    char own[4096] = {};
    // The child was forked and never ran another program, so its image is this same binary and the
    // path would match.
    ASSERT_GT(::readlink("/proc/self/exe", own, sizeof own - 1), 0);
    EXPECT_FALSE(CodeTrust::peer(connection, own));
}

TEST_F(CodeTrustTest, ExecutableReplacedOnDiskNeverMatches)
{
    const std::string doomed = directory / "doomed";
    copyFile(helper, doomed);
    startPeer(doomed);
    // Shows that the peer is accepted first, so the later refusals follow from the unlink and not
    // from the setup.
    ASSERT_TRUE(CodeTrust::peer(connection, doomed));
    ASSERT_EQ(::unlink(doomed.c_str()), 0);
    // The same bytes back at the same path: the running image is still the deleted file.
    copyFile(helper, doomed);
    EXPECT_FALSE(CodeTrust::executable(child));
    EXPECT_FALSE(CodeTrust::peer(connection, doomed));
}
