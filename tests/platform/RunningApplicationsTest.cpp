/*
 * Checks how running processes are found, described and ended, using real child processes started
 * from a private copy of a helper program inside an application folder. A child reports that it is
 * ready before a test looks at it, so its signal handling is already set up. Tests scan or read
 * the process to get a description, then open a handle from its pid and start time, and ask that
 * handle to end the process. Two tests need no child and check only how paths and argument blocks
 * are taken apart.
 */
#include "platform/RunningApplications.h"
#include "platform/ProcessStamp.h"
#include "platform/SigningTestSupport.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using RunningApplications::Application;
using RunningApplications::Handle;

namespace {

using Child = TestSupport::ReadyChild;

// Each test gets its own folder and executable, so a scan for that path cannot pick up children of
// another test running at the same time. The blanks in the names are deliberate: paths must
// survive them.
class RunningApplicationsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = folder_ / "Movra Desktop.app";
        std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
        executable_ = bundle_ + "/Contents/MacOS/Movra Desktop";
        SigningTestSupport::copyFile(PLATFORM_RUNNING_CHILD, executable_);
        ::chmod(executable_.c_str(), 0755);
    }

    // Looks the process up through a full scan rather than by pid, so the filter and the listing
    // are tested too. Empty means either that the process was not listed or that the scan failed;
    // the second also records a test failure.
    std::optional<Application> scanFor(pid_t pid) const
    {
        RunningApplications::Filter filter;
        // Captures by reference, which is fine because the filter does not outlive this call.
        filter.executable = [&](std::string_view path) { return path == executable_; };
        const auto found = RunningApplications::scan(filter);
        EXPECT_TRUE(found.has_value());
        if (!found) return std::nullopt;
        for (const auto& application : *found) {
            if (application.pid == pid) return application;
        }
        return std::nullopt;
    }

    SigningTestSupport::TempDir folder_;
    std::string bundle_;
    std::string executable_;
};

} // namespace

TEST(RunningApplications, BundleIsTheAppFolderDirectlyAboveContentsMacOS)
{
    struct Case {
        const char* executable;
        std::optional<std::string> bundle;
    };
    // The innermost bundle wins: a helper in R.app inside A.app belongs to R.app. An executable in
    // a subfolder, an empty file name, a folder called just ".app" and a suffix that merely begins
    // with ".app" all give no bundle.
    const Case cases[] = {
        {"/opt/Movra Desktop.app/Contents/MacOS/MovraDesktop", "/opt/Movra Desktop.app"},
        {"/opt/A.app/Contents/Helpers/R.app/Contents/MacOS/R", "/opt/A.app/Contents/Helpers/R.app"},
        {"/opt/A.app/Contents/MacOS/sub/R", std::nullopt},
        {"/opt/A.app/Contents/MacOS/", std::nullopt},
        {"/opt/.app/Contents/MacOS/R", std::nullopt},
        {"/opt/A.apps/Contents/MacOS/R", std::nullopt},
        {"/opt/A/Contents/MacOS/R", std::nullopt},
        {"/usr/bin/sleep", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        EXPECT_EQ(RunningApplications::bundleOf(c.executable), c.bundle);
    }
}

TEST(RunningApplications, ArgumentsAreSplitAtNulOnly)
{
    using namespace std::string_literals;
    // The s suffix keeps the NUL bytes in the string; a plain literal would end at the first one.
    // Two NULs in a row mean an empty argument, while the last NUL closes "c" and adds nothing
    // after it.
    EXPECT_EQ(RunningApplications::splitArguments("a b\0--x\0\0c\0"s),
              (std::vector<std::string>{"a b", "--x", "", "c"}));
    // A block without a final NUL still yields its last argument.
    EXPECT_EQ(RunningApplications::splitArguments("no-terminator"), (std::vector<std::string>{"no-terminator"}));
    EXPECT_TRUE(RunningApplications::splitArguments("").empty());
}

TEST_F(RunningApplicationsTest, ScanFindsTheProcessWithItsBundleStartAndRealArguments)
{
    // Blanks, an empty argument and non-ASCII text are what a join and split on spaces would
    // damage.
    const std::vector<std::string> arguments{executable_, "--state-directory", "/a path/with spaces", "", "키"};
    Child child(executable_, arguments);
    ASSERT_TRUE(child.ready());

    const auto found = scanFor(child.pid());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->executablePath, executable_);
    EXPECT_EQ(found->bundlePath, bundle_);
    EXPECT_FALSE(found->codeChanged);
    EXPECT_EQ(found->parent, ::getpid());
    EXPECT_EQ(found->uid, ::getuid());
    EXPECT_EQ(found->arguments, arguments);
    const auto stamp = ProcessStamp::read(child.pid());
    ASSERT_TRUE(stamp);
    std::uint64_t seconds = 0, microseconds = 0;
    // The stamp keeps seconds and microseconds apart, so the single tick value is split before the
    // two readings of the start time are compared.
    ProcessStamp::splitTicks(found->startTicks, seconds, microseconds);
    EXPECT_EQ(seconds, stamp->seconds);
    EXPECT_EQ(microseconds, stamp->microseconds);

    // Compares whole descriptions, so reading by pid and scanning must agree on each compared
    // field, arguments included.
    EXPECT_EQ(RunningApplications::read(child.pid()), found);
    const auto withoutArguments = RunningApplications::read(child.pid(), false);
    ASSERT_TRUE(withoutArguments);
    // Arguments that were not asked for are absent, which differs from a process that has an empty
    // list.
    EXPECT_FALSE(withoutArguments->arguments);
}

TEST_F(RunningApplicationsTest, ScanWithoutFilterListsThisProcessAndNoOtherUsers)
{
    RunningApplications::Filter filter;
    filter.arguments = false;
    const auto all = RunningApplications::scan(filter);
    ASSERT_TRUE(all);
    bool self = false;
    for (const auto& application : *all) {
        EXPECT_EQ(application.uid, ::getuid());
        EXPECT_FALSE(application.arguments);
        self = self || application.pid == ::getpid();
    }
    EXPECT_TRUE(self);
}

TEST_F(RunningApplicationsTest, ExecutableReplacedOnDiskReadsAsChangedCode)
{
    Child child(executable_, {executable_});
    ASSERT_TRUE(child.ready());
    // An update swaps in a new file under the same name.
    SigningTestSupport::copyFile(PLATFORM_RUNNING_CHILD, executable_ + ".new");
    // The rename gives the path a new file while the child keeps running from the old one. Writing
    // over the file in place would not do: Linux refuses to open a running executable for writing.
    ASSERT_EQ(::rename((executable_ + ".new").c_str(), executable_.c_str()), 0);

    const auto found = scanFor(child.pid());
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->codeChanged);
    // For a replaced file, the kernel's link in /proc ends in " (deleted)". The expected path has
    // no such ending, and the bundle is still found from it.
    EXPECT_EQ(found->executablePath, executable_);
    EXPECT_EQ(found->bundlePath, bundle_);
}

TEST_F(RunningApplicationsTest, ZombiesAndEndedProcessesAreNotListed)
{
    Child child(executable_, {executable_});
    ASSERT_TRUE(child.ready());
    // Taken while the child is alive, because the last check needs a description of a process that
    // has since gone.
    const auto running = RunningApplications::read(child.pid());
    ASSERT_TRUE(running);
    ASSERT_EQ(::kill(child.pid(), SIGKILL), 0);
    // Wait for the end without reaping: a zombie.
    siginfo_t info{};
    // WNOWAIT leaves the child waitable, so it stays a zombie until reap() below and both states
    // can be checked in turn.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child.pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(scanFor(child.pid()));
    EXPECT_FALSE(RunningApplications::read(child.pid()));
    child.reap();
    EXPECT_FALSE(RunningApplications::read(child.pid()));
    EXPECT_FALSE(Handle::open(*running));
}

TEST_F(RunningApplicationsTest, PoliteEndReachesAProcessThatHonoursIt)
{
    Child child(executable_, {executable_});
    ASSERT_TRUE(child.ready());
    const auto application = RunningApplications::read(child.pid());
    ASSERT_TRUE(application);
    const auto handle = Handle::open(*application);
    ASSERT_TRUE(handle);
    EXPECT_FALSE(handle->ended());
    ASSERT_TRUE(handle->terminate());
    // The minute is only an upper bound for a loaded machine; the child normally ends at once.
    EXPECT_TRUE(handle->waitForEnd(Handle::Clock::now() + 60s));
    EXPECT_TRUE(handle->ended());
    // The reaped status names the signal, which proves that the polite request ended the child and
    // nothing stronger did.
    EXPECT_EQ(child.reap(), SIGTERM);
}

TEST_F(RunningApplicationsTest, ForcedEndReachesAProcessThatIgnoresThePoliteOne)
{
    Child child(executable_, {executable_, "--ignore-term"});
    ASSERT_TRUE(child.ready());
    const auto application = RunningApplications::read(child.pid());
    ASSERT_TRUE(application);
    const auto handle = Handle::open(*application);
    ASSERT_TRUE(handle);
    ASSERT_TRUE(handle->terminate());
    const auto before = Handle::Clock::now();
    // The request was delivered but the child ignores it, so the wait has to run out. The next
    // check makes sure that it lasted the full 200 ms and did not give up early.
    EXPECT_FALSE(handle->waitForEnd(before + 200ms));
    EXPECT_GE(Handle::Clock::now() - before, 200ms);
    ASSERT_TRUE(handle->kill());
    EXPECT_TRUE(handle->waitForEnd(Handle::Clock::now() + 60s));
    EXPECT_EQ(child.reap(), SIGKILL);
    // Once gone, asking again is not an error: nothing is left to ask.
    EXPECT_TRUE(handle->terminate());
}

TEST_F(RunningApplicationsTest, HandleRefusesAPidThatNowNamesAnotherProcess)
{
    Child child(executable_, {executable_});
    ASSERT_TRUE(child.ready());
    const auto application = RunningApplications::read(child.pid());
    ASSERT_TRUE(application);
    // The right pid with a start time one tick off stands for a pid that has been reused. Pid and
    // start time must both match before a handle is given out.
    EXPECT_FALSE(Handle::open(application->pid, application->startTicks + 1));
    EXPECT_FALSE(Handle::open(1, 0));
    // To kill(), pid 0 means the caller's whole process group, so it must never open as a process.
    EXPECT_FALSE(Handle::open(0, 0));
}
