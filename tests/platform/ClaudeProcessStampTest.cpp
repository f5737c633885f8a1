/*
 * Checks how a process is pinned down by more than its pid: by start time, parent and user as read
 * from /proc. The first tests feed fixed text to the parsers, the next one reads prepared files
 * through a folder descriptor, and the rest fork real processes and compare stamps taken before
 * and after a change. A stamp counts as live while a new look at the pid still matches it, so
 * exit, pid reuse and a change of parent each end it. Tests that fork wait on pipes, waitid or the
 * clock before they read, because a stamp taken too early would describe another state.
 */
#include "platform/ClaudeProcessStamp.h"
#include "platform/SigningTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <future>
#include <string>
#include <thread>

using namespace SigningTestSupport;

TEST(ClaudeProcessStamp, StatFieldsAreTakenAfterTheLastParenthesis)
{
    // For rows with valid set to false the remaining numbers are placeholders, since the loop
    // moves on before comparing them.
    struct Case {
        const char* text;
        bool valid;
        int pid;
        char state;
        int parent;
        unsigned long long start;
    };
    // Continues a stat line after the parent field. Thirteen zeros fill fields 5 to 17, then 20,
    // 0, 1 and 0 fill 18 to 21, which puts 4242 in field 22, the start time.
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n";
    // The command name is "a) S 1 (b)", which holds a false state and parent. Splitting at the
    // first parenthesis would give state S and parent 1; splitting at the last one gives R and 9.
    const std::string tricky = "77 (a) S 1 (b)) R 9" + tail;
    // The refused rows lack a closing parenthesis, stop before the start time, begin with a pid
    // that is not a number, or carry a negative start. The plain accepted row ends right at the
    // start time, so later fields are not required.
    const Case cases[] = {
        {"", false, 0, 0, 0, 0},
        {"12 (sh S 1", false, 0, 0, 0, 0},
        {"12 (sh) S", false, 0, 0, 0, 0},
        {"x2 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 55\n", false, 0, 0, 0, 0},
        {"12 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 55\n", true, 12, 'S', 1, 55},
        {"12 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 -55\n", false, 0, 0, 0, 0},
        {tricky.c_str(), true, 77, 'R', 9, 4242},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        const auto fields = ClaudeProcessStamp::parseStat(item.text);
        ASSERT_EQ(fields.has_value(), item.valid);
        if (!item.valid) continue;
        EXPECT_EQ(fields->pid, item.pid);
        EXPECT_EQ(fields->state, item.state);
        EXPECT_EQ(fields->parent, item.parent);
        EXPECT_EQ(fields->startTicks, item.start);
    }
}

TEST(ClaudeProcessStamp, EffectiveUidIsTheSecondUidColumn)
{
    // The columns are real, effective, saved and filesystem uid. Real 1000 with effective 0 must
    // give 0, and the next line swaps the roles.
    EXPECT_EQ(ClaudeProcessStamp::parseEffectiveUid("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t1\t1\t1\t1\n"), 0U);
    EXPECT_EQ(ClaudeProcessStamp::parseEffectiveUid("Uid:\t0\t1000\t1000\t1000\n"), 1000U);
    // The effective column is present here, but a line with fewer than four columns is refused as
    // a whole.
    EXPECT_FALSE(ClaudeProcessStamp::parseEffectiveUid("Uid:\t0\t1000\n"));
    EXPECT_FALSE(ClaudeProcessStamp::parseEffectiveUid("Gid:\t0\t0\t0\t0\n"));
}

TEST(ClaudeProcessStamp, ThreadGroupIsTheTgidLine)
{
    // Ngid and Pid lie close by with other values. For a thread that is not the leader, Tgid and
    // Pid differ, as 4242 and 4243 do here.
    EXPECT_EQ(ClaudeProcessStamp::parseThreadGroup("Name:\tx\nUmask:\t0022\nState:\tS\nTgid:\t4242\nNgid:\t0\nPid:\t4243\n"), 4242);
    EXPECT_FALSE(ClaudeProcessStamp::parseThreadGroup("Name:\tx\nPid:\t4243\n"));
    EXPECT_FALSE(ClaudeProcessStamp::parseThreadGroup("Tgid:\t\n"));
    // Digits followed by other text are refused and not read as 42.
    EXPECT_FALSE(ClaudeProcessStamp::parseThreadGroup("Tgid:\t42x\n"));
}

// The files are read with one bounded read each: a status text longer than
// that read still gives the fields near its top, and a line the read cut is
// never taken for a whole one.
TEST(ClaudeProcessStamp, LongStatusTextsGiveOnlyWholeLines)
{
    const std::string user = std::to_string(::getuid());
    // All four columns hold the user running the test, so the stamp's uid can be compared with
    // getuid below.
    const std::string uidLine = "Uid:\t" + user + "\t" + user + "\t" + user + "\t" + user + "\n";
    const std::string head = "Name:\tx\nState:\tS (sleeping)\nTgid:\t4242\nPid:\t4242\n";
    // Makes the text longer than one page, and comes after the uid line so that the fields wanted
    // stay near the top.
    const std::string groups = "Groups:\t" + std::string(9000, '7') + "\n";
    struct Case {
        const char* name;
        std::string status;
        bool valid;
    };
    // Pads the text before the uid line so that the read ends `cut` bytes into it.
    const auto cutUid = [&](std::size_t cut) {
        // The padding is built for a read of 4096 bytes; with another read size the cut would fall
        // elsewhere and the cases would no longer test it.
        const std::size_t page = 4096;
        std::string padding = "Umask:\t0022\n";
        // The text before the uid line must be page - cut bytes long. With a head of 49 bytes, an
        // Umask line of 12 and a cut of 25, the fill is 4096 - 25 - 49 - 12 = 4010.
        const std::size_t fill = page - cut - head.size() - padding.size();
        // The label, tab and newline take 7 bytes of the fill, and zeros make up the rest.
        padding += "Ngid:\t" + std::string(fill - 7, '0') + "\n";
        return head + padding + uidLine + groups;
    };
    // The newline decides. For uid 1000 the line is 25 bytes: a cut at 24 shows every digit but no
    // newline and is refused, because the last number might go on; a cut at 25 includes the
    // newline and is accepted.
    const Case cases[] = {
        {"short", head + uidLine, true},
        {"uid near the top of a long text", head + uidLine + groups, true},
        {"uid line cut inside its last number", cutUid(uidLine.size() - 2), false},
        {"uid line cut just before its end", cutUid(uidLine.size() - 1), false},
        {"uid line ending the read", cutUid(uidLine.size()), true},
    };
    const std::string stat = "4242 (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n";
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TestSupport::TempDir directory;
        std::ofstream(directory / "stat") << stat;
        std::ofstream(directory / "status") << item.status;
        const int fd = ::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The pid passed in agrees with both the stat line and the Tgid line, so the uid line
        // alone separates the cases.
        const auto stamp = ClaudeProcessStamp::readAt(fd, 4242);
        ::close(fd);
        EXPECT_EQ(stamp.has_value(), item.valid);
        if (stamp) {
            EXPECT_EQ(stamp->uid, ::getuid());
            EXPECT_EQ(stamp->parent, 1);
        }
    }
}

TEST(ClaudeProcessStamp, RefusesTheKernelInitAndNegativePids)
{
    for (const int pid : {-1, 0, 1}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(ClaudeProcessStamp::read(pid));
    }
}

TEST(ClaudeProcessStamp, OwnProcessReadsWithOwnUserAndParent)
{
    const auto stamp = ClaudeProcessStamp::read(::getpid());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->pid, ::getpid());
    EXPECT_EQ(stamp->parent, ::getppid());
    EXPECT_EQ(stamp->uid, ::getuid());
    EXPECT_LT(stamp->microseconds, 1000000U);
    EXPECT_TRUE(ClaudeProcessStamp::isLive(*stamp));
    // A process that has not changed must give an equal stamp on every read, or isLive would
    // reject it.
    EXPECT_EQ(ClaudeProcessStamp::read(::getpid()), stamp);
}

TEST(ClaudeProcessStamp, AThreadIdIsNotAProcess)
{
    std::promise<pid_t> started;
    // Holds the worker alive while its /proc entry is examined; without it the thread could end
    // first and the refusals would prove nothing.
    std::promise<void> finish;
    std::thread worker([&] {
        started.set_value(::gettid());
        finish.get_future().wait();
    });
    const pid_t thread = started.get_future().get();
    // /proc/<thread id> exists and its stat line carries the thread's id.
    struct stat status {};
    // EXPECT is used from here on, because an ASSERT would return with the thread still joinable,
    // and destroying such a thread ends the whole program.
    EXPECT_EQ(::stat(("/proc/" + std::to_string(thread) + "/stat").c_str(), &status), 0);
    EXPECT_FALSE(ClaudeProcessStamp::read(thread));
    const auto directory = ClaudeProcessStamp::openProcess(thread);
    EXPECT_TRUE(directory);
    if (directory) {
        // Opening the folder succeeds for a thread id, so the refusal has to come from the
        // contents read through it.
        EXPECT_FALSE(ClaudeProcessStamp::readAt(directory->get(), thread));
    }
    EXPECT_TRUE(ClaudeProcessStamp::read(::getpid()));
    finish.set_value();
    worker.join();
}

TEST(ClaudeProcessStamp, ProcessOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = forkRunning([&] {
        // The group ids go first: once the user id is no longer root, the process may not change
        // its groups.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
        ::close(ready[1]);
        ::pause();
        return 0;
    });
    ::close(ready[1]);
    char byte = 0;
    // The parent has closed its own write end, so the read returns 0 when the child's copy closes.
    // Left open, it would block for good.
    ASSERT_EQ(::read(ready[0], &byte, 1), 0); // closed once the child has switched user
    ::close(ready[0]);
    EXPECT_FALSE(ClaudeProcessStamp::read(child));
    killAndReap(child);
}

TEST(ClaudeProcessStamp, ExitedProcessIsNoLongerLiveEvenAsAZombie)
{
    const pid_t child = forkRunning([] {
        ::pause();
        return 0;
    });
    const auto stamp = ClaudeProcessStamp::read(child);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->parent, ::getpid());
    ::kill(child, SIGKILL);
    // Not reaped yet: a zombie has no code left to check.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie unreaped, so the pid still exists in /proc
    // for the two checks below.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(ClaudeProcessStamp::read(child));
    EXPECT_FALSE(ClaudeProcessStamp::isLive(*stamp));
    int status = 0;
    ::waitpid(child, &status, 0);
    // The same answer is required after reaping, when the pid has no entry left.
    EXPECT_FALSE(ClaudeProcessStamp::isLive(*stamp));
}

TEST(ClaudeProcessStamp, ReusedPidIsNotTheSameProcess)
{
    // Root can steer the next pid through ns_last_pid; elsewhere this cannot be forced.
    const pid_t first = forkRunning([] {
        ::pause();
        return 0;
    });
    const auto stamp = ClaudeProcessStamp::read(first);
    ASSERT_TRUE(stamp);
    // The successor starts on a later clock tick than its predecessor.
    const auto started = std::chrono::seconds(stamp->seconds) + std::chrono::microseconds(stamp->microseconds);
    // One clock tick in microseconds: at 100 ticks a second this is 10,000.
    const auto tick = std::chrono::microseconds(1'000'000 / ::sysconf(_SC_CLK_TCK));
    // Start times have tick resolution, so a successor born in the same tick would carry the same
    // one. The wait runs until two ticks past the first start, 20 ms at 100 ticks a second. Both
    // sides count from boot, hence CLOCK_BOOTTIME.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        timespec now {};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) > started + 2 * tick;
    }));
    killAndReap(first);
    std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "we");
    if (!last) GTEST_SKIP() << "cannot steer pid allocation";
    // The kernel looks for a free pid starting just after this value, so first - 1 makes first the
    // next candidate. The first process must be reaped by then, or its pid would still be taken.
    std::fprintf(last, "%d", first - 1);
    // The text is buffered, so a refusal by the kernel can show up as late as the close.
    const bool written = std::fclose(last) == 0;
    const pid_t second = forkRunning([] {
        ::pause();
        return 0;
    });
    // Another process may have taken the pid in between, which leaves nothing to compare; the
    // second child is still cleaned up before skipping.
    if (!written || second != first) {
        killAndReap(second);
        GTEST_SKIP() << "the pid was not reused";
    }
    const auto fresh = ClaudeProcessStamp::read(second);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->pid, stamp->pid);
    // The pids are equal, and so is the parent, so the start time has to tell the two apart.
    EXPECT_NE(*fresh, *stamp);
    EXPECT_FALSE(ClaudeProcessStamp::isLive(*stamp));
    killAndReap(second);
}

TEST(ClaudeProcessStamp, ParentReplacedByAReaperChangesTheStamp)
{
    // An orphaned descendant now goes to this process and not to init, which makes the new parent
    // predictable and lets the test reap the grandchild.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pids[2];
    ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
    // The middle process reports the grandchild's pid, then blocks until released, so that the
    // first stamp is taken while it is still the parent.
    const pid_t middle = forkRunning([&] {
        const pid_t grandchild = forkRunning([] {
            ::pause();
            return 0;
        });
        if (::write(pids[1], &grandchild, sizeof grandchild) != sizeof grandchild) return 1;
        char byte = 0;
        (void)::read(release[0], &byte, 1);
        return 0;
    });
    ::close(release[0]);
    ::close(pids[1]);
    pid_t grandchild = 0;
    ASSERT_EQ(::read(pids[0], &grandchild, sizeof grandchild), static_cast<ssize_t>(sizeof grandchild));
    const auto before = ClaudeProcessStamp::read(grandchild);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->parent, middle);
    const char go = 'g';
    ASSERT_EQ(::write(release[1], &go, 1), 1);
    ::close(release[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    // Read after the middle process has been reaped, when the grandchild has already been handed
    // over.
    const auto after = ClaudeProcessStamp::read(grandchild);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->parent, ::getpid());
    // The pid and start time are unchanged; the new parent alone makes the old stamp stale.
    EXPECT_FALSE(ClaudeProcessStamp::isLive(*before));
    killAndReap(grandchild);
    ::close(pids[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
