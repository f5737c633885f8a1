/*
 * Tests which running process trusted() takes for the desktop app. The fixture signs two copies of
 * one small program, the desktop app and the receiver's own executable; a test starts the desktop
 * copy, waits until ReadyChild reports ready and asks about its pid. Acceptance is checked first
 * with the plain path and then through a link. The refusal tests depart from that accepted call,
 * by one argument or by changing the file or process behind it, and compare the exact error, so
 * Error::trust and Error::proof stay apart.
 */
#include "handshakes/ReceiverUpdateTermination.h"

#include "platform/SigningTestSupport.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

using namespace ReceiverUpdateTermination;
using TestSupport::ReadyChild;

namespace {

constexpr const char* desktopIdentifier = "com.movra.web-desktop.dev";

// A desktop app and the receiver app as signed copies of a small program;
// the desktop one runs.
class ReceiverUpdateTerminationTrust : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test anchor signs for any team and is readable by the test user.
        auto key = SigningTestSupport::testAnchorKey();
        if (!key) key = SigningTestSupport::developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build's signing keys are missing or not readable by this user";
        key_ = *key;
        desktop_ = folder_ / "MovraDesktop";
        receiver_ = folder_ / "MovraDesktopReceiver";
        // Both files hold the same bytes and get the same key and team. They differ in identifier
        // and path, which is what the tests can then vary one by one.
        for (const auto& [path, identifier] :
             {std::pair{desktop_, desktopIdentifier}, std::pair{receiver_, "com.movra.desktop-receiver.dev"}}) {
            SigningTestSupport::copyFile(HANDSHAKES_SIGNED_CHILD, path);
            ::chmod(path.c_str(), 0755);
            ASSERT_TRUE(SigningTestSupport::sign(path, key_, identifier, MOVRA_SIGNING_TEAM));
        }
    }

    // Makes one more signed copy in folder_ and returns its path. A failed signing is a non-fatal
    // EXPECT, because a fatal assertion cannot be used in a function that returns a value.
    std::string copy(const std::string& name, const std::string& identifier, const std::string& key,
                     const std::string& team) const
    {
        const std::string path = folder_ / name;
        SigningTestSupport::copyFile(HANDSHAKES_SIGNED_CHILD, path);
        ::chmod(path.c_str(), 0755);
        EXPECT_TRUE(SigningTestSupport::sign(path, key, identifier, team));
        return path;
    }

    SigningTestSupport::TempDir folder_;
    std::string key_;
    std::string desktop_;
    std::string receiver_;
};

} // namespace

TEST_F(ReceiverUpdateTerminationTrust, TheDesktopAppRunningItsSignedExecutableIsTrusted)
{
    ReadyChild desktop(desktop_, {desktop_});
    ASSERT_TRUE(desktop.ready());
    EXPECT_TRUE(trusted(desktop.pid(), desktop_, desktopIdentifier, receiver_));
    // Paths are compared with their links resolved.
    const std::string alias = folder_ / "alias";
    ASSERT_EQ(::symlink(desktop_.c_str(), alias.c_str()), 0);
    EXPECT_TRUE(trusted(desktop.pid(), alias, desktopIdentifier, receiver_));
}

TEST_F(ReceiverUpdateTerminationTrust, AnythingElseIsRefused)
{
    ReadyChild desktop(desktop_, {desktop_});
    ASSERT_TRUE(desktop.ready());
    // Same bytes, identifier, key and team as the running file: being another file is the one
    // thing left to refuse it for.
    const std::string twin = copy("Twin", desktopIdentifier, key_, MOVRA_SIGNING_TEAM);
    const std::string adhoc = copy("AdHoc", "com.movra.desktop-receiver.dev", "", "");
    const std::string untrusted = copy("Untrusted", "com.movra.desktop-receiver.dev",
                                       SigningTestSupport::untrustedKey(folder_), MOVRA_SIGNING_TEAM);
    struct Case {
        const char* name;
        std::string expected;
        std::string identifier;
        std::string own;
        Error error;
    };
    // Each row changes one argument of the accepted call (desktop_, desktopIdentifier, receiver_),
    // so the error belongs to that argument.
    const Case cases[] = {
        {"another identifier", desktop_, "com.movra.web-desktop.prod", receiver_, Error::trust},
        {"a copy the process does not run", twin, desktopIdentifier, receiver_, Error::trust},
        {"own executable without a team", desktop_, desktopIdentifier, adhoc, Error::trust},
        {"own executable of no trusted key", desktop_, desktopIdentifier, untrusted, Error::proof},
        {"no such expected file", folder_ / "absent", desktopIdentifier, receiver_, Error::proof},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trusted(desktop.pid(), c.expected, c.identifier, c.own), std::unexpected(c.error));
    }
    // Signing for a team other than the build's takes the test anchor, so this case runs only
    // where its key can be read.
    if (const auto anchor = SigningTestSupport::testAnchorKey()) {
        const std::string vendor = copy("Vendor", "com.movra.desktop-receiver.dev", *anchor, "Q6L2SF6YDW");
        EXPECT_EQ(trusted(desktop.pid(), desktop_, desktopIdentifier, vendor), std::unexpected(Error::trust))
            << "signed by another team";
    }
}

TEST_F(ReceiverUpdateTerminationTrust, AnEndedProcessOrOneWhoseCodeChangedIsRefused)
{
    ReadyChild desktop(desktop_, {desktop_});
    ASSERT_TRUE(desktop.ready());
    // An update replaced the file under the running process.
    const std::string fresh = copy("Fresh", desktopIdentifier, key_, MOVRA_SIGNING_TEAM);
    // The rename puts another inode at the path, while the process goes on running the old one.
    // The new file is validly signed as the desktop app, so the refusal comes from path and
    // process no longer meeting in one file.
    ASSERT_EQ(::rename(fresh.c_str(), desktop_.c_str()), 0);
    EXPECT_EQ(trusted(desktop.pid(), desktop_, desktopIdentifier, receiver_), std::unexpected(Error::proof));

    // Saved before the child is killed and reaped, since the number is asked about once more
    // afterwards.
    const pid_t pid = desktop.pid();
    ::kill(pid, SIGKILL);
    desktop.reap();
    EXPECT_EQ(trusted(pid, desktop_, desktopIdentifier, receiver_), std::unexpected(Error::proof));
    // Process 1 is alive but does not run desktop_.
    EXPECT_EQ(trusted(1, desktop_, desktopIdentifier, receiver_), std::unexpected(Error::proof));
}
