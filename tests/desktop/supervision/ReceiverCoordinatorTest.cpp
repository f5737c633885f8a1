// The coordinator supervising the real receiver app of the test bundle, with
// the stand-in service, on a clock the test moves forward.

#include "desktop/supervision/SupervisionHarness.h"

#include "handshakes/ReceiverUpdateTermination.h"

#include <gtest/gtest.h>

#include <fcntl.h>

using namespace SupervisionTest;
using Mode = ReceiverCoordinator::Mode;
using Reason = ReceiverCoordinator::Blocker::Reason;

namespace {

bool running(std::int32_t pid) { return RunningApplications::read(pid, false).has_value(); }

// The kernel separates the entries with NUL bytes. Turning these into newlines and adding one in
// front lets a search for "\nNAME=value\n" match a whole entry, even the first: "A=1\0B=2\0"
// becomes "\nA=1\nB=2\n".
std::string environmentOf(std::int32_t pid)
{
    std::string bytes = readText("/proc/" + std::to_string(pid) + "/environ");
    std::replace(bytes.begin(), bytes.end(), '\0', '\n');
    return "\n" + bytes;
}

// Holds the installation, the movable clock and the coordinator under test. A test arranges
// processes and files first and creates the coordinator afterwards, so that it finds them already
// there.
class Coordinator : public ::testing::Test {
protected:
    // The coordinator goes first. Were it still watching when the leftover receivers are ended, it
    // could take that for a quit and plan a reopen.
    void TearDown() override
    {
        coordinator.reset();
        installation.endLeftovers();
    }

    // The returned reference is good until the coordinator is reset or made again.
    ReceiverCoordinator& make()
    {
        coordinator = std::make_unique<ReceiverCoordinator>(installation.configuration(), installation.system(loop, &launches));
        return *coordinator;
    }
    // Gives 0 when no receiver is tracked, which no real receiver has as its process ID.
    std::int32_t tracked() const { return coordinator->trackedPID().value_or(0); }
    // The receiver app holds its single-instance lock once it is up.
    bool receiverUp(std::int32_t pid) const { return installation.serviceOf(pid).has_value(); }
    // The coordinator's /proc scan fails while `listable` is false, as it does out of descriptors.
    ReceiverCoordinator& makeListable(const bool& listable)
    {
        auto system = installation.system(loop, &launches);
        // live is copied from the old scan before the assignment, so the wrapper calls the real
        // one and not itself. listable is held by reference, so a test can flip it while the
        // coordinator runs.
        system.scan = [&listable, live = system.scan](const RunningApplications::Filter& filter)
            -> std::expected<std::vector<RunningApplications::Application>, RunningApplications::Error> {
            if (!listable) return std::unexpected(RunningApplications::Error::unavailable);
            return live(filter);
        };
        coordinator = std::make_unique<ReceiverCoordinator>(installation.configuration(), std::move(system));
        return *coordinator;
    }
    // Waits for the coordinator to notice the exit, not just for the process to be gone. Call it
    // while a receiver is running under the coordinator: in any other mode the condition already
    // holds and the wait ends at once.
    bool killAndAwait(std::int32_t pid, int signal = SIGKILL)
    {
        ::kill(pid, signal);
        return loop.until([&] { return coordinator->lastMode() != Mode::started && coordinator->lastMode() != Mode::reused
                                       && coordinator->lastMode() != Mode::owned; });
    }

    Installation installation;
    Loop loop;
    // One argument list for each launch that went through the harness, including those that just
    // hand a page to a running receiver.
    std::vector<std::vector<std::string>> launches;
    // Declared last, so it is destroyed before the loop and the launch list its system refers to.
    std::unique_ptr<ReceiverCoordinator> coordinator;
};

} // namespace

TEST_F(Coordinator, LaunchesTheEmbeddedReceiverAndReopensItAfterTheGrowingDelays)
{
    auto& c = make();
    c.openAtLaunch();
    ASSERT_EQ(c.lastMode(), Mode::started) << (c.blocker() ? std::string(ReceiverCoordinator::describe(c.blocker()->reason)) + " " + std::to_string(c.blocker()->pid.value_or(0)) + " " + c.blocker()->executable : "");
    const auto first = tracked();
    ASSERT_GT(first, 0);
    EXPECT_EQ(launches, std::vector<std::vector<std::string>>{{}}) << "no page asked for, no argument";
    const auto application = RunningApplications::read(first);
    ASSERT_TRUE(application);
    EXPECT_EQ(application->bundlePath, fs::canonical(installation.receiver).string());
    // The launch environment is the desktop app's own with the overrides on top.
    const auto environment = environmentOf(first);
    EXPECT_NE(environment.find("\nMOVRA_SESSION_MARKER=kept\n"), std::string::npos);
    EXPECT_NE(environment.find("\nHOME=" + installation.home.string() + "\n"), std::string::npos);
    ASSERT_TRUE(loop.until([&] { return receiverUp(first); }));

    // Quick ends wait 3, 10, 30, 60, 120 and then 300 seconds.
    std::int32_t current = first;
    // 300 stands twice to show that the delay stops growing there.
    for (const int expected : {3, 10, 30, 60, 120, 300, 300}) {
        SCOPED_TRACE(expected);
        ASSERT_TRUE(killAndAwait(current));
        EXPECT_EQ(c.lastMode(), Mode::reopening);
        // Exactly one timer is armed, so an exit does not leave two reopens behind.
        ASSERT_EQ(loop.armed(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(expected)});
        // With the clock still, the two skips add up to the delay exactly: for 3 seconds, 2900 ms
        // must leave the mode alone and the last 100 ms must trigger the launch. Real time passing
        // in between would blur that edge.
        loop.freeze();
        loop.skip(std::chrono::seconds(expected) - 100ms);
        EXPECT_EQ(c.lastMode(), Mode::reopening) << "not before its time";
        loop.skip(100ms);
        loop.thaw();
        ASSERT_EQ(c.lastMode(), Mode::started);
        // A new process ID proves a fresh launch and not a stale record of the killed one.
        ASSERT_NE(tracked(), current);
        current = tracked();
        ASSERT_TRUE(loop.until([&] { return receiverUp(current); }));
    }

    // A run of a minute starts the delays again.
    loop.skip(61s);
    ASSERT_TRUE(killAndAwait(current));
    EXPECT_EQ(loop.armed(), std::vector<std::chrono::milliseconds>{3s});
}

TEST_F(Coordinator, APersonStopReceiptKeepsTheReceiverClosedUntilThePersonOpensIt)
{
    auto& c = make();
    c.open(false, false);
    ASSERT_EQ(c.lastMode(), Mode::started);
    const auto pid = tracked();
    ASSERT_TRUE(loop.until([&] { return receiverUp(pid); }));
    // Written before the signal, because the coordinator looks for the receipt when it sees the
    // receiver end.
    installation.writePersonStop(pid, loop.nowMs());
    ASSERT_TRUE(killAndAwait(pid, SIGTERM));
    EXPECT_EQ(c.lastMode(), Mode::stopped);
    EXPECT_TRUE(loop.armed().empty()) << "no reopen is scheduled";
    EXPECT_FALSE(fs::exists(installation.stateRoot / "receiver-person-stop.json")) << "the receipt is taken";

    // An open that does not come from the person leaves the receiver stopped, and the launch count
    // stays at one. With the second argument true the same call launches it.
    c.open(false, false);
    EXPECT_EQ(c.lastMode(), Mode::stopped);
    EXPECT_EQ(launches.size(), 1U);
    c.open(false, true);
    EXPECT_EQ(c.lastMode(), Mode::started);
    EXPECT_EQ(launches.size(), 2U);
}

TEST_F(Coordinator, AStaleReceiptOrOneOfAnotherProcessIsRemovedAndTheReceiverReopens)
{
    auto& c = make();
    c.open(false, false);
    const auto pid = tracked();
    ASSERT_TRUE(loop.until([&] { return receiverUp(pid); }));
    // The process ID is the right one, so the receipt's age of 61 seconds is what disqualifies it.
    // The exit then counts as an ordinary quit, with the first delay of 3 seconds.
    installation.writePersonStop(pid, loop.nowMs() - 61000);
    ASSERT_TRUE(killAndAwait(pid));
    EXPECT_EQ(c.lastMode(), Mode::reopening);
    EXPECT_FALSE(fs::exists(installation.stateRoot / "receiver-person-stop.json"));
    EXPECT_EQ(loop.armed(), std::vector<std::chrono::milliseconds>{3s});
}

TEST_F(Coordinator, AStrayOlderThanThirtySecondsIsEndedAtStartAndAYoungOneSpared)
{
    // The two ages lie one second to either side of the limit of thirty.
    const struct {
        const char* name;
        double age;
        bool ended;
    } cases[] = {{"29 seconds old", 29, false}, {"31 seconds old", 31, true}};
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto stray = installation.startStray(installation.receiver);
        ASSERT_TRUE(stray);
        ASSERT_TRUE(loop.until([&] { return receiverUp(*stray); }));
        // The test's clock puts the stray's start `age` seconds back, whatever it
        // took to start, and stands still until the coordinator has measured it.
        const auto process = RunningApplications::read(*stray, false);
        ASSERT_TRUE(process);
        // The start time is in clock ticks since boot; dividing by the ticks per second gives
        // seconds on the same scale as bootSeconds.
        const double started = static_cast<double>(process->startTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        loop.freeze();
        // Shifts the clock by the age wanted less the real age. If the stray started at 998.5 and
        // the clock reads 1000, an age of 31 needs a shift of 29.5: the clock then reads 1029.5,
        // which is 31 seconds after the start.
        loop.skipped = item.age - (loop.bootSeconds() - started);
        auto& c = make();
        c.openAtLaunch();
        loop.thaw();
        if (item.ended) {
            // The launch has to wait for the stray to end, so the mode is reached by running the
            // loop and not straight after the call.
            ASSERT_TRUE(loop.until([&] { return c.lastMode() == Mode::started; }));
            EXPECT_FALSE(running(*stray));
            EXPECT_NE(tracked(), *stray);
        } else {
            // Spared: with no service lock it cannot be adopted either, and the
            // coordinator says which process holds it.
            EXPECT_EQ(c.lastMode(), Mode::blocked);
            ASSERT_TRUE(c.blocker());
            EXPECT_EQ(c.blocker()->reason, Reason::argumentsUnknown);
            EXPECT_EQ(c.blocker()->pid, *stray);
            EXPECT_TRUE(running(*stray));
            EXPECT_TRUE(launches.empty());
        }
        // Same order as in TearDown, since the next case starts a stray of its own in the same
        // installation.
        coordinator.reset();
        installation.endLeftovers();
        // The next case works out its shift from a clock that has not been moved.
        loop.skipped = 0;
    }
}

TEST_F(Coordinator, TheReceiverThatRunsTheLiveServiceIsReusedAndRevealed)
{
    const auto stray = installation.startStray(installation.receiver);
    ASSERT_TRUE(stray);
    std::optional<std::int32_t> service;
    // The service is a process of its own, and the lock must name it, not the receiver app that
    // runs it.
    ASSERT_TRUE(loop.until([&] { return (service = installation.serviceOf(*stray)).has_value(); }));
    installation.writeLock(*service);
    // An hour is far past the age at which a stray is ended, so the live lock is what spares this
    // receiver.
    loop.skipped = 3600;
    auto& c = make();
    c.openAtLaunch();
    EXPECT_EQ(c.lastMode(), Mode::reused);
    EXPECT_EQ(tracked(), *stray);
    EXPECT_TRUE(running(*stray)) << "the live service's receiver is never a stray";

    c.openConnectionWizard();
    c.open(true, true);
    // Just the two page requests are recorded: opening at launch found the running receiver and
    // launched nothing.
    ASSERT_EQ(launches.size(), 2U);
    EXPECT_EQ(launches[0], std::vector<std::string>{"movra-desktop-receiver://onboarding"});
    EXPECT_EQ(launches[1], std::vector<std::string>{"movra-desktop-receiver://open"});
    EXPECT_TRUE(c.openConnectionList(ReceiverConnectionWizard::Host::codex));
    EXPECT_EQ(launches.back(), std::vector<std::string>{"movra-desktop-receiver://connections-codex"});
    EXPECT_EQ(tracked(), *stray) << "the page went to the running receiver";
    EXPECT_TRUE(c.diagnosticProcesses().helper);
    EXPECT_TRUE(c.diagnosticProcesses().worker);
}

TEST_F(Coordinator, RelayWatchersAndHostCommandsOfTheReceiverExecutableAreNoReceiverApps)
{
    // Both commands run the receiver's own executable and differ from the app in their arguments,
    // so matching on the executable alone would count them as receivers.
    HeldCommand watcher(installation.receiverExecutable(), installation.relayWatch());
    HeldCommand host(installation.receiverExecutable(), {"--claude-mcp"});
    ASSERT_GT(watcher.pid(), 0);
    ASSERT_GT(host.pid(), 0);
    loop.skipped = 3600; // old enough to be ended at start, were they strays
    auto& c = make();
    EXPECT_FALSE(c.diagnosticProcesses().helper);
    // The request is turned down and not met by launching a receiver, as the empty launch list
    // confirms.
    EXPECT_FALSE(c.openConnectionList(ReceiverConnectionWizard::Host::claude)) << "no receiver app to show it";
    EXPECT_TRUE(launches.empty());

    c.openAtLaunch();
    // Checked without running the loop: had a command been taken for a stray, the launch would
    // still be waiting for it to end.
    ASSERT_EQ(c.lastMode(), Mode::started) << "launched its own, with no stray to wait for";
    const auto app = tracked();
    EXPECT_NE(app, watcher.pid());
    EXPECT_NE(app, host.pid());
    ASSERT_TRUE(loop.until([&] { return receiverUp(app); }));
    EXPECT_TRUE(c.diagnosticProcesses().helper);
    EXPECT_TRUE(c.openConnectionList(ReceiverConnectionWizard::Host::claude));
    EXPECT_EQ(launches.back(), std::vector<std::string>{"movra-desktop-receiver://connections-claude"});
    EXPECT_EQ(tracked(), app) << "the coordinator follows its receiver app, not a command";
    // Checked last, so it covers the start, the tracking and the page request together.
    EXPECT_TRUE(watcher.untouched());
    EXPECT_TRUE(host.untouched());
}

TEST_F(Coordinator, AReceiverLeftRunningFromTheRetiredTreeIsStaleAndEndedAtStart)
{
    // Stands in for a receiver whose installation was moved aside while it kept running: the same
    // bundle at the desktop path with the retired suffix.
    const auto retired = installation.copyTo(installation.desktop.string() + std::string(ReceiverCoordinator::retiredSuffix));
    const auto stray = installation.startStray(retired);
    ASSERT_TRUE(stray);
    ASSERT_TRUE(loop.until([&] { return receiverUp(*stray); }));
    auto& c = make();
    c.openAtLaunch(); // young, but running code that is no longer installed
    ASSERT_TRUE(loop.until([&] { return c.lastMode() == Mode::started; }));
    EXPECT_FALSE(running(*stray));
    const auto launched = RunningApplications::read(tracked());
    ASSERT_TRUE(launched);
    // The path tells the installed copy from the retired one, which a new process ID alone would
    // not.
    EXPECT_EQ(launched->bundlePath, fs::canonical(installation.receiver).string());
}

TEST_F(Coordinator, AFailedOpenIsRetriedOnlyWhenItWasAScheduledReopen)
{
    bool starts = false;
    auto system = installation.system(loop);
    // Copied before launch is replaced, because the replacement calls it once starts is true.
    const auto real = system.launch;
    system.launch = [&](const std::string& bundle, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment) {
        // An empty result is how a failed launch is reported.
        return starts ? real(bundle, arguments, environment) : std::optional<std::int32_t>();
    };
    coordinator = std::make_unique<ReceiverCoordinator>(installation.configuration(), std::move(system));
    coordinator->open(false, false);
    EXPECT_EQ(coordinator->lastMode(), Mode::blocked);
    EXPECT_EQ(coordinator->lastError(), std::string(ReceiverCoordinator::failureText));
    ASSERT_TRUE(coordinator->blocker());
    EXPECT_EQ(coordinator->blocker()->reason, Reason::launchFailed);
    EXPECT_TRUE(loop.armed().empty()) << "the person's or the shell's open is not retried by itself";

    starts = true;
    coordinator->open(false, false);
    ASSERT_EQ(coordinator->lastMode(), Mode::started);
    // A successful open clears the blocker left by the failed one.
    EXPECT_FALSE(coordinator->blocker());
    const auto pid = tracked();
    ASSERT_TRUE(loop.until([&] { return receiverUp(pid); }));
    // Set before the kill, so the receiver ends normally and it is the reopen 3 seconds later that
    // fails.
    starts = false;
    ASSERT_TRUE(killAndAwait(pid));
    loop.skip(3s); // the reopen fails
    EXPECT_EQ(coordinator->lastMode(), Mode::blocked);
    // The quit used the 3 second step, and the failed reopen moves on to 10 where it could have
    // started over.
    EXPECT_EQ(loop.armed(), std::vector<std::chrono::milliseconds>{10s}) << "the delays keep growing";
    starts = true;
    loop.skip(10s);
    EXPECT_EQ(coordinator->lastMode(), Mode::started);
}

TEST_F(Coordinator, AReusedReceiverRunningRetiredCodeIsReplaced)
{
    // The receiver runs from the retired copy and holds a live service lock, so two rules meet:
    // the lock speaks for reusing it, the path for replacing it. The path wins.
    const auto retired = installation.copyTo(installation.desktop.string() + std::string(ReceiverCoordinator::retiredSuffix));
    const auto stale = installation.startStray(retired);
    ASSERT_TRUE(stale);
    std::optional<std::int32_t> service;
    ASSERT_TRUE(loop.until([&] { return (service = installation.serviceOf(*stale)).has_value(); }));
    installation.writeLock(*service);
    auto& c = make();
    c.open(false, false); // it runs the live service, so it would be reused, but its code is not installed any more
    EXPECT_EQ(c.lastMode(), Mode::replacing);
    // The launch is put off by 3 seconds, which leaves the old receiver and its service time to
    // end first.
    EXPECT_EQ(loop.armed(), std::vector<std::chrono::milliseconds>{3s});
    // Both must be gone, as a service outliving its app would still hold the lock.
    ASSERT_TRUE(loop.until([&] { return !running(*stale) && !running(*service); }));
    // An init that is slow to reap leaves the ended service a zombie, which a
    // lock check by signal 0 still counts as live: the lock goes with it here.
    fs::remove(installation.stateRoot / "receiver-process.lock");
    loop.skip(3s);
    ASSERT_EQ(c.lastMode(), Mode::started)
        << (c.blocker() ? std::string(ReceiverCoordinator::describe(c.blocker()->reason)) + " " + c.blocker()->executable : "");
    const auto launched = RunningApplications::read(tracked());
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->bundlePath, fs::canonical(installation.receiver).string());
}

TEST_F(Coordinator, AnEmbeddedBundleOfAnotherEndpointOrAnInvalidCodexHomeBlocksWithoutLaunching)
{
    const struct {
        const char* name;
        // Spoils one thing, either a file of the installation or the system's environment, before
        // the coordinator is built from them.
        std::function<void(const Installation&, ReceiverCoordinator::System&)> arrange;
        Reason reason;
    } cases[] = {
        {"another endpoint",
         [](const Installation& i, ReceiverCoordinator::System&) {
             writeText(i.receiver / "Contents/Resources/receiver/service.json", R"({"endpoint":"https://x/mcp"})");
         },
         Reason::invalidBundle},
        {"relative CODEX_HOME",
         [](const Installation&, ReceiverCoordinator::System& s) { s.environment["CODEX_HOME"] = "codex"; },
         Reason::invalidEnvironment},
        {"account of another endpoint",
         [](const Installation& i, ReceiverCoordinator::System&) {
             writeText(i.stateRoot / "account.json", R"({"endpoint":"https://x/mcp"})", 0600);
         },
         Reason::accountEndpoint},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Every case gets its own installation, so a file spoiled by one cannot block the next.
        Installation fresh;
        auto system = fresh.system(loop, &launches);
        item.arrange(fresh, system);
        // A local coordinator, declared after fresh and therefore destroyed before the
        // installation it works on.
        ReceiverCoordinator c(fresh.configuration(), std::move(system));
        // Both flags are set, as for a person's open, and the launch is still blocked.
        c.open(true, true);
        EXPECT_EQ(c.lastMode(), Mode::blocked);
        ASSERT_TRUE(c.blocker());
        EXPECT_EQ(c.blocker()->reason, item.reason);
        // The list is shared by the cases, so a launch in an earlier one would show here too.
        EXPECT_TRUE(launches.empty());
    }
}

TEST_F(Coordinator, ProcessesThatCannotBeListedAreNeverTakenForNoReceiver)
{
    // A receiver whose service has not taken the lock: only the process list shows it.
    const auto stray = installation.startStray(installation.receiver);
    ASSERT_TRUE(stray);
    ASSERT_TRUE(loop.until([&] { return receiverUp(*stray); }));
    // False from the beginning, so the very first look at the processes fails.
    bool listable = false;
    auto& c = makeListable(listable);
    c.openAtLaunch();
    EXPECT_EQ(c.lastMode(), Mode::blocked);
    ASSERT_TRUE(c.blocker());
    // A failed scan must stay distinct from one that found nothing: the second would lead to a
    // launch beside the stray.
    EXPECT_EQ(c.blocker()->reason, Reason::processesUnlisted);
    EXPECT_TRUE(launches.empty()) << "no second receiver beside the running one";
    EXPECT_TRUE(running(*stray));

    // The update's gate cannot tell which receivers to stop.
    ASSERT_TRUE(c.beginUpdateTermination());
    // No value, where an empty list would tell the update that there is nothing to stop.
    EXPECT_FALSE(c.updateTerminationApplications());
    // Takes effect at once, because the wrapped scan reads the flag each time it is called.
    listable = true;
    const auto applications = c.updateTerminationApplications();
    ASSERT_TRUE(applications);
    ASSERT_EQ(applications->size(), 1U);
    EXPECT_EQ(applications->front().pid(), *stray);
    // Ending the update's hold makes the coordinator look again, so the reason moves from the
    // failed listing to the receiver itself.
    c.cancelUpdateTermination(false);
    EXPECT_EQ(c.lastMode(), Mode::blocked);
    ASSERT_TRUE(c.blocker());
    EXPECT_EQ(c.blocker()->reason, Reason::argumentsUnknown) << "listed, the receiver without a lock is seen";
    EXPECT_EQ(c.blocker()->pid, *stray);
    EXPECT_TRUE(launches.empty());
}

TEST_F(Coordinator, AReopenThatCannotListTheProcessesIsRetriedAfterTheGrowingDelays)
{
    bool listable = true;
    auto& c = makeListable(listable);
    c.open(false, false);
    ASSERT_EQ(c.lastMode(), Mode::started);
    const auto pid = tracked();
    ASSERT_TRUE(loop.until([&] { return receiverUp(pid); }));
    // Turned off before the kill. The exit is still noticed, so that does not depend on the scan;
    // the reopen does.
    listable = false;
    ASSERT_TRUE(killAndAwait(pid));
    // Fires the planned reopen, which stops at the process list before any launch.
    loop.skip(3s);
    EXPECT_EQ(c.lastMode(), Mode::blocked);
    ASSERT_TRUE(c.blocker());
    EXPECT_EQ(c.blocker()->reason, Reason::processesUnlisted);
    EXPECT_EQ(launches.size(), 1U);
    // A scan that fails during a reopen takes the next step of the delays, as a failed launch
    // does.
    EXPECT_EQ(loop.armed(), std::vector<std::chrono::milliseconds>{10s});
    listable = true;
    loop.skip(10s);
    EXPECT_EQ(c.lastMode(), Mode::started);
    // The second launch is the retry, once the list could be read and showed no receiver.
    EXPECT_EQ(launches.size(), 2U);
}
