/*
 * Checks how a process is identified by a stamp of pid, parent, user and start time, and when such
 * a stamp stops matching. The first tests feed made-up stat and status texts to the parsers, some
 * through files in a temporary folder opened like a /proc folder. The later ones fork real
 * children, stamp them, then kill, reap, orphan or replace them and ask whether the old stamp
 * still holds. Pid reuse runs in a pid namespace of its own, where the next pid can be chosen.
 * Checks made inside a forked child reach the test as exit codes.
 */
#include "platform/ProcessStamp.h"
#include "platform/SigningTestSupport.h"
#include "support/SkipStatus.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

using namespace SigningTestSupport;

TEST(ProcessStamp, StatFieldsAreTakenAfterTheLastParenthesis)
{
    // For a text that must be refused the remaining members are placeholders: the loop stops at
    // the validity check and never compares them.
    struct Case {
        std::string text;
        bool valid;
        int pid;
        char state;
        int parent;
        unsigned long long start;
        std::optional<int> exitSignal;
    };
    // Continues a line after its parent field: thirteen zeros are fields 5 to 17, and 4242 lands
    // on field 22, the start time in clock ticks.
    const std::string tail = " 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 4242 1000 10\n";
    // The command name here is "a) S 1 (b)". Splitting at the first parenthesis would give state S
    // and parent 1; splitting at the last gives R and 9.
    const std::string tricky = "77 (a) S 1 (b)) R 9" + tail;
    // Fields 23 to 37, then the exit signal and what follows it.
    const std::string middle = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    // Ends exactly at field 22, so whatever a case appends starts at field 23.
    const std::string head = "12 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 55";
    // A line that stops before the exit signal is still valid and leaves it empty, while one that
    // is present but no number spoils the whole line. In the last case substr(2) drops one zero,
    // so 17 falls on field 37 and is not taken for the exit signal.
    const Case cases[] = {
        {"", false, 0, 0, 0, 0, {}},
        {"12 (sh S 1", false, 0, 0, 0, 0, {}},
        {"12 (sh) S", false, 0, 0, 0, 0, {}},
        {"x2 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 55\n", false, 0, 0, 0, 0, {}},
        {head + "\n", true, 12, 'S', 1, 55, {}},
        {"12 (sh) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 -55\n", false, 0, 0, 0, 0, {}},
        {tricky, true, 77, 'R', 9, 4242, {}},
        {head + middle + " 17 3 0 0\n", true, 12, 'S', 1, 55, 17},
        {head + middle + " -1 3 0 0\n", true, 12, 'S', 1, 55, -1},
        {head + middle + " 0\n", true, 12, 'S', 1, 55, 0},
        {head + middle + " x 3 0 0\n", false, 0, 0, 0, 0, {}},
        {head + middle.substr(2) + " 17\n", true, 12, 'S', 1, 55, {}},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.text);
        const auto fields = ProcessStamp::parseStat(item.text);
        ASSERT_EQ(fields.has_value(), item.valid);
        if (!item.valid) continue;
        EXPECT_EQ(fields->pid, item.pid);
        EXPECT_EQ(fields->state, item.state);
        EXPECT_EQ(fields->parent, item.parent);
        EXPECT_EQ(fields->startTicks, item.start);
        EXPECT_EQ(fields->exitSignal, item.exitSignal);
        // A leader needs an exit signal that is present and not negative: 17 and 0 count, -1 and a
        // missing one do not.
        EXPECT_EQ(fields->leader(), item.exitSignal && *item.exitSignal >= 0);
    }
}

TEST(ProcessStamp, EffectiveUidIsTheSecondUidColumn)
{
    // The columns are real, effective, saved and filesystem uid. Each of these two texts has a
    // different real uid, so reading the first column would fail both.
    EXPECT_EQ(ProcessStamp::parseEffectiveUid("Name:\tx\nUid:\t1000\t0\t0\t0\nGid:\t1\t1\t1\t1\n"), 0U);
    EXPECT_EQ(ProcessStamp::parseEffectiveUid("Uid:\t0\t1000\t1000\t1000\n"), 1000U);
    // The second column is there, but a line without all four is refused.
    EXPECT_FALSE(ProcessStamp::parseEffectiveUid("Uid:\t0\t1000\n"));
    EXPECT_FALSE(ProcessStamp::parseEffectiveUid("Gid:\t0\t0\t0\t0\n"));
}

TEST(ProcessStamp, ThreadGroupIsTheTgidLine)
{
    // Tgid and Pid differ, as they do for a thread that is not the leader, so taking the wrong
    // line would show.
    EXPECT_EQ(ProcessStamp::parseThreadGroup("Name:\tx\nUmask:\t0022\nState:\tS\nTgid:\t4242\nNgid:\t0\nPid:\t4243\n"), 4242);
    EXPECT_FALSE(ProcessStamp::parseThreadGroup("Name:\tx\nPid:\t4243\n"));
    EXPECT_FALSE(ProcessStamp::parseThreadGroup("Tgid:\t\n"));
    EXPECT_FALSE(ProcessStamp::parseThreadGroup("Tgid:\t42x\n"));
}

// The files are read with one bounded read each: a status text longer than
// that read still gives the fields near its top, and a line the read cut is
// never taken for a whole one.
TEST(ProcessStamp, LongStatusTextsGiveOnlyWholeLines)
{
    const std::string head = "Name:\tx\nUmask:\t0022\nState:\tS (sleeping)\n";
    const std::string groupLine = "Tgid:\t4242\n";
    // The 9000 digits push the text well past one read of 4096 bytes.
    const std::string rest = "Pid:\t4242\nGroups:\t" + std::string(9000, '7') + "\n";
    struct Case {
        const char* name;
        std::string status;
        std::optional<std::int32_t> group;
    };
    // Pads the text before the Tgid line so that the read ends `cut` bytes into it.
    const auto cutGroup = [&](std::size_t cut) {
        const std::size_t page = 4096;
        // Size of the padding line that puts the Tgid line `cut` bytes before the page's end. With
        // a head of 40 bytes and a cut of 11 it is 4045, so the Tgid line starts at byte 4085 and
        // ends at 4096.
        const std::size_t fill = page - cut - head.size();
        // The 7 taken off is "Ngid:" with its tab, 6 bytes, and the newline.
        return head + "Ngid:\t" + std::string(fill - 7, '0') + "\n" + groupLine + rest;
    };
    // A cut of 9 bytes leaves "424", a plausible but wrong number. A cut of 10 leaves "4242"
    // without its newline, which could as well be the start of a longer number, so it is refused
    // too.
    const Case cases[] = {
        {"short", head + groupLine, 4242},
        {"group near the top of a long text", head + groupLine + rest, 4242},
        {"group line cut inside its number", cutGroup(groupLine.size() - 2), std::nullopt},
        {"group line cut just before its end", cutGroup(groupLine.size() - 1), std::nullopt},
        {"group line ending the read", cutGroup(groupLine.size()), 4242},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TestSupport::TempDir directory;
        // The unnamed stream closes at the end of the statement, so the text is on disk before the
        // folder is read.
        std::ofstream(directory / "status") << item.status;
        const UniqueFd fd(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        EXPECT_EQ(ProcessStamp::readThreadGroupAt(fd.get()), item.group);
    }
}

// A stamp is one stat file and the owner of its folder: no status file is read.
TEST(ProcessStamp, AStampIsTheStatLineAndItsFoldersOwner)
{
    const std::string head = "4242 (x) S 1 0 0 0 0 0 0 0 0 0 0 0 0 0 20 0 1 0 4242";
    const std::string middle = " 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0";
    struct Case {
        const char* name;
        std::string stat;
        bool valid;
    };
    // The first ten characters of the head are "4242 (x) S" and the first four are the pid; the
    // substr calls swap just those parts, so each refused case differs from the leader in one
    // respect.
    const Case cases[] = {
        {"leader", head + middle + " 17 3 0\n", true},
        {"a thread of another leader", head + middle + " -1 3 0\n", false},
        {"no exit signal", head + " 1000 10\n", false},
        {"zombie", "4242 (x) Z" + head.substr(10) + middle + " 17 3 0\n", false},
        {"another pid", "4243" + head.substr(4) + middle + " 17 3 0\n", false},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        TestSupport::TempDir directory;
        std::ofstream(directory / "stat") << item.stat;
        ASSERT_EQ(::chown(directory.path().c_str(), ::getuid(), ::getgid()), 0);
        const UniqueFd fd(::open(directory.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const auto stamp = ProcessStamp::readAt(fd.get(), 4242);
        ASSERT_EQ(stamp.has_value(), item.valid);
        if (!stamp) continue;
        EXPECT_EQ(stamp->uid, ::getuid());
        EXPECT_EQ(stamp->parent, 1);
        // At 100 ticks a second, 4242 ticks are 42 seconds and 420000 microseconds.
        EXPECT_EQ(stamp->seconds * 1000000 + stamp->microseconds,
                  4242ULL * 1000000 / static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK)));
    }
}

TEST(ProcessStamp, RefusesTheKernelInitAndNegativePids)
{
    for (const int pid : {-1, 0, 1}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(ProcessStamp::read(pid));
    }
}

TEST(ProcessStamp, OwnProcessReadsWithOwnUserAndParent)
{
    const auto stamp = ProcessStamp::read(::getpid());
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->pid, ::getpid());
    EXPECT_EQ(stamp->parent, ::getppid());
    EXPECT_EQ(stamp->uid, ::getuid());
    EXPECT_LT(stamp->microseconds, 1000000U);
    EXPECT_TRUE(ProcessStamp::isLive(*stamp));
    // Two reads of one running process must compare equal, so a stamp may hold nothing that
    // changes while the process runs.
    EXPECT_EQ(ProcessStamp::read(::getpid()), stamp);
}

TEST(ProcessStamp, AThreadIdIsNotAProcess)
{
    // The first promise hands out the thread's id; the second keeps the thread alive, and with it
    // its /proc folder, until the checks are done.
    std::promise<pid_t> started;
    std::promise<void> finish;
    std::thread worker([&] {
        started.set_value(::gettid());
        finish.get_future().wait();
    });
    const pid_t thread = started.get_future().get();
    // /proc/<thread id> exists and its stat line carries the thread's id.
    struct stat status {};
    // From here to the join the checks are EXPECT, not ASSERT: returning early would destroy a
    // joinable std::thread and end the whole test program.
    EXPECT_EQ(::stat(("/proc/" + std::to_string(thread) + "/stat").c_str(), &status), 0);
    EXPECT_FALSE(ProcessStamp::read(thread));
    const auto directory = ProcessStamp::openProcess(thread);
    // Opening the folder succeeds for a thread id, so callers depend on readAt to refuse it.
    EXPECT_TRUE(directory);
    if (directory) {
        EXPECT_FALSE(ProcessStamp::readAt(directory->get(), thread));
    }
    EXPECT_TRUE(ProcessStamp::read(::getpid()));
    finish.set_value();
    worker.join();
}

TEST(ProcessStamp, ProcessOfAnotherUserIsRefused)
{
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "needs root to start a process of another user";
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = forkRunning([&] {
        // The group changes first, because the process loses the right to change it once it has
        // given up root's uid.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
        ::close(ready[1]);
        ::pause();
        return 0;
    });
    ::close(ready[1]);
    // The read sees the end of the pipe only when both copies of the write end are closed, the
    // parent's just above and the child's.
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 0); // closed once the child has switched user
    ::close(ready[0]);
    EXPECT_FALSE(ProcessStamp::read(child));
    killAndReap(child);
}

TEST(ProcessStamp, ExitedProcessIsNoLongerLiveEvenAsAZombie)
{
    const pid_t child = forkRunning([] {
        ::pause();
        return 0;
    });
    const auto stamp = ProcessStamp::read(child);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(stamp->parent, ::getpid());
    // Pinned while the process runs, as a peer check pins its peer.
    const auto pinned = ProcessStamp::openProcess(child);
    ASSERT_TRUE(pinned);
    ::kill(child, SIGKILL);
    // Not reaped yet: a zombie has no code left to check.
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the zombie in place, so its pid and /proc folder still
    // exist for the next checks.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(ProcessStamp::read(child));
    EXPECT_FALSE(ProcessStamp::readAt(pinned->get(), child));
    EXPECT_FALSE(ProcessStamp::isLive(*stamp));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Gone: its folder now reads as root's, which a test run as root would take
    // for its own; the stamp still fails.
    EXPECT_FALSE(ProcessStamp::readAt(pinned->get(), child));
    EXPECT_FALSE(ProcessStamp::isLive(*stamp));
}

TEST(ProcessStamp, AProcessThatCannotBeDumpedKeepsItsUser)
{
    // Its /proc files turn root's, its folder stays its user's; run as
    // another user, so that root's uid cannot pass for the caller's.
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "needs root to start a process of another user";
    // The child examines itself and answers by exit code, since a failed gtest check in a forked
    // child would not reach the parent.
    const pid_t child = forkRunning([] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 1;
        if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return 2;
        struct stat status {};
        // Confirms the premise first: the status file must really belong to root, or the uid check
        // below would prove nothing.
        if (::stat("/proc/self/status", &status) != 0 || status.st_uid != 0) return 3;
        const auto stamp = ProcessStamp::read(::getpid());
        if (!stamp) return 4;
        return stamp->uid == 65534 ? 0 : 5;
    });
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    // 1 the user was not switched, 2 the dumpable flag was not cleared, 3 the status file is not
    // root's, 4 no stamp, 5 the stamp has the wrong uid.
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

namespace {

// Runs `body` as the first process of a pid namespace of its own (in a user
// namespace of its own where the test is not root), with a /proc of that
// namespace: there no other process takes a pid, and the next one is
// chosen through ns_last_pid. Its exit status, or a code above 100 for what
// could not be set up.
int inOwnPidNamespace(const std::function<int()>& body)
{
    // The namespaces are entered in a child, so the test process keeps its own.
    const pid_t outer = forkRunning([&] {
        if (::geteuid() != 0) {
            // Both ids are read before unshare; in a new user namespace without a map they would
            // read as the overflow id.
            const std::string uid = std::to_string(::geteuid());
            const std::string gid = std::to_string(::getegid());
            if (::unshare(CLONE_NEWUSER) != 0) return 101;
            const auto put = [](const char* path, const std::string& text) {
                std::ofstream out(path);
                out << text;
                // Flushing makes the kernel's refusal of the text show in the stream's state,
                // which is what gets returned.
                out.flush();
                return static_cast<bool>(out);
            };
            // An unprivileged process may write gid_map only after setgroups is denied. For uid
            // 1000 the map is "0 1000 1": root inside is 1000 outside, for one id.
            if (!put("/proc/self/setgroups", "deny") || !put("/proc/self/uid_map", "0 " + uid + " 1")
                || !put("/proc/self/gid_map", "0 " + gid + " 1")) {
                return 102;
            }
        }
        // A new pid namespace takes effect for children only, hence the second fork; that child
        // becomes its pid 1.
        if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) return 103;
        const pid_t first = forkRunning([&] {
            // Mounts are made private first so that the new /proc does not spread to the outside.
            // It is mounted by the inner process because a proc mount shows the pid namespace of
            // whoever mounts it.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                || ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
                return 104;
            }
            return body();
        });
        int status = 0;
        if (first < 0 || ::waitpid(first, &status, 0) != first || !WIFEXITED(status)) return 105;
        // The body's result travels as an exit status through two processes, so it must fit in a
        // byte and stay below 101 to be told from the setup codes.
        return WEXITSTATUS(status);
    });
    int status = 0;
    if (outer < 0 || ::waitpid(outer, &status, 0) != outer || !WIFEXITED(status)) return 106;
    return WEXITSTATUS(status);
}

} // namespace

TEST(ProcessStamp, ReusedPidIsNotTheSameProcess)
{
    // Another process that takes the pid, parent and user of an ended one is
    // told apart, even when it starts within the same clock tick (the start
    // times then match) and when it starts later.
    enum Result { passed = 0, notStamped = 1, notReused, sameStamp, stillLive, freshNotLive, noTick };
    // One ended process and the one that takes its pid next.
    const auto reuse = [](bool laterTick) {
        const auto idle = [] {
            ::pause();
            return 0;
        };
        const pid_t first = forkRunning(idle);
        const auto stamp = ProcessStamp::read(first);
        if (!stamp) return static_cast<int>(notStamped);
        if (laterTick) {
            const auto started = std::chrono::seconds(stamp->seconds) + std::chrono::microseconds(stamp->microseconds);
            const auto tick = std::chrono::microseconds(1'000'000 / ::sysconf(_SC_CLK_TCK));
            if (!TestSupport::waitUntil([&] {
                    timespec now {};
                    ::clock_gettime(CLOCK_BOOTTIME, &now);
                    // The recorded start is rounded down to a tick, so waiting two ticks past it
                    // puts the successor on a later one. At 100 ticks a second, a start of 42.42
                    // waits until after 42.44.
                    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec) > started + 2 * tick;
                })) {
                return static_cast<int>(noTick);
            }
        }
        // The pid becomes free only once the process is reaped, not when it dies.
        killAndReap(first);
        std::FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "we");
        if (!last) return static_cast<int>(notReused);
        // The kernel tries the number after the last pid, so first - 1 makes the next fork take
        // `first`.
        std::fprintf(last, "%d", first - 1);
        // The text is buffered, so a refused write may show only at the close.
        if (std::fclose(last) != 0) return static_cast<int>(notReused);
        const pid_t second = forkRunning(idle);
        std::optional<ProcessStamp> fresh;
        if (second == first) {
            if (const auto read = ProcessStamp::read(second)) fresh = *read;
        }
        // Both answers are taken while the successor runs; it is then reaped before any return, so
        // no round leaves a child behind.
        const bool live = ProcessStamp::isLive(*stamp);
        const bool freshLive = fresh && ProcessStamp::isLive(*fresh);
        killAndReap(second);
        if (second != first) return static_cast<int>(notReused);
        if (!fresh) return static_cast<int>(notStamped);
        if (*fresh == *stamp) return static_cast<int>(sameStamp);
        if (live) return static_cast<int>(stillLive);
        return freshLive ? static_cast<int>(passed) : static_cast<int>(freshNotLive);
    };
    // Several times at once, so that some successors start within their
    // predecessor's tick, and once a tick later.
    for (const bool laterTick : {false, true}) {
        SCOPED_TRACE(laterTick ? "on a later clock tick" : "as soon as it can");
        const int result = inOwnPidNamespace([&] {
            // The first failing round ends the loop and its code becomes the namespace's exit
            // status.
            for (int round = 0; round < (laterTick ? 1 : 10); ++round) {
                if (const int failed = reuse(laterTick); failed != passed) return failed;
            }
            return static_cast<int>(passed);
        });
        EXPECT_EQ(result, passed) << "1 no stamp, 2 the pid was not taken again, 3 the same stamp, 4 the old stamp "
                                     "still live, 5 the new stamp not live, 6 no later tick, 101-106 no namespace";
    }
}

TEST(ProcessStamp, ParentReplacedByAReaperChangesTheStamp)
{
    // Makes this process, rather than init, adopt orphaned descendants, so the new parent is
    // known.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    int pids[2];
    ASSERT_EQ(::pipe2(pids, O_CLOEXEC), 0);
    // Keeps the middle process alive until its child has been stamped under it.
    int release[2];
    ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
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
    const auto before = ProcessStamp::read(grandchild);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->parent, middle);
    // A byte is needed: the middle process holds its own copy of the write end, so closing ours
    // would not end its read.
    const char go = 'g';
    ASSERT_EQ(::write(release[1], &go, 1), 1);
    ::close(release[1]);
    int status = 0;
    ::waitpid(middle, &status, 0);
    // Once the middle process has been waited for, its child already has the new parent. The same
    // process still runs, yet the old stamp fails because the parent is part of it.
    const auto after = ProcessStamp::read(grandchild);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->parent, ::getpid());
    EXPECT_FALSE(ProcessStamp::isLive(*before));
    // Reaping works here because the grandchild is now this process's own child.
    killAndReap(grandchild);
    ::close(pids[0]);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}
