/*
 * Drives the receiver's way of ending the desktop app: pick the app that belongs to the outer
 * bundle, ask it to quit, then poll until it is gone or a deadline passes. The stop policy is
 * checked on its own as a small state object. Run is tried first with fake applications and
 * made-up times, so those tests never sleep, and then with real child processes started from a
 * temporary bundle. In both, start() either fails at once or returns a run whose poll() gives
 * false while waiting, true once ended and an error at the deadline.
 */
#include "handshakes/ReceiverCompleteQuit.h"
#include "handshakes/ReceiverGracefulStopPolicy.h"

#include "platform/SigningTestSupport.h"
#include "support/DescriptorsExhausted.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <thread>

using namespace ReceiverCompleteQuit;
using namespace std::chrono_literals;

namespace {

// The fake tests only compare these as text, so nothing has to exist at the path. Keep `outer`
// first: `executable` is built from it, and constants in one source file are initialised from top
// to bottom.
const std::string outer = "/opt/Movra Desktop.app";
const std::string executable = outer + "/Contents/MacOS/MovraDesktop";
const std::string identifier = "com.movra.web-desktop.prod";

// A fake running application that records what it was asked.
struct Fake {
    // Changed by the test alone. Being asked does not set it, so a fake can stay "asked but still
    // running".
    bool terminated = false;
    // The answer terminate() gives; false plays an app whose quit request fails.
    bool accepts = true;
    int asked = 0;
};

// The defaults describe exactly the expected desktop app, so a test spells out just what differs.
// Both callbacks share ownership of the fake, which lets a test change it after start() has taken
// the application and have the run notice.
Application application(const std::shared_ptr<Fake>& fake, std::string bundle = outer,
                        std::optional<std::string> path = executable, std::optional<std::string> id = identifier)
{
    return Application{.bundlePath = std::move(bundle),
                       .executablePath = std::move(path),
                       .identifier = std::move(id),
                       .isTerminated = [fake] { return fake->terminated; },
                       .terminate = [fake] {
                           // Counted before answering, so a refused request still shows up as
                           // asked once.
                           ++fake->asked;
                           return fake->accepts;
                       }};
}

} // namespace

TEST(ReceiverGracefulStopPolicy, AStopIsRequestedOnceAndNeverAfterAnAcknowledgedOne)
{
    ReceiverGracefulStopPolicy policy;
    // With false, leaving is allowed from the start. With true it takes an acknowledged stop,
    // which is why the same call passes after complete(true) below.
    EXPECT_TRUE(policy.canExit(false));
    EXPECT_FALSE(policy.canExit(true));
    EXPECT_TRUE(policy.begin());
    EXPECT_FALSE(policy.begin()) << "already under way";
    policy.complete(false);
    // A failed stop brings back the initial state, and that is what lets the next begin() succeed.
    EXPECT_EQ(policy, (ReceiverGracefulStopPolicy{.requested = false, .acknowledged = false}));
    EXPECT_TRUE(policy.begin()) << "a failed stop may be tried again";
    policy.complete(true);
    EXPECT_TRUE(policy.canExit(true));
    EXPECT_FALSE(policy.begin());
    policy.complete(false);
    EXPECT_TRUE(policy.acknowledged) << "nothing was requested, nothing changes";
}

TEST(ReceiverCompleteQuit, OnlyTheExpectedOuterAppIsAskedAndAwaited)
{
    const auto start = Clock::now();
    const auto desktop = std::make_shared<Fake>();
    const auto ended = std::make_shared<Fake>(Fake{.terminated = true});
    const auto elsewhere = std::make_shared<Fake>();
    // The ended copy also has a wrong executable path. Were it not skipped for having ended, it
    // would make start() fail with invalidMain, as in the Refusals test, so success here shows
    // that ended copies drop out before identities are compared.
    auto run = Run::start({application(desktop), application(ended, outer, "/other"),
                           application(elsewhere, "/opt/Other.app", "/opt/Other.app/Contents/MacOS/Other", "x")},
                          outer, executable, identifier, 30s, start);
    ASSERT_TRUE(run);
    EXPECT_EQ(desktop->asked, 1);
    EXPECT_EQ(ended->asked + elsewhere->asked, 0) << "ended copies and other bundles are left alone";
    EXPECT_EQ(run->poll(start + 29s), false);
    // The second poll uses the same instant, 29 s, so the answer can change only because the app
    // ended, not because time passed.
    desktop->terminated = true;
    EXPECT_EQ(run->poll(start + 29s), true);
}

TEST(ReceiverCompleteQuit, NothingRunningMeansTheReceiverStopsAtOnce)
{
    // An empty list is a success with nothing to wait for: ended() holds before any poll.
    const auto run = Run::start({}, outer, executable, identifier, 30s, Clock::now());
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->ended());
}

TEST(ReceiverCompleteQuit, Refusals)
{
    // `asked` is the number of requests the odd application must have received.
    struct Case {
        const char* name;
        std::optional<std::string> path;
        std::optional<std::string> id;
        bool accepts;
        Failure failure;
        int asked;
    };
    // The first four cases differ in identity and must fail before a request goes out. The last
    // has the right identity, is asked once and declines.
    const Case cases[] = {
        {"another identifier", executable, "com.movra.web-desktop.dev", true, Failure::invalidMain, 0},
        {"no identifier", executable, std::nullopt, true, Failure::invalidMain, 0},
        {"another executable", outer + "/Contents/MacOS/Other", identifier, true, Failure::invalidMain, 0},
        {"no executable", std::nullopt, identifier, true, Failure::invalidMain, 0},
        {"request refused", executable, identifier, false, Failure::mainNotStopped, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto good = std::make_shared<Fake>();
        const auto odd = std::make_shared<Fake>(Fake{.accepts = c.accepts});
        // The good application stands before the odd one on purpose. If start() asked while still
        // walking the list, the good one would already have been told to quit when the odd one was
        // found.
        EXPECT_EQ(Run::start({application(good), application(odd, outer, c.path, c.id)}, outer, executable, identifier,
                             30s, Clock::now())
                      .error(),
                  c.failure);
        EXPECT_EQ(odd->asked, c.asked);
        // When a request is refused, this test leaves open whether the good app was asked as well;
        // it just must not be asked twice.
        EXPECT_LE(good->asked, 1);
        if (c.failure == Failure::invalidMain) {
            EXPECT_EQ(good->asked, 0) << "nothing is asked to quit";
        }
    }
}

TEST(ReceiverCompleteQuit, TheWaitEndsAtItsDeadline)
{
    const auto start = Clock::now();
    const auto stubborn = std::make_shared<Fake>();
    const auto run = Run::start({application(stubborn)}, outer, executable, identifier, 30s, start);
    ASSERT_TRUE(run);
    // The limit itself counts as too late: at 29.999 s the run still waits, at exactly 30 s it
    // fails.
    EXPECT_EQ(run->poll(start + 30s - 1ms), false);
    EXPECT_EQ(run->poll(start + 30s), std::unexpected(Failure::mainNotStopped));
}

namespace {

// Lays out a small app bundle on disk, so that the tests can list, ask and await real processes
// running from it.
class ReceiverCompleteQuitProcesses : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle_ = folder_ / "Movra Desktop.app";
        std::filesystem::create_directories(bundle_ + "/Contents/MacOS");
        // The identifier is the one most tests below hand to start(), and the executable's name
        // must match the file copied next.
        SigningTestSupport::writeFile(bundle_ + "/Contents/Info.plist",
                                      "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                      "<key>CFBundleIdentifier</key><string>com.movra.web-desktop.dev</string>"
                                      "<key>CFBundleExecutable</key><string>MovraDesktop</string></dict></plist>");
        executable_ = bundle_ + "/Contents/MacOS/MovraDesktop";
        // A copy, not a symbolic link: Linux reports a link's target as the running executable,
        // which would lie outside this bundle.
        SigningTestSupport::copyFile(HANDSHAKES_RUNNING_CHILD, executable_);
        ::chmod(executable_.c_str(), 0755);
    }

    // Polls like the owner's 0.1-second timer until the run settles.
    std::expected<bool, Failure> settle(const ReceiverCompleteQuit::Run& run) const
    {
        // There is no limit here; the loop ends because poll() turns into an error at the run's
        // own deadline.
        for (;;) {
            const auto result = run.poll(Clock::now());
            // The error is tested first, since only a result without one may be dereferenced. A
            // plain false means keep waiting.
            if (!result || *result) return result;
            std::this_thread::sleep_for(100ms);
        }
    }

    SigningTestSupport::TempDir folder_;
    std::string bundle_;
    std::string executable_;
};

} // namespace

TEST_F(ReceiverCompleteQuitProcesses, ADesktopAppThatHonoursTheRequestEnds)
{
    TestSupport::ReadyChild desktop(executable_, {executable_});
    ASSERT_TRUE(desktop.ready());
    const auto run = ReceiverCompleteQuit::Run::start(runningApplications().value(), bundle_, executable_, "com.movra.web-desktop.dev", 5s,
                                Clock::now());
    ASSERT_TRUE(run);
    // The child is not reaped until the next line, so the run has to count a process that has
    // exited but still awaits its parent as ended.
    EXPECT_EQ(settle(*run), true);
    // Ended by SIGTERM, so the request was the polite signal and not SIGKILL.
    EXPECT_EQ(desktop.reap(), SIGTERM);
}

TEST_F(ReceiverCompleteQuitProcesses, ADesktopAppThatIgnoresTheRequestKeepsTheReceiverRunning)
{
    TestSupport::ReadyChild desktop(executable_, {executable_, "--ignore-term"});
    // Being ready matters here: a SIGTERM that arrived before the child ignored it would end the
    // child and spoil the case.
    ASSERT_TRUE(desktop.ready());
    // Taken before the processes are listed and used as the run's start, so the elapsed time below
    // is measured from the same point as the deadline.
    const auto started = Clock::now();
    const auto run = ReceiverCompleteQuit::Run::start(runningApplications().value(), bundle_, executable_, "com.movra.web-desktop.dev", 500ms,
                                started);
    ASSERT_TRUE(run);
    EXPECT_EQ(settle(*run), std::unexpected(Failure::mainNotStopped));
    EXPECT_GE(Clock::now() - started, 500ms);
    // Running out of time is not taken for the app's end.
    EXPECT_FALSE(run->ended());
}

TEST_F(ReceiverCompleteQuitProcesses, AnotherIdentifierAtTheOuterPathIsNeverAsked)
{
    TestSupport::ReadyChild desktop(executable_, {executable_});
    ASSERT_TRUE(desktop.ready());
    // Path and process are as in the passing test; only ".prod" instead of the bundle's ".dev"
    // makes the difference.
    EXPECT_EQ(ReceiverCompleteQuit::Run::start(runningApplications().value(), bundle_, executable_, "com.movra.web-desktop.prod", 5s, Clock::now())
                  .error(),
              Failure::invalidMain);
    // A signal sent by mistake needs a moment to take effect, so the check waits for it.
    std::this_thread::sleep_for(200ms);
    // With WNOHANG, waitpid gives 0 for a child that has not ended and its pid for one that has.
    EXPECT_EQ(::waitpid(desktop.pid(), nullptr, WNOHANG), 0) << "still running";
}

// The update helper lies beside the desktop app's executable but is no
// desktop app: it is neither asked to end nor waited for.
TEST_F(ReceiverCompleteQuitProcesses, AToolBesideTheMainExecutableIsNeitherAskedNorAwaited)
{
    const std::string helper = bundle_ + "/Contents/MacOS/movra-update-helper";
    // The same program that ends on SIGTERM in the first process test, so its survival shows that
    // no request reached it.
    SigningTestSupport::copyFile(HANDSHAKES_RUNNING_CHILD, helper);
    ::chmod(helper.c_str(), 0755);
    for (const bool desktopRuns : {false, true}) {
        SCOPED_TRACE(desktopRuns ? "with the desktop app" : "the helper alone");
        TestSupport::ReadyChild running(helper, {helper});
        ASSERT_TRUE(running.ready());
        std::optional<TestSupport::ReadyChild> desktop;
        if (desktopRuns) {
            desktop.emplace(executable_, std::vector<std::string>{executable_});
            ASSERT_TRUE(desktop->ready());
        }
        const auto run = ReceiverCompleteQuit::Run::start(runningApplications().value(), bundle_, executable_,
                                                          "com.movra.web-desktop.dev", 5s, Clock::now());
        ASSERT_TRUE(run);
        // If the helper were awaited, this would come back as mainNotStopped after 5 s.
        EXPECT_EQ(settle(*run), true);
        if (desktop) {
            EXPECT_EQ(desktop->reap(), SIGTERM);
        }
        EXPECT_EQ(::waitpid(running.pid(), nullptr, WNOHANG), 0) << "the helper still runs";
    }
}

// A desktop app whose handle cannot be taken counts as ended only when it is
// gone; a live one is not stopped over, and the receiver keeps running.
TEST_F(ReceiverCompleteQuitProcesses, ADesktopAppThatCannotBePinnedCountsAsEndedOnlyWhenGone)
{
    {
        SCOPED_TRACE("still running");
        TestSupport::ReadyChild desktop(executable_, {executable_});
        ASSERT_TRUE(desktop.ready());
        // Passing an opener that returns nothing plays a handle that cannot be taken, while the
        // child itself is alive and listed.
        const auto applications =
            runningApplications([](const RunningApplications::Application&) -> std::optional<RunningApplications::Handle> {
                return std::nullopt;
            });
        ASSERT_TRUE(applications);
        // The failure comes from start() itself, not from a wait that runs out.
        EXPECT_EQ(ReceiverCompleteQuit::Run::start(*applications, bundle_, executable_, "com.movra.web-desktop.dev", 5s,
                                                   Clock::now())
                      .error(),
                  Failure::mainNotStopped);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(::waitpid(desktop.pid(), nullptr, WNOHANG), 0) << "still running";
    }
    {
        SCOPED_TRACE("gone before its handle was taken");
        TestSupport::ReadyChild desktop(executable_, {executable_});
        ASSERT_TRUE(desktop.ready());
        // The opener is called between listing a process and holding it, which gives the test a
        // place to end the child in that gap.
        const auto applications = runningApplications([&](const RunningApplications::Application& process) {
            if (process.pid == desktop.pid()) {
                ::kill(desktop.pid(), SIGKILL);
                // Without reaping, the dead child would keep its pid as a zombie; after it the
                // process is truly gone when open() runs.
                desktop.reap();
            }
            return RunningApplications::Handle::open(process);
        });
        ASSERT_TRUE(applications);
        const auto run = ReceiverCompleteQuit::Run::start(*applications, bundle_, executable_,
                                                          "com.movra.web-desktop.dev", 5s, Clock::now());
        ASSERT_TRUE(run);
        EXPECT_TRUE(run->ended());
    }
}

// With no descriptor left the processes cannot even be listed: that is no
// sign that the desktop app has ended.
TEST_F(ReceiverCompleteQuitProcesses, ProcessesThatCannotBeListedAreNotTakenForEnded)
{
    TestSupport::ReadyChild desktop(executable_, {executable_});
    ASSERT_TRUE(desktop.ready());
    // Created after the child, because starting a process may itself need descriptors.
    TestSupport::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    const auto listed = runningApplications();
    // Descriptors come back before the results are judged, so that the checks and the clean-up can
    // work normally.
    ASSERT_TRUE(exhausted.restore());
    // An error, not an empty list: Run::start takes an empty list for "nothing running" and
    // reports the end at once.
    EXPECT_FALSE(listed);
    EXPECT_EQ(::waitpid(desktop.pid(), nullptr, WNOHANG), 0) << "still running";
}
