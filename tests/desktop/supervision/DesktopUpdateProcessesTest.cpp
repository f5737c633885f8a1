/*
 * Tests how an update treats receiver processes: which strays are ended, how a receiver copy is
 * classified by its paths, how live processes are found and ended, and when a relay watcher
 * belongs to another program. The rules are plain functions run over tables of cases. The process
 * tests start real children from a copied executable and look them up by path, while the ownership
 * tests replace the system look-ups with a fake whose answers and call counts they control. Real
 * children must be collected exactly once, either by the test or by the fixture's teardown.
 */
#include "desktop/supervision/DesktopUpdateHostOwnership.h"
#include "desktop/supervision/DesktopUpdateStrayReceiver.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;

namespace {

using Ownership = DesktopUpdateHostOwnership;

TEST(StrayReceiverRules, SameStateRootUnlessPreviewOrAnotherStateDirectory)
{
    EXPECT_TRUE(DesktopUpdateStrayReceiver::sameStateRoot({"/x/Receiver", "movra-receiver://open"}));
    EXPECT_FALSE(DesktopUpdateStrayReceiver::sameStateRoot({"/x/Receiver", "--preview"}));
    EXPECT_FALSE(DesktopUpdateStrayReceiver::sameStateRoot({"/x/Receiver", "--state-directory", "/s"}));
    // The option counts only as an argument of its own; joined to its value by an equals sign it
    // does not mark another state root.
    EXPECT_TRUE(DesktopUpdateStrayReceiver::sameStateRoot({"/x/Receiver", "--state-directory=/s"}));
}

TEST(StrayReceiverRules, WhichStraysEnd)
{
    using DesktopUpdateStrayReceiver::terminate;
    using DesktopUpdateStrayReceiver::terminateAtLaunch;
    // The fourth argument has to be true for anything to end. With the last one false, a process
    // is spared as soon as either optional pid equals its own 10, and ends when both are absent or
    // name others, such as 11 and 12. With the last one true, even two matching pids do not spare
    // it.
    EXPECT_FALSE(terminate(10, std::nullopt, std::nullopt, false, true));
    EXPECT_TRUE(terminate(10, 10, 10, true, true));
    EXPECT_TRUE(terminate(10, std::nullopt, std::nullopt, true, false));
    EXPECT_FALSE(terminate(10, 10, std::nullopt, true, false));
    EXPECT_FALSE(terminate(10, std::nullopt, 10, true, false));
    EXPECT_TRUE(terminate(10, 11, 12, true, false));

    struct Case {
        const char* label;
        // The process asked about has pid 10, so a lock parent of 10 means that it runs the live
        // service.
        std::optional<std::int32_t> lockParent;
        bool same;
        // Empty when the age could not be found out. Such a process is not ended on account of its
        // age, only for being stale.
        std::optional<std::chrono::duration<double>> age;
        bool stale;
        bool ends;
    };
    // The age limit includes its end: 29.999 s spares the process and 30 s ends it. Being stale
    // overrides both a young age and the live service, but never another state root.
    const std::vector<Case> cases{
        {"29 seconds old", std::nullopt, true, 29s, false, false},
        {"30 seconds old", std::nullopt, true, 30s, false, true},
        {"29.999 seconds old", std::nullopt, true, 29999ms, false, false},
        {"runs the live service", 10, true, 300s, false, false},
        {"another state root", std::nullopt, false, 300s, false, false},
        {"identity failed", std::nullopt, true, std::nullopt, false, false},
        {"stale and young", 10, true, 1s, true, true},
        {"stale without age", std::nullopt, true, std::nullopt, true, true},
        {"stale on another root", std::nullopt, false, 300s, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(terminateAtLaunch(10, c.lockParent, c.same, c.age, c.stale), c.ends);
    }
    // The match is exact: the neighbouring status and zero are both not stale.
    EXPECT_TRUE(DesktopUpdateStaleReceiver::stale(-67034));
    EXPECT_FALSE(DesktopUpdateStaleReceiver::stale(-67033));
    EXPECT_FALSE(DesktopUpdateStaleReceiver::stale(0));
}

TEST(StrayReceiverRules, LaunchWaitSteps)
{
    using DesktopUpdateLaunchStrayWait::Step;
    using DesktopUpdateLaunchStrayWait::step;
    const auto deadline = std::chrono::steady_clock::time_point(100s);
    EXPECT_EQ(step(deadline - 1ms, deadline, true, true, false), Step::open);
    EXPECT_EQ(step(deadline - 1ms, deadline, false, true, false), Step::wait);
    // The deadline itself already counts as reached. Forcing happens once: with the last argument
    // true the same moment gives open, so a stray that survives the force cannot hold up the
    // launch for ever.
    EXPECT_EQ(step(deadline, deadline, false, true, false), Step::force);
    EXPECT_EQ(step(deadline, deadline, false, true, true), Step::open);
    EXPECT_EQ(step(deadline, deadline, false, false, false), Step::open);
}

TEST(ReceiverCopy, ClassifiedByItsPaths)
{
    using DesktopUpdateReceiverCopy::Kind;
    const std::string embedded = "/Apps/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app";
    const std::string expected = embedded + "/Contents/MacOS/MovraDesktopReceiver";
    struct Case {
        std::optional<std::string> bundle;
        std::optional<std::string> executable;
        Kind kind;
    };
    // The embedded bundle is accepted only with its one expected executable. Any other copy needs
    // a bundle name ending in .app and an executable directly inside Contents/MacOS, so a
    // subfolder makes it invalid. A missing path is invalid too, even when the other one matches.
    const std::vector<Case> cases{
        {embedded, expected, Kind::ours},
        {embedded, embedded + "/Contents/MacOS/Other", Kind::invalid},
        {"/Other/Receiver.app", "/Other/Receiver.app/Contents/MacOS/Receiver", Kind::otherCopy},
        {"/Other/Receiver.app", "/Other/Receiver.app/Contents/MacOS/sub/Receiver", Kind::invalid},
        {"/Other/Receiver", "/Other/Receiver/Contents/MacOS/Receiver", Kind::invalid},
        {std::nullopt, expected, Kind::invalid},
        {embedded, std::nullopt, Kind::invalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable.value_or("-"));
        EXPECT_EQ(DesktopUpdateReceiverCopy::classify(c.bundle, c.executable, embedded, expected), c.kind);
    }
}

TEST(RelayWatch, ExactlyFourArgumentsWithAnAbsoluteStateFolder)
{
    const std::string helper = "/Apps/R.app/Contents/MacOS/MovraDesktopReceiver";
    struct Case {
        std::vector<std::string> arguments;
        bool relay;
    };
    // The list is compared element by element and never joined and split again. That is why the
    // folder with a space passes, while the last case, with both options in one element, fails. A
    // fifth argument, the root folder, a relative folder and a helper named without its full path
    // are refused as well.
    const std::vector<Case> cases{
        {{helper, "--claude-session-relay-watch", "--state-directory", "/home/a b/state"}, true},
        {{helper, "--claude-session-relay-watch", "--state-directory", "/home/a", "--verbose"}, false},
        {{helper, "--claude-session-relay-watch", "--state-directory", "/"}, false},
        {{helper, "--claude-session-relay-watch", "--state-directory", "state"}, false},
        {{helper, "--claude-session-relay-watch", "--state-directory"}, false},
        {{"MovraDesktopReceiver", "--claude-session-relay-watch", "--state-directory", "/s"}, false},
        {{helper, "--claude-session-relay-watch --state-directory /s"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments.size());
        EXPECT_EQ(Ownership::relayArguments(c.arguments, helper), c.relay);
    }
}

// Copies of a child that sleeps, inside a receiver bundle's MacOS folder.
class OwnedProcesses : public ::testing::Test {
public:
    // Has to stay above the helper path, whose initializer uses it: members are initialized in the
    // order of their declaration.
    TestSupport::TempDir temp;
    std::string helper = temp / "Receiver.app/Contents/MacOS/MovraDesktopReceiver";
    // Children that are not collected yet. A test that waits for one itself must erase it here, or
    // the teardown would signal a pid that the system may have given to another process.
    std::vector<pid_t> children;

    void SetUp() override
    {
        std::filesystem::create_directories(std::filesystem::path(helper).parent_path());
        // The copy keeps the permission bits of its source, so it can be executed without a chmod.
        std::filesystem::copy_file(PLATFORM_RUNNING_CHILD, helper);
    }
    void TearDown() override
    {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    // Runs the helper whatever the first argument says; that string only becomes the child's
    // argv[0]. Returns -1 if the spawn fails, and otherwise comes back once /proc shows the helper
    // or the wait has run out.
    pid_t start(std::vector<std::string> arguments)
    {
        std::vector<char*> argv;
        // These pointers lead into the vector passed by value, which must not change before the
        // spawn has returned.
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int error = ::posix_spawn(&pid, helper.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return -1;
        children.push_back(pid);
        // Until the exec has happened /proc still shows the test's own executable.
        TestSupport::waitUntil([&] {
            std::error_code ignored;
            return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ignored) == helper;
        });
        return pid;
    }
    // Sorts the pids so that the tests do not depend on the order in which processes are found. A
    // failed look-up fails the test and gives an empty list.
    std::vector<std::int32_t> listed(const std::set<std::string>& paths,
                                     const std::function<bool(const DesktopUpdateOwnedProcess&)>& external = {})
    {
        auto found = DesktopUpdateOwnedProcess::matching(paths, external);
        EXPECT_TRUE(found);
        std::vector<std::int32_t> pids;
        if (found) {
            for (const auto& process : *found) pids.push_back(process.pid);
        }
        std::sort(pids.begin(), pids.end());
        return pids;
    }
};

TEST_F(OwnedProcesses, ListsLiveProcessesOfTheGivenExecutablesOnly)
{
    const pid_t a = start({helper, "--claude-session-relay-watch", "--state-directory", "/home/a b/state"});
    const pid_t b = start({helper, "plain"});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    // The child started later need not have the higher pid, since pids wrap around, hence min and
    // max.
    EXPECT_EQ(listed({helper}), (std::vector<std::int32_t>{std::min(a, b), std::max(a, b)}));
    // Given through a link, the executable still matches.
    const std::string link = temp / "link";
    std::filesystem::create_symlink(std::filesystem::path(helper).parent_path(), link);
    EXPECT_EQ(listed({link + "/MovraDesktopReceiver"}).size(), 2u);
    // A process for which the callback returns true is left out of the list.
    EXPECT_EQ(listed({helper}, [&](const DesktopUpdateOwnedProcess& p) { return p.pid == a; }),
              (std::vector<std::int32_t>{b}));
    EXPECT_TRUE(listed({temp / "Other"}).empty());

    // Real argument lists: a space inside an argument stays inside it.
    EXPECT_TRUE(Ownership::relayWatch(a, helper));
    EXPECT_FALSE(Ownership::relayWatch(b, helper));
    EXPECT_FALSE(Ownership::relayWatch(a, temp / "Other"));

    // A zombie and a pid that ended are not listed.
    ::kill(b, SIGKILL);
    // Until it has become a zombie (it is dropped from the list a little before).
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        // WNOWAIT reports the end without collecting the child, so it stays a zombie for the
        // checks below. The zeroed structure matters because waitid also returns 0 when nothing
        // has ended, and si_pid then shows the difference.
        siginfo_t info{};
        return ::waitid(P_PID, static_cast<id_t>(b), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == b;
    }));
    EXPECT_EQ(listed({helper}), (std::vector<std::int32_t>{a}));
    const DesktopUpdateOwnedProcess zombie{b, helper};
    EXPECT_FALSE(zombie.verifiedExecutable());
    // Not reaped yet: it still answers signal 0, but it has ended.
    EXPECT_FALSE(zombie.isLive());
    ::waitpid(b, nullptr, 0);
    children.erase(std::find(children.begin(), children.end(), b));
    EXPECT_FALSE(zombie.isLive());
    EXPECT_EQ(listed({helper}), (std::vector<std::int32_t>{a}));
}

TEST_F(OwnedProcesses, ProcessWhoseExecutableWasReplacedOnDiskIsStillListedAsChangedAndKeepsItsRole)
{
    const pid_t watcher = start({helper, "--claude-session-relay-watch", "--state-directory", "/home/a/state"});
    const pid_t plain = start({helper, "x"});
    ASSERT_GT(watcher, 0);
    ASSERT_GT(plain, 0);
    // Copying beside the helper and renaming over it gives the path a new file, while the running
    // children keep the old one. Writing into the helper directly would be refused while it is
    // being executed.
    const std::string fresh = helper + ".new";
    std::filesystem::copy_file(helper, fresh);
    ASSERT_EQ(::rename(fresh.c_str(), helper.c_str()), 0);
    auto found = DesktopUpdateOwnedProcess::matching({helper});
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    for (const auto& process : *found) {
        SCOPED_TRACE(process.pid);
        // The kernel adds this suffix to the link in /proc once the running file no longer has its
        // name.
        EXPECT_EQ(process.executable, helper + " (deleted)");
        EXPECT_TRUE(process.verifiedExecutable());
        EXPECT_TRUE(process.isLive());
        // The comparison is with the exact listed path, so the plain path does not match, although
        // a file with that name exists again.
        EXPECT_FALSE((DesktopUpdateOwnedProcess{process.pid, helper}).verifiedExecutable());
        // The quit asks with the executable as listed, and as configured.
        EXPECT_EQ(Ownership::relayWatch(process.pid, process.executable), process.pid == watcher);
        EXPECT_EQ(Ownership::relayWatch(process.pid, helper), process.pid == watcher);
    }
}

TEST_F(OwnedProcesses, ForcedEndReachesOnlyALiveProcessThatStillRunsTheGivenExecutable)
{
    // Gives the signal that ended the child, -1 if it exited by itself and 0 if it still ran after
    // 10 seconds. A successful call collects the child, so its pid has to leave the children list
    // afterwards.
    const auto endedBy = [](pid_t pid) {
        int status = 0;
        if (!TestSupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) return 0;
        return WIFSIGNALED(status) ? WTERMSIG(status) : -1;
    };
    const pid_t other = start({helper, "other"});
    const pid_t ours = start({helper, "ours"});
    const pid_t reaped = start({helper, "reaped"});
    ASSERT_GT(other, 0);
    ASSERT_GT(ours, 0);
    ASSERT_GT(reaped, 0);
    ::kill(reaped, SIGKILL);
    ::waitpid(reaped, nullptr, 0);
    // The pid is now free, which makes it a process that is already gone for the check further
    // down.
    children.erase(std::find(children.begin(), children.end(), reaped));

    EXPECT_FALSE((DesktopUpdateOwnedProcess{other, temp / "Other"}).forceEnd()) << "another executable";
    EXPECT_FALSE((DesktopUpdateOwnedProcess{reaped, helper}).forceEnd()) << "nothing left to end";
    EXPECT_TRUE((DesktopUpdateOwnedProcess{ours, helper}).forceEnd());
    EXPECT_EQ(endedBy(ours), SIGKILL);
    children.erase(std::find(children.begin(), children.end(), ours));
    // With WNOHANG, 0 means that the child exists and has not ended, so the refused call sent it
    // no deadly signal.
    EXPECT_EQ(::waitpid(other, nullptr, WNOHANG), 0) << "the process with another executable still runs";
}

TEST(OwnedProcessLiveness, AnotherUsersProcessWithoutAReadableExecutableCountsAsLive)
{
    // Process 1 always lives; unprivileged (and in some containers) its executable cannot be read.
    const DesktopUpdateOwnedProcess init{1, "/nonexistent/receiver"};
    std::error_code unreadable;
    (void)std::filesystem::read_symlink("/proc/1/exe", unreadable);
    // The expected answer depends on where the test runs. If the link can be read, it differs from
    // the made-up path and the process does not count as live; if it cannot be read, the process
    // gets the benefit of the doubt.
    EXPECT_EQ(init.isLive(), static_cast<bool>(unreadable));
}

// Fake system look-ups: process 100 runs the helper as a relay watcher under
// process 50; identities as configured.
struct FakeSystem {
    const std::string helper = "/Apps/R.app/Contents/MacOS/MovraDesktopReceiver";
    std::string reported = helper; // what the kernel says the processes run
    // A pid without an entry counts as gone: both its stamp and its path then come back empty.
    std::map<std::int32_t, ProcessStamp> stamps{{100, {100, 50, 501, 10, 0}}, {50, {50, 1, 501, 5, 0}}};
    std::map<std::int32_t, Ownership::RunningIdentity> identities{
        {100, {true, "com.movra.desktop-receiver", "MOVRADESK1"}},
        {50, {true, "com.anthropic.claude-code", "Q6L2SF6YDW"}}};
    // Identity of the helper file on disk, against which the running watcher's own identity is
    // compared. It starts out equal to that of process 100.
    std::optional<Ownership::RunningIdentity> signer = Ownership::RunningIdentity{true, "com.movra.desktop-receiver", "MOVRADESK1"};
    bool relay = true;
    // The two counters let the cache tests see whether a decision was made afresh or remembered.
    int identityLookups = 0;
    int signerLookups = 0;

    // The functions hold a pointer to this object, so it must outlive the ownership object and
    // must not be moved. In return, a change made after the probe was built shows in the next
    // look-up.
    Ownership::Probe probe()
    {
        Ownership::Probe p;
        p.stamp = [this](std::int32_t pid) -> std::optional<ProcessStamp> {
            auto it = stamps.find(pid);
            return it == stamps.end() ? std::nullopt : std::optional(it->second);
        };
        p.path = [this](std::int32_t pid) -> std::optional<std::string> {
            return stamps.contains(pid) ? std::optional(reported) : std::nullopt;
        };
        p.relay = [this](std::int32_t, const std::string&) { return relay; };
        p.identity = [this](std::int32_t pid) -> std::optional<Ownership::RunningIdentity> {
            ++identityLookups;
            auto it = identities.find(pid);
            return it == identities.end() ? std::nullopt : std::optional(it->second);
        };
        p.helperSigner = [this](const std::string&) {
            ++signerLookups;
            return signer;
        };
        return p;
    }
};

TEST(HostOwnership, RelayWatcherStartedByClaudeCodeIsExternal)
{
    FakeSystem system;
    const std::string& helper = system.helper;
    struct Case {
        const char* label;
        std::function<void(FakeSystem&)> change;
        std::set<std::int32_t> protectedPIDs;
        bool external;
    };
    // The first case is the one that passes; the others each break a single condition. A protected
    // pid excludes the watcher whether it is its own or its parent's, and the parent needs the
    // exact identifier besides the team. An empty team on the helper file must not pass as a
    // match.
    const std::vector<Case> cases{
        {"started by Claude Code", [](auto&) {}, {}, true},
        {"protected pid", [](auto&) {}, {100}, false},
        {"protected parent", [](auto&) {}, {50}, false},
        {"Anthropic's team, another identifier",
         [](auto& t) { t.identities[50] = {true, "com.anthropic.other", "Q6L2SF6YDW"}; }, {}, false},
        {"parent not valid", [](auto& t) { t.identities[50].valid = false; }, {}, false},
        {"not a relay watcher", [](auto& t) { t.relay = false; }, {}, false},
        {"watcher signed by another team", [](auto& t) { t.identities[100].team = "OTHERTEAM1"; }, {}, false},
        {"helper file without a team", [](auto& t) { t.signer->team.clear(); }, {}, false},
        {"helper file unsigned", [](auto& t) { t.signer.reset(); }, {}, false},
        {"parent gone", [](auto& t) { t.stamps.erase(50); }, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A new system and a new ownership object for each case, so that neither a change nor a
        // cached decision reaches the next one.
        FakeSystem fresh;
        c.change(fresh);
        Ownership ownership(fresh.probe());
        EXPECT_EQ(ownership.external({100, helper}, helper, c.protectedPIDs), c.external);
    }
    Ownership ownership(system.probe());
    // The look-ups would all pass here; the listed executable alone, being another than the
    // helper, decides.
    EXPECT_FALSE(ownership.external({100, helper + "-other"}, helper, {}));

    // Started from a file that an update replaced since: still Claude Code's.
    FakeSystem replaced;
    replaced.reported = helper + " (deleted)";
    Ownership afterSwap(replaced.probe());
    EXPECT_TRUE(afterSwap.external({100, replaced.reported}, helper, {}));
}

TEST(HostOwnership, DecisionIsCachedWhileBothProcessesStayTheSame)
{
    FakeSystem system;
    // The bindings follow the declaration order of the members and must name them all, so adding a
    // field to the struct means adding a name here. They refer to the object itself, so
    // assignments below change what the probe answers.
    auto& [helper, reported, stamps, identities, signer, relay, identityLookups, signerLookups] = system;
    Ownership ownership(system.probe());
    EXPECT_TRUE(ownership.external({100, helper}, helper, {}));
    const int lookups = identityLookups;
    EXPECT_TRUE(ownership.external({100, helper}, helper, {}));
    EXPECT_EQ(identityLookups, lookups);
    EXPECT_EQ(signerLookups, 1);

    // The pid reused by another process is decided afresh.
    stamps[100].seconds = 11;
    // Changed together with the stamp so that the two outcomes differ: a decision still taken from
    // the cache would be true.
    identities[50].identifier = "com.anthropic.other";
    EXPECT_FALSE(ownership.external({100, helper}, helper, {}));
    EXPECT_GT(identityLookups, lookups);
    // A protected pid drops its cached decision.
    EXPECT_FALSE(ownership.external({100, helper}, helper, {100}));
    EXPECT_EQ(ownership.cachedDecisions(), 0u);
    ownership.reset();
    EXPECT_FALSE(ownership.external({100, helper}, helper, {}));
    // The helper's signer is remembered across decisions as well. One look-up before the reset and
    // one after it make two.
    EXPECT_EQ(signerLookups, 2);
}

TEST(HostOwnership, CacheIsCutBackPastItsLimit)
{
    FakeSystem system;
    const std::string& helper = system.helper;
    auto& stamps = system.stamps;
    // Makes 4097 live processes, pids 1000 to 5096. The first 4096 fill the cache exactly and pid
    // 5096 is the one too many.
    for (std::int32_t pid = 1000; pid < 1000 + 4097; ++pid) {
        stamps[pid] = {pid, 50, 501, 10, 0};
    }
    Ownership ownership(system.probe());
    for (std::int32_t pid = 1000; pid < 1000 + 4096; ++pid) ownership.external({pid, helper}, helper, {});
    EXPECT_EQ(ownership.cachedDecisions(), 4096u);
    ownership.external({1000 + 4096, helper}, helper, {});
    // Going past the limit drops all the older decisions at once and keeps just the one made last.
    EXPECT_EQ(ownership.cachedDecisions(), 1u);
}

} // namespace
