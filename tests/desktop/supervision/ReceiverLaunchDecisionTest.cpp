// The launch-or-reuse decision over the test bundle's copy, reporting to a
// recording host; its launches are answered by the test, so nothing runs
// but receiver executables held at their first instruction.

#include "desktop/supervision/SupervisionHarness.h"

#include "desktop/supervision/ReceiverLaunchDecision.h"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace SupervisionTest;
using Mode = ReceiverCoordination::Mode;
using Reason = ReceiverCoordination::Blocker::Reason;

namespace {

// Writes down what the decision reports, in order.
class RecordingHost final : public ReceiverLaunchDecision::Host {
public:
    std::vector<std::string> events;
    // Also the host's memory: fail() and note() fill it, settle() empties it, and noted() hands it
    // back to the decision.
    std::optional<ReceiverCoordination::Blocker> blocker;
    std::optional<std::int32_t> followed;
    bool updateStop = false;

    void fail(ReceiverCoordination::Blocker failure) override
    {
        events.push_back("fail");
        blocker = std::move(failure);
    }
    // Leaves no event, so a test that compares events does not see a note; it has to look at
    // blocker.
    void note(ReceiverCoordination::Blocker shown) override { blocker = std::move(shown); }
    const std::optional<ReceiverCoordination::Blocker>& noted() const override { return blocker; }
    void setMode(Mode mode) override { events.push_back("mode " + std::string(ReceiverCoordination::word(mode))); }
    void settle(Mode mode) override
    {
        blocker.reset();
        events.push_back("settle " + std::string(ReceiverCoordination::word(mode)));
    }
    void changed() override { events.push_back("changed"); }
    void follow(const ReceiverCoordination::Application& application) override
    {
        events.push_back("follow");
        // The pid is copied because the application is only lent for the call; tests compare it
        // with the held process.
        followed = application.pid();
    }
    void reached(const ReceiverCoordination::Application&) override { events.push_back("reached"); }
    void ended(std::int32_t) override { events.push_back("ended"); }
    void reopen(bool, bool) override { events.push_back("reopen"); }
    bool stopping() const override { return updateStop; }
};

class LaunchDecision : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Replaces the launch hook after the decision was built over this same system. The hook
        // records what was asked for and starts nothing itself, except the held receiver when a
        // test wants one.
        system.launch = [this](const std::string& bundle, const std::vector<std::string>& arguments,
                               const std::vector<std::string>& environment) -> std::optional<std::int32_t> {
            launches.push_back(arguments);
            // The bundle and environment are kept for the latest launch only, while launches keeps
            // the arguments of each one.
            launchedBundle = bundle;
            launchEnvironment = environment;
            // The receiver "starts" here: running before, it would have been one to reuse.
            if (holdOnLaunch && !held) held = std::make_unique<HeldCommand>(installation.receiverExecutable(),
                                                                           std::vector<std::string>{});
            // A held process wins over answer. With neither set the hook returns nullopt, which
            // stands for a launch that started no process.
            return held ? std::optional<std::int32_t>(held->pid()) : answer;
        };
    }
    void TearDown() override { installation.endLeftovers(); }

    // Members are built in this order, and the decision takes four of the earlier ones. Tests
    // change configuration and system afterwards and expect the decision to notice, so they must
    // be altered in place and stay declared before it.
    Installation installation;
    Loop loop;
    ReceiverCoordination::Configuration configuration = installation.configuration();
    ReceiverCoordination::System system = installation.system(loop);
    ReceiverProcessFinder finder{ReceiverProcessFinder::Context::from(configuration, system)};
    RecordingHost host;
    ReceiverLaunchDecision decision{configuration, system, finder, host};
    std::optional<std::int32_t> answer;
    bool holdOnLaunch = false;
    std::unique_ptr<HeldCommand> held;
    std::vector<std::vector<std::string>> launches;
    std::string launchedBundle;
    std::vector<std::string> launchEnvironment;
};

TEST_F(LaunchDecision, WithNoReceiverRunningTheEmbeddedOneIsLaunchedWithThePageAskedFor)
{
    holdOnLaunch = true;
    // The wizard request holds for one launch: the first open asks for onboarding, the second one
    // below for the plain open page.
    decision.askWizard();
    decision.open(true, true);

    ASSERT_EQ(launches, std::vector<std::vector<std::string>>{{"movra-desktop-receiver://onboarding"}});
    ASSERT_TRUE(held);
    ASSERT_GT(held->pid(), 0);
    EXPECT_EQ(launchedBundle, finder.embeddedPath());
    EXPECT_NE(std::find(launchEnvironment.begin(), launchEnvironment.end(), "MOVRA_SESSION_MARKER=kept"),
              launchEnvironment.end())
        << "the app's own environment goes with it";
    // The order is part of the check: the mode settles first, then the new process is followed,
    // and changed comes last, when both are in place.
    EXPECT_EQ(host.events, (std::vector<std::string>{"settle started", "follow", "changed"}));
    EXPECT_EQ(host.followed, held->pid());
    ASSERT_TRUE(decision.owned());
    EXPECT_EQ(decision.owned()->pid(), held->pid());
    EXPECT_FALSE(decision.starting());

    // Owned and running: the next open keeps to it and shows its start page.
    host.events.clear();
    // This passes through the launch hook again, but held is already set, so the hook returns the
    // same pid and no second process starts. Hence "reached" in place of "follow".
    decision.open(true, true);
    EXPECT_EQ(launches.back(), std::vector<std::string>{"movra-desktop-receiver://open"});
    EXPECT_EQ(host.events, (std::vector<std::string>{"settle owned", "reached", "changed"}));
}

TEST_F(LaunchDecision, ALaunchThatFailsOrStartsSomethingElseIsAFailedLaunch)
{
    struct Case {
        const char* name;
        std::optional<std::int32_t> pid;
        Reason reason;
        std::optional<std::int32_t> blockerPid;
    };
    // The test's own pid is a live process that is certainly not the embedded receiver. The
    // blocker then names that pid, while a launch that started nothing has none to name.
    const Case cases[] = {
        {"no process started", std::nullopt, Reason::launchFailed, std::nullopt},
        {"a process outside the embedded bundle", ::getpid(), Reason::launchFailed, ::getpid()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host.events.clear();
        // holdOnLaunch stays false here, so the hook returns this value unchanged.
        answer = c.pid;
        decision.open(false, false);
        EXPECT_EQ(host.events, std::vector<std::string>{"fail"});
        ASSERT_TRUE(host.blocker);
        EXPECT_EQ(host.blocker->reason, c.reason);
        EXPECT_EQ(host.blocker->pid, c.blockerPid);
        EXPECT_FALSE(decision.owned());
        EXPECT_FALSE(decision.starting());
    }
}

TEST_F(LaunchDecision, WhatBlocksTheLaunchIsReportedAndNothingStarts)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        Reason reason;
    };
    // Each case spoils one input: the configuration, the environment or the account file. The
    // lambdas change the fixture's own objects, which the decision reads when open() is called.
    const Case cases[] = {
        {"an embedded bundle of another endpoint", [&] { configuration.endpoint = "https://other.example/mcp"; },
         Reason::invalidBundle},
        {"a relative CODEX_HOME", [&] { system.environment["CODEX_HOME"] = "relative/codex"; },
         Reason::invalidEnvironment},
        {"an account of another endpoint",
         [&] {
             writeText(installation.stateRoot / "account.json",
                       nlohmann::json{{"appAccountId", "acct-1"}, {"endpoint", "https://other.example/mcp"}}.dump(), 0600);
         },
         Reason::accountEndpoint},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Copied before arrange() and assigned back afterwards, so each case meets only its own
        // fault. The copy of system already carries the launch hook from SetUp.
        const auto keptConfiguration = configuration;
        const auto keptSystem = system;
        c.arrange();
        host.events.clear();
        decision.open(true, true);
        // launches is not cleared between cases, so a launch in an earlier case would show here as
        // well.
        EXPECT_TRUE(launches.empty());
        EXPECT_EQ(host.events, std::vector<std::string>{"fail"});
        ASSERT_TRUE(host.blocker);
        EXPECT_EQ(host.blocker->reason, c.reason);
        configuration = keptConfiguration;
        system = keptSystem;
        // Only the last case writes this file; for the others the removal finds nothing, which is
        // no error.
        fs::remove(installation.stateRoot / "account.json");
    }
}

TEST_F(LaunchDecision, DuringAnUpdateStopNothingIsRevealed)
{
    host.updateStop = true;
    // With stopping() true the request must end before the launch hook is reached.
    decision.reveal(std::nullopt, std::string("notifications"));
    EXPECT_TRUE(launches.empty());
    host.updateStop = false;
    // With the stop lifted the same request does launch, and the page name becomes the end of the
    // address. The pid answered is the test's own and no receiver, so neither "follow" nor
    // "reached" may be recorded; unlike open(), reveal() records no "fail" for it either.
    answer = ::getpid();
    decision.reveal(std::nullopt, std::string("notifications"));
    EXPECT_EQ(launches, std::vector<std::vector<std::string>>{{"movra-desktop-receiver://notifications"}});
    EXPECT_TRUE(host.events.empty()) << "no receiver of ours was reached";
}

} // namespace
