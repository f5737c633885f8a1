// The desktop side of the stop for an update, against the real receiver app
// of the test bundle: the test writes the receiver's receipts,
// since the receiver answers only a request of the real desktop app.

#include "desktop/supervision/SupervisionHarness.h"

#include "desktop/updates/DesktopUpdateQuit.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/ProcessStamp.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <thread>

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
                                        installation.receiver.string(), "com.movra.desktop-receiver", {}},
                                       ReceiverPrivateFiles(installation.stateRoot.string(), endpoint));
            if (!owner.isCurrentConsentProcess(pid)) return std::unexpected(ReceiverConsentOwner::BootstrapOwnerFailure{});
            return {};
        };
        wire(system);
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

    // What a test changes in the coordinator's system before it is made.
    virtual void wire(ReceiverCoordinator::System& system) { (void)system; }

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

        DesktopUpdateQuitWait wait(waitSystem());
        auto begin = DesktopUpdateQuitWait::Begin::over(*coordinator);
        begin.applications = *applications;
        begin.processes = *processes;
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

    // The quit's wait on this test's loop, as the desktop app makes it.
    DesktopUpdateQuitWait::System waitSystem()
    {
        return {[this] { return loop.nowMs(); },
                [this](std::chrono::milliseconds delay, std::function<void()> fire) {
                    return loop.schedule(delay, std::move(fire));
                },
                [](std::int32_t pid, const std::string& executable) {
                    return DesktopUpdateHostOwnership::relayWatch(pid, executable);
                },
                {}};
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
        const auto stamp = ProcessStamp::openProcess(ended);
        const auto fields = stamp ? ProcessStamp::readStatAt(stamp->get()) : std::nullopt;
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

namespace {

// What happens while the receiver's owner check is still out.
enum class Meanwhile : std::uint8_t { nothing, receiverEnds, cancelled, begunAgain, waitRunsOut };

struct HeldCase {
    const char* name;
    Meanwhile meanwhile;
    bool verdict; // what the check answers at last
    Plan plan;    // after its answer
    // Whether the wait asks the receiver to stop once the check is over; none
    // where the forced end races the asking.
    std::optional<bool> receiverAsked;
    bool stopWritten; // "stop" through the handshake
};

void PrintTo(const HeldCase& held, std::ostream* out) { *out << held.name; }

// The owner check of the worker thread it runs on.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<bool> verdict;
};
thread_local std::shared_ptr<Gate> heldGate;

// Each owner check runs on a worker of its own and is held there until the
// test answers it; its answer comes back through the loop, as a worker's does
// in the app.
class HeldOwnerCheck : public UpdateStop, public ::testing::WithParamInterface<HeldCase> {
protected:
    void wire(ReceiverCoordinator::System& system) override
    {
        system.work = [this](std::function<void()> job) {
            auto gate = gates.emplace_back(std::make_shared<Gate>());
            workers.emplace_back([gate, job = std::move(job)] {
                heldGate = gate;
                job();
            });
        };
        system.post = [this](std::function<void()> fire) { loop.post(std::move(fire)); };
        system.verifyOwner = [verify = system.verifyOwner](std::int32_t pid)
            -> std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure> {
            const auto gate = heldGate;
            std::unique_lock lock(gate->mutex);
            // Unanswered, the test has failed already: the check then fails too.
            gate->changed.wait_for(lock, TestSupport::scaled(std::chrono::seconds(120)), [&] { return gate->verdict.has_value(); });
            if (gate->verdict != true) return std::unexpected(ReceiverConsentOwner::BootstrapOwnerFailure{});
            return verify(pid);
        };
    }
    void TearDown() override
    {
        for (std::size_t index = 0; index < gates.size(); ++index) answer(index, false);
        for (auto& worker : workers)
            if (worker.joinable()) worker.join();
        UpdateStop::TearDown();
    }

    void answer(std::size_t index, bool verdict)
    {
        auto& gate = *gates.at(index);
        std::lock_guard lock(gate.mutex);
        if (!gate.verdict) gate.verdict = verdict;
        gate.changed.notify_all();
    }
    // Answers the check and lets the loop take its answer.
    void answered(std::size_t index, bool verdict)
    {
        answer(index, verdict);
        workers.at(index).join();
        loop.turn(0ms);
    }

    std::vector<std::shared_ptr<Gate>> gates;
    std::vector<std::thread> workers;
};

} // namespace

TEST_P(HeldOwnerCheck, TheQuitWaitsForTheOwnerCheckWithoutBlockingTheLoop)
{
    const auto& held = GetParam();
    loop.freeze();
    ASSERT_TRUE(coordinator->beginUpdateTermination());
    ASSERT_TRUE(coordinator->updateOwnerCheckPending());
    EXPECT_EQ(coordinator->updatePlan(), Plan::end) << "until the check says yes, the plan of a failed one";
    EXPECT_FALSE(coordinator->updateAttempt());
    EXPECT_FALSE(coordinator->updateStopReady()) << "not ready while the check runs";

    const auto applications = coordinator->updateTerminationApplications();
    const auto processes = coordinator->updateTerminationProcesses();
    ASSERT_TRUE(applications && processes);
    auto wait = std::make_unique<DesktopUpdateQuitWait>(waitSystem());
    auto begin = DesktopUpdateQuitWait::Begin::over(*coordinator);
    begin.applications = *applications;
    begin.processes = *processes;
    std::set<std::int32_t> asked;
    begin.requestApplicationStop = [&asked, ask = begin.requestApplicationStop](std::int32_t pid) {
        asked.insert(pid);
        return ask(pid);
    };
    std::optional<bool> finished;
    begin.completion = [&finished](bool proceed) { finished = proceed; };
    ASSERT_TRUE(wait->begin(std::move(begin)));

    // The check runs on its worker while the loop goes on: the wait looks
    // again every tick, asks nobody and does not end.
    for (int tick = 0; tick < 20; ++tick) loop.skip(100ms);
    EXPECT_TRUE(wait->waiting());
    EXPECT_FALSE(finished);
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(command());

    switch (held.meanwhile) {
    case Meanwhile::nothing: break;
    case Meanwhile::receiverEnds:
        ASSERT_EQ(::kill(receiver, SIGKILL), 0);
        ASSERT_TRUE(loop.until([&] {
            const auto listed = coordinator->updateTerminationApplications();
            return listed && listed->empty();
        }));
        break;
    case Meanwhile::cancelled:
    case Meanwhile::begunAgain:
        // The person kept the app: the wait is over and the stop cancelled.
        wait.reset();
        coordinator->cancelUpdateTermination(false);
        if (held.meanwhile == Meanwhile::begunAgain) {
            ASSERT_TRUE(coordinator->beginUpdateTermination());
            ASSERT_EQ(gates.size(), 2U);
        }
        break;
    case Meanwhile::waitRunsOut:
        ASSERT_TRUE(loop.until([&] {
            loop.skip(1s);
            return !coordinator->updateOwnerCheckPending();
        }));
        EXPECT_FALSE(finished) << "what still runs is forced to end first";
        break;
    }

    answered(0, held.verdict);
    EXPECT_EQ(coordinator->updatePlan(), held.plan);
    EXPECT_EQ(coordinator->updateAttempt().has_value(), held.plan == Plan::attempt);
    EXPECT_EQ(coordinator->updateOwnerCheckPending(), held.meanwhile == Meanwhile::begunAgain)
        << "a late answer is not the newer stop's";
    if (!wait) {
        EXPECT_FALSE(command());
        return;
    }
    if (held.plan == Plan::attempt) {
        EXPECT_EQ(coordinator->updateAttempt()->receiverPID, receiver);
    }

    for (int tick = 0; tick < 3; ++tick) loop.skip(100ms);
    if (held.receiverAsked) {
        EXPECT_EQ(asked.contains(receiver), *held.receiverAsked);
    }
    EXPECT_EQ(command() == Command::stop, held.stopWritten);
    if (held.stopWritten) {
        EXPECT_FALSE(finished) << "the quit waits for the receiver's receipt";
        receipt(Status::readyToExit);
        ASSERT_TRUE(loop.until([&] {
            loop.skip(100ms);
            return command() == Command::exit;
        }));
        ::kill(receiver, SIGTERM); // as the receiver does on "exit"
    }
    ASSERT_TRUE(loop.until([&] {
        loop.skip(1s);
        return finished.has_value();
    }));
}

INSTANTIATE_TEST_SUITE_P(
    UpdateStop, HeldOwnerCheck,
    ::testing::Values(HeldCase{"verified", Meanwhile::nothing, true, Plan::attempt, true, true},
                      HeldCase{"rejected", Meanwhile::nothing, false, Plan::end, true, false},
                      HeldCase{"receiverGone", Meanwhile::receiverEnds, true, Plan::end, false, false},
                      HeldCase{"cancelled", Meanwhile::cancelled, true, Plan::end, false, false},
                      HeldCase{"begunAgain", Meanwhile::begunAgain, true, Plan::end, false, false},
                      HeldCase{"waitRanOut", Meanwhile::waitRunsOut, true, Plan::end, std::nullopt, false}),
    [](const ::testing::TestParamInfo<HeldCase>& tested) { return std::string(tested.param.name); });

// The update stop on its own, with a host that follows what the test says
// and records the opens it asks for; receiver executables held at their
// first instruction stand for receivers.
namespace {

class UpdateStopHost final : public ReceiverUpdateStop::Host {
public:
    std::vector<ReceiverCoordination::Application> following;
    bool inFlight = false;
    int opens = 0;

    std::vector<ReceiverCoordination::Application> followed() const override { return following; }
    bool launchInFlight() const override { return inFlight; }
    bool reopenAfterUpdate(std::int32_t) override { return true; }
    void openAgain() override { ++opens; }
};

class UpdateStopRole : public ::testing::Test {
protected:
    void TearDown() override { installation.endLeftovers(); }

    ReceiverCoordination::Application follow(std::int32_t pid) const
    {
        auto process = RunningApplications::read(pid);
        EXPECT_TRUE(process);
        auto handle = process ? RunningApplications::Handle::open(*process) : std::nullopt;
        EXPECT_TRUE(handle);
        return {*process, std::make_shared<RunningApplications::Handle>(std::move(*handle)), std::nullopt};
    }

    Installation installation;
    Loop loop;
    ReceiverCoordination::Configuration configuration = installation.configuration();
    ReceiverCoordination::System system = installation.system(loop);
    ReceiverProcessFinder finder{ReceiverProcessFinder::Context::from(configuration, system)};
    UpdateStopHost host;
    ReceiverUpdateStop stop{configuration, system, finder, host};
};

} // namespace

TEST_F(UpdateStopRole, WithNoReceiverFollowedThereIsNothingToStopAndTheCancelOpensAgain)
{
    ASSERT_TRUE(stop.begin());
    EXPECT_TRUE(stop.underWay());
    EXPECT_EQ(stop.plan(), Plan::none);
    EXPECT_FALSE(stop.ownerCheckPending());
    EXPECT_TRUE(stop.ready()) << "no attempt waits for a receipt";
    EXPECT_FALSE(stop.begin()) << "one stop at a time";
    EXPECT_FALSE(stop.request(::getpid())) << "no attempt to ask";

    stop.cancel(true);
    EXPECT_FALSE(stop.underWay());
    EXPECT_FALSE(stop.recoveryPending()) << "nothing had stopped";
    EXPECT_EQ(host.opens, 1);
}

TEST_F(UpdateStopRole, AFollowedReceiverWhoseOwnerCheckFailsIsToBeEndedAndProtected)
{
    HeldCommand receiver(installation.receiverExecutable(), {});
    ASSERT_GT(receiver.pid(), 0);
    host.following.push_back(follow(receiver.pid()));
    int checks = 0;
    system.verifyOwner = [&checks](std::int32_t) -> std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure> {
        ++checks;
        return std::unexpected(ReceiverConsentOwner::BootstrapOwnerFailure{});
    };

    ASSERT_TRUE(stop.begin());
    EXPECT_EQ(checks, 1) << "without a worker the check runs in place";
    EXPECT_EQ(stop.plan(), Plan::end);
    EXPECT_FALSE(stop.attempt());
    const auto protectedPIDs = stop.protectedPIDs();
    ASSERT_TRUE(protectedPIDs);
    EXPECT_TRUE(protectedPIDs->contains(receiver.pid())) << "no process list ends it behind the stop's back";
    const auto applications = stop.applications();
    ASSERT_TRUE(applications);
    ASSERT_EQ(applications->size(), 1U);
    EXPECT_EQ(applications->front().pid(), receiver.pid());
    const auto executables = stop.executables();
    ASSERT_TRUE(executables);
    EXPECT_TRUE(executables->contains(fs::canonical(installation.receiverExecutable()).string()));
    EXPECT_TRUE(receiver.untouched()) << "the stop's lists end nobody";

    stop.discardRecovery();
    stop.cancel(false);
    EXPECT_EQ(host.opens, 1);
}
