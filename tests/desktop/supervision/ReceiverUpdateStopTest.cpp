// The desktop side of the stop for an update, against the real receiver app
// of the test bundle: the test writes the receiver's receipts,
// since the receiver answers only a request of the real desktop app.

#include "desktop/supervision/SupervisionHarness.h"

#include "desktop/supervision/DesktopUpdateQuit.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/ClaudeProcessStamp.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace SupervisionTest;
using namespace ReceiverUpdateTermination;
using Mode = ReceiverCoordinator::Mode;
using Plan = DesktopUpdateGateStart::Plan;

namespace {

class UpdateStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The copy carries the stand-in service and the endpoint, so its bundle
        // manifests no longer hold; the owner check here is the process part
        // (the lock holder's parent running the embedded executable), the
        // signature part has tests of its own.
        auto system = installation.system(loop, &launches);
        system.verifyOwner = [this](std::int32_t pid) -> std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure> {
            ReceiverConsentOwner owner({true, installation.desktop.string(), "com.movra.web-desktop.dev",
                                        installation.receiver.string(), "com.movra.desktop-receiver"},
                                       ReceiverPrivateFiles(installation.stateRoot.string(), endpoint));
            if (!owner.isCurrentConsentProcess(pid)) return std::unexpected(ReceiverConsentOwner::BootstrapOwnerFailure{});
            return {};
        };
        coordinator = std::make_unique<ReceiverCoordinator>(installation.configuration(), std::move(system));
        coordinator->open(false, false);
        ASSERT_EQ(coordinator->lastMode(), Mode::started);
        receiver = *coordinator->trackedPID();
        std::optional<std::int32_t> service;
        ASSERT_TRUE(loop.until([&] { return (service = installation.serviceOf(receiver)).has_value(); }));
        installation.writeLock(*service);
        installation.writePrepared(::getpid(), loop.nowMs() + 600000);
    }
    void TearDown() override
    {
        coordinator.reset();
        installation.endLeftovers();
    }

    Store store() const { return Store(installation.stateRoot.string()); }
    std::optional<Command> command() const
    {
        const auto request = store().request();
        if (!request || !*request) return std::nullopt;
        return (*request)->command;
    }
    void receipt(Status status) const
    {
        ASSERT_TRUE(store().write(Receipt{1, *coordinator->updateAttempt(), status}));
    }
    // The attempt is made and "stop" written for the receiver.
    void stopRequested()
    {
        ASSERT_TRUE(coordinator->beginUpdateTermination());
        ASSERT_EQ(coordinator->updatePlan(), Plan::attempt) << coordinator->updateFoundStaleReceiver();
        ASSERT_EQ(coordinator->updateAttempt()->receiverPID, receiver);
        ASSERT_TRUE(coordinator->requestUpdateStop(receiver));
        ASSERT_EQ(command(), Command::stop);
    }

    // A whole update quit, wired as the desktop app wires it, with a relay
    // watcher of Claude Code's running beside the receiver, its executable
    // replaced on disk meanwhile when `replaced` (as an earlier update leaves it).
    void quitBesideARelayWatcher(bool replaced)
    {
        HeldCommand watcher(installation.receiverExecutable(), installation.relayWatch());
        ASSERT_GT(watcher.pid(), 0);
        stopRequested();
        if (replaced) {
            const fs::path fresh = installation.receiverExecutable().string() + ".new";
            fs::copy_file(installation.receiverExecutable(), fresh);
            fs::rename(fresh, installation.receiverExecutable());
        }
        const auto applications = coordinator->updateTerminationApplications();
        ASSERT_TRUE(applications);
        ASSERT_EQ(applications->size(), 1U);
        EXPECT_EQ(applications->front().pid(), receiver) << "a relay watcher is no receiver app";
        EXPECT_FALSE(coordinator->terminateStrayReceiver(watcher.pid()));
        const auto processes = coordinator->updateTerminationProcesses();
        ASSERT_TRUE(processes);

        ReceiverCoordinator* c = coordinator.get();
        DesktopUpdateQuitWait wait({[this] { return loop.nowMs(); },
                                    [this](std::chrono::milliseconds delay, std::function<void()> fire) {
                                        return loop.schedule(delay, std::move(fire));
                                    },
                                    [](std::int32_t pid, const std::string& executable) {
                                        return DesktopUpdateHostOwnership::relayWatch(pid, executable);
                                    },
                                    {}});
        DesktopUpdateQuitWait::Begin begin;
        begin.applications = *applications;
        begin.processes = *processes;
        begin.launchInFlight = [c] { return c->updateLaunchInFlight() || !c->updateStopReady(); };
        begin.currentApplications = [c] { return c->updateTerminationApplications(); };
        begin.currentProcesses = [c] { return c->updateTerminationProcesses(); };
        begin.requestApplicationStop = [c](std::int32_t pid) {
            return c->requestUpdateStop(pid) || c->terminateStrayReceiver(pid);
        };
        bool finished = false;
        begin.completion = [&finished](bool) { finished = true; };
        ASSERT_TRUE(wait.begin(std::move(begin)));
        // Past the first phase, where what remains is forced to end, and past the grace after it.
        ASSERT_TRUE(loop.until([&] {
            loop.skip(1s);
            return finished;
        }));
        ASSERT_TRUE(wait.lastOutcome());
        EXPECT_EQ(wait.lastOutcome()->remaining.relays, 1) << "the watcher was waited for and left running";
        EXPECT_TRUE(watcher.untouched()) << "neither asked to end nor killed";
    }

    Installation installation;
    Loop loop;
    std::vector<std::vector<std::string>> launches;
    std::unique_ptr<ReceiverCoordinator> coordinator;
    std::int32_t receiver = 0;
};

} // namespace

TEST_F(UpdateStop, AReadyReceiptIsAnsweredWithExitEveryTimeAndOnlyForTheAttemptsReceiver)
{
    stopRequested();
    EXPECT_FALSE(coordinator->requestUpdateStop(receiver + 1)) << "another application gets no stop";
    EXPECT_FALSE(coordinator->beginUpdateTermination()) << "one update stop at a time";
    EXPECT_FALSE(coordinator->updateStopReady()) << "no receipt yet";
    receipt(Status::failed);
    EXPECT_FALSE(coordinator->updateStopReady());
    EXPECT_EQ(command(), Command::stop);
    receipt(Status::readyToExit);
    EXPECT_TRUE(coordinator->updateStopReady());
    EXPECT_EQ(command(), Command::exit);
    ASSERT_TRUE(store().write(Request{1, *coordinator->updateAttempt(), Command::stop}));
    EXPECT_TRUE(coordinator->updateStopReady());
    EXPECT_EQ(command(), Command::exit) << "written again on every poll";

    // While the update stop runs, nothing opens or reveals the receiver.
    coordinator->open(true, true);
    EXPECT_EQ(launches.size(), 1U);
}

TEST_F(UpdateStop, ACancelledUpdateLetsTheStoppedReceiverExitAndOpensItAgain)
{
    stopRequested();
    receipt(Status::readyToExit);
    coordinator->cancelUpdateTermination(true);
    EXPECT_EQ(command(), Command::cancel);
    EXPECT_TRUE(coordinator->updateRecoveryPending());
    EXPECT_FALSE(coordinator->beginUpdateTermination()) << "not while a recovery is pending";
    // The receiver had stopped its service: the recovery tells it to exit.
    ASSERT_TRUE(loop.until([&] { return command() == Command::exit; }));
    ::kill(receiver, SIGTERM); // as the receiver does on "exit"
    ASSERT_TRUE(loop.until([&] { return !coordinator->updateRecoveryPending(); }));
    EXPECT_EQ(coordinator->lastMode(), Mode::started);
    ASSERT_TRUE(coordinator->trackedPID());
    EXPECT_NE(*coordinator->trackedPID(), receiver);
    EXPECT_EQ(launches.size(), 2U);
    loop.skip(400s);
    EXPECT_EQ(launches.size(), 2U) << "the ended receiver's own reopen does not launch a second one";
}

TEST_F(UpdateStop, AReceiverThatCancelledWithoutStoppingKeepsRunning)
{
    stopRequested();
    coordinator->cancelUpdateTermination(true);
    receipt(Status::cancelledWithoutStop);
    ASSERT_TRUE(loop.until([&] { return !coordinator->updateRecoveryPending(); }));
    EXPECT_EQ(coordinator->lastMode(), Mode::owned);
    EXPECT_EQ(coordinator->trackedPID(), receiver);
    EXPECT_EQ(command(), Command::cancel);
    EXPECT_EQ(launches.size(), 1U);
}

TEST_F(UpdateStop, AReceiverLeftInTheRetiredTreeIsListedAndAskedToEnd)
{
    const auto retired = installation.copyTo(installation.desktop.string() + std::string(ReceiverCoordinator::retiredSuffix));
    // Its own home keeps it off the running receiver's lock; nothing on its
    // command line says so, so it counts as one of this state root.
    const auto otherHome = fs::path(installation.temp.path()) / "other-home";
    const auto stray = installation.startStray(retired, {}, {{"HOME", otherHome.string()}});
    ASSERT_TRUE(stray);
    ASSERT_TRUE(loop.until([&] { return installation.serviceOf(*stray).has_value(); }));
    ASSERT_TRUE(coordinator->beginUpdateTermination());
    EXPECT_EQ(coordinator->updatePlan(), Plan::attempt);
    const auto applications = coordinator->updateTerminationApplications();
    ASSERT_TRUE(applications);
    std::set<std::int32_t> listed;
    for (const auto& application : *applications) listed.insert(application.pid());
    EXPECT_TRUE(listed.contains(receiver));
    EXPECT_TRUE(listed.contains(*stray)) << "the receiver left in the retired tree is ours to end";
    EXPECT_FALSE(coordinator->requestUpdateStop(*stray));
    EXPECT_TRUE(coordinator->terminateStrayReceiver(*stray));
    EXPECT_TRUE(loop.until([&] { return !RunningApplications::read(*stray, false); }));
    EXPECT_FALSE(coordinator->terminateStrayReceiver(receiver)) << "the attempt's receiver is stopped by the handshake";
    const auto executables = coordinator->updateTerminationExecutables();
    ASSERT_TRUE(executables);
    EXPECT_EQ(executables->size(), 4U);
}

TEST_F(UpdateStop, AServiceThatEndedDuringTheStopLeavesTheReceiversListable)
{
    stopRequested();
    // The service lock still names the service once it ended: first as a
    // zombie its parent has not collected, then as a freed pid.
    const pid_t ended = ::fork();
    ASSERT_GE(ended, 0);
    if (ended == 0) ::_exit(0);
    installation.writeLock(ended);
    ASSERT_TRUE(loop.until([&] {
        const auto stamp = ClaudeProcessStamp::openProcess(ended);
        const auto fields = stamp ? ClaudeProcessStamp::readStatAt(stamp->get()) : std::nullopt;
        return fields && fields->state == 'Z';
    }));
    for (const bool reaped : {false, true}) {
        SCOPED_TRACE(reaped ? "gone" : "zombie");
        if (reaped) {
            ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
        }
        const auto applications = coordinator->updateTerminationApplications();
        ASSERT_TRUE(applications);
        ASSERT_EQ(applications->size(), 1U);
        EXPECT_EQ(applications->front().pid(), receiver);
        EXPECT_TRUE(coordinator->updateTerminationProcesses());
    }
}

TEST_F(UpdateStop, AnUpdateQuitNeverAsksARelayWatcherToEndNorKillsIt)
{
    quitBesideARelayWatcher(false);
}

TEST_F(UpdateStop, ARelayWatcherWhoseExecutableWasReplacedOnDiskIsStillNeverKilled)
{
    quitBesideARelayWatcher(true);
}
