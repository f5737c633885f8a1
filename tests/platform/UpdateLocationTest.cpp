/*
 * Checks when the notice about an unsuitable install location appears, and how the two facts
 * behind it are read from a real file system. The first test feeds notice() a table of ready
 * answers. The second asks readOnlyVolume() and replaceable() about a temporary folder, forking a
 * child where mounts or user ids must change. The children report through exit codes: 0 for the
 * expected answer, 1 for another, 2 for a refused setup step.
 */
#include "platform/UpdateLocation.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

TEST(UpdateLocationTest, ANoticeOnlyForAPersonAtAPlaceTheUpdateCannotReplace)
{
    struct Case {
        std::optional<bool> readOnly, replaceable;
        bool interactive, notice;
    };
    const std::vector<Case> cases{
        {false, true, true, false},
        {true, true, true, true},
        {false, false, true, true},
        {true, false, false, false},       // background launch: silent
        {std::nullopt, std::nullopt, true, false}, // unknown counts as fine
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.interactive << c.notice);
        const auto shown = DesktopUpdateLocation::notice(c.readOnly, c.replaceable, c.interactive);
        EXPECT_EQ(shown.has_value(), c.notice);
        if (shown) {
            EXPECT_EQ(shown->title, "쓸 수 있는 폴더로 옮겨야 업데이트됩니다");
        }
    }
}

TEST(UpdateLocationTest, ReadsTheFileSystemAndTheFolder)
{
    TestSupport::TempDir dir;
    EXPECT_EQ(DesktopUpdateLocation::readOnlyVolume(dir.path()), false);
    // A read-only file system, mounted in a child's own mount namespace where that is allowed.
    const pid_t mounter = ::fork();
    if (mounter == 0) {
        const std::string target = dir / "ro";
        // The new namespace is made private before the tmpfs mount, since a shared mount would
        // otherwise pass the mount on to the parent's namespace.
        if (::mkdir(target.c_str(), 0700) != 0 || ::unshare(CLONE_NEWNS) != 0
            || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
            || ::mount("none", target.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0)
            ::_exit(2);
        ::_exit(DesktopUpdateLocation::readOnlyVolume(target) == true ? 0 : 1);
    }
    int mounted = 0;
    ASSERT_EQ(::waitpid(mounter, &mounted, 0), mounter);
    // Code 2 means mounting was not permitted here, so the read-only check is skipped.
    if (WEXITSTATUS(mounted) != 2) {
        EXPECT_EQ(WEXITSTATUS(mounted), 0);
    }
    EXPECT_EQ(DesktopUpdateLocation::readOnlyVolume(dir / "missing"), std::nullopt);
    EXPECT_EQ(DesktopUpdateLocation::replaceable(dir / "B.app"), true);
    EXPECT_EQ(DesktopUpdateLocation::replaceable(dir / "missing/B.app"), std::nullopt);
    // Root writes anywhere: a folder closed to its owner is judged by a child as nobody.
    ::chmod(dir.path().c_str(), 0755);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first: once the user id is given up, the process may no longer change its
        // group.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
        ::_exit(DesktopUpdateLocation::replaceable(dir / "B.app") == false ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (::geteuid() == 0) {
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
