/*
 * Drives the quit flow through a fake host and a clock fed by hand, so nothing sleeps and no real
 * process ends. shouldTerminate either settles the quit at once or returns terminateLater; then
 * the answer arrives through replyToPendingQuit, from a tick or from the completion given to
 * waitForUpdateStop. The fake logs many of its effects as strings and keeps replies and failure
 * questions in lists of their own, so tests can check order, presence and absence.
 */
#include "desktop/quit/DesktopQuitFlow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using Reply = DesktopQuitFlow::Reply;
using Origin = DesktopQuitFlow::Origin;
using Failure = DesktopQuitFlow::UpdateFailure;

// Records every effect in order; answers from its fields.
class FakeHost final : public DesktopQuitFlow::Host {
public:
    // Reads its result from the host, so a test can complete the hand-over by setting handOverDone
    // although the flow holds the attempt. The reference requires the host to outlive the flow,
    // which is why tests declare the host first.
    struct Attempt final : DesktopQuitFlow::HandOver {
        explicit Attempt(FakeHost& owner) : host(owner) {}
        void start() override { host.log.push_back("handOver.start"); }
        bool hasResult() const override { return host.handOverDone; }
        FakeHost& host;
    };

    // background(), mayShowInterface() and regularActivation() all follow the one field hidden, so
    // they cannot contradict each other in a test.
    bool background() const override { return hidden; }
    void showWindow() override { log.push_back("showWindow"); }
    void stopIdentityTimer() override { log.push_back("stopIdentityTimer"); }
    void stopOnboarding() override { log.push_back("stopOnboarding"); }
    void replyToPendingQuit(bool quit) override { replies.push_back(quit); }
    // No timer runs here; polling only shows whether the flow wants one, and the ticks come from
    // the tests.
    void startPollTimer() override { ++pollStarts; polling = true; }
    void stopPollTimer() override { polling = false; }

    bool recording() const override { return capturing; }
    bool mayShowInterface() const override { return !hidden; }
    bool confirm(std::string_view message, std::string_view detail) override
    {
        // The recording test looks for this exact string, so the " / " between message and detail
        // is part of what it expects.
        log.push_back("confirm " + std::string(message) + " / " + std::string(detail));
        return continueRecording;
    }

    bool updateQuitWanted() const override { return update; }
    bool regularActivation() const override { return !hidden; }
    std::optional<bool> paused() const override { return pausedFlag; }
    // An empty optional is a refusal to start. A filled one means the stop has begun, and its
    // value tells whether the receiver was running.
    std::optional<bool> beginUpdateTermination() override
    {
        log.push_back("beginUpdateTermination");
        return updateStarts ? std::optional<bool>(receiverRan) : std::nullopt;
    }
    bool waitForUpdateStop(std::function<void(bool)> done) override
    {
        log.push_back("waitForUpdateStop");
        // The coordinator as specified refuses a second begin while it waits.
        if (waitRunning && refuseWhileWaiting) return false;
        waitRunning = true;
        // Must be stored before the finishAtOnce branch, because endWait calls whatever is stored
        // here.
        finishWait = std::move(done);
        if (finishAtOnce) endWait(true);
        return true;
    }
    void cancelUpdateTermination(bool recover) override
    {
        // The two forms are logged apart because the flow uses both: recover after a wait that had
        // begun and failed, keep when the wait itself was refused.
        log.push_back(recover ? "cancel(recover)" : "cancel(keep)");
    }
    bool confirmUpdateQuit(Failure failure, bool interactive) override
    {
        asked.push_back({failure, interactive});
        return quitAnyway;
    }
    bool updaterRelaunches() const override { return frameworkRelaunches; }
    bool shouldRelaunch(bool systemQuit, bool receiverWasRunning, std::optional<bool> p) const override
    {
        // An empty optional is not equal to false, so an unknown paused flag prevents the relaunch
        // just as true does.
        return !systemQuit && receiverWasRunning && p == false;
    }
    std::optional<std::uint64_t> preparedBuild() const override { return build; }
    void spawnRelaunch(std::uint64_t b) override { log.push_back("spawnRelaunch " + std::to_string(b)); }

    bool bridgeExists() const override { return bridge; }
    std::unique_ptr<DesktopQuitFlow::HandOver> beginHandOver() override
    {
        log.push_back("beginHandOver");
        if (!handOverBegins) return nullptr;
        return std::make_unique<Attempt>(*this);
    }
    void finishHandOver(DesktopQuitFlow::HandOver&) override { log.push_back("finishHandOver"); }
    void discardUpdateRecovery() override { log.push_back("discardUpdateRecovery"); }
    void stopBridge() override { log.push_back("stopBridge"); }

    // Clears waitRunning and calls a copy, so a completion that began another wait would not be
    // refused, nor would it overwrite the function while it runs.
    void endWait(bool stopped)
    {
        waitRunning = false;
        auto done = finishWait;
        done(stopped);
    }
    bool has(const std::string& entry) const { return std::ranges::find(log, entry) != log.end(); }
    long count(const std::string& entry) const { return std::ranges::count(log, entry); }

    // The defaults describe a visible app with nothing recording, no update wanted, and a bridge
    // whose hand-over stays unfinished until a test says otherwise. Each test changes only what
    // its case needs.
    bool hidden = false, capturing = false, continueRecording = true;
    bool update = false, updateStarts = true, receiverRan = true, quitAnyway = false;
    bool frameworkRelaunches = false, finishAtOnce = false, refuseWhileWaiting = true, waitRunning = false;
    std::optional<bool> pausedFlag = false;
    std::optional<std::uint64_t> build = 42;
    bool bridge = true, handOverBegins = true, handOverDone = false;
    std::function<void(bool)> finishWait;

    std::vector<std::string> log;
    std::vector<bool> replies;
    std::vector<std::pair<Failure, bool>> asked;
    int pollStarts = 0;
    bool polling = false;
};

// The clock of the poll timer: ticks every 50 ms from `from` to `to`.
void run(DesktopQuitFlow& flow, std::int64_t from, std::int64_t to)
{
    // `to` is included only when a step lands on it: from 1'050 to 5'999 the last tick is at
    // 5'950, which lets a test stop just short of a deadline.
    for (std::int64_t now = from; now <= to; now += DesktopQuitFlow::pollIntervalMs) flow.tick(now);
}

TEST(DesktopQuit, WithNothingToHandOverTheAppQuitsAtOnce)
{
    FakeHost host;
    host.bridge = false;
    DesktopQuitFlow flow(host);
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 0), Reply::terminateNow);
    // The empty log also shows that neither the identity timer nor onboarding was stopped on this
    // path.
    EXPECT_TRUE(host.log.empty());
}

TEST(DesktopQuit, HandOverIsPolledAndAnsweredExactlyOnceHoweverOftenQuitIsAsked)
{
    FakeHost host;
    DesktopQuitFlow flow(host);
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 0), Reply::terminateLater);
    // The order counts: the identity timer and onboarding are stopped before the hand-over begins.
    EXPECT_EQ(host.log, (std::vector<std::string>{"stopIdentityTimer", "stopOnboarding", "beginHandOver", "handOver.start"}));
    EXPECT_TRUE(host.polling);
    // A second request joins the one in progress: it gets the same answer and begins no second
    // hand-over.
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 10), Reply::terminateLater);
    EXPECT_EQ(host.count("beginHandOver"), 1);

    // A full minute of ticks, far beyond the 5'000 ms after which a system quit is answered.
    run(flow, 50, 60'000);
    EXPECT_TRUE(host.replies.empty()) << "a person's quit waits for the attempt's own deadline";

    host.handOverDone = true;
    // The first tick finds the result, finishes the hand-over, replies and stops the polling. The
    // second one checks that a late tick does not reply again.
    flow.tick(60'050);
    flow.tick(60'100);
    EXPECT_EQ(host.replies, std::vector<bool>{true});
    EXPECT_EQ(host.count("finishHandOver"), 1);
    EXPECT_FALSE(host.polling);
    EXPECT_TRUE(flow.preparing()) << "no way back after a hand-over";
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 60'200), Reply::terminateLater);
    EXPECT_EQ(flow.shouldTerminate(Origin::system, 60'250), Reply::terminateNow)
        << "nothing is pending that could answer the system later";
    EXPECT_EQ(host.replies, std::vector<bool>{true});
}

TEST(DesktopQuit, ABridgeWithoutAnAttemptQuitsAtOnce)
{
    FakeHost host;
    host.handOverBegins = false;
    DesktopQuitFlow flow(host);
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 0), Reply::terminateNow);
    // The quit counts as under way even though there was no attempt to wait for.
    EXPECT_TRUE(flow.preparing());
    EXPECT_FALSE(host.polling);
}

TEST(DesktopQuit, TheRecordingGuardAsksThePersonButNeverTheSystem)
{
    struct Case {
        const char* label;
        Origin origin;
        bool hidden, answer;
        Reply reply;
        bool asked;
    };
    // For a person, a hidden app means cancel without a question, even where the prepared answer
    // is yes. For the system the prepared answer is no in both cases and the quit goes on, which
    // shows that it was never consulted.
    const std::vector<Case> cases{
        {"person cancels", Origin::person, false, false, Reply::terminateCancel, true},
        {"person goes on", Origin::person, false, true, Reply::terminateLater, true},
        {"hidden app cannot ask", Origin::person, true, true, Reply::terminateCancel, false},
        {"system quit, shown", Origin::system, false, false, Reply::terminateLater, false},
        {"system quit, hidden", Origin::system, true, false, Reply::terminateLater, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host;
        host.capturing = true;
        host.hidden = c.hidden;
        host.continueRecording = c.answer;
        DesktopQuitFlow flow(host);
        EXPECT_EQ(flow.shouldTerminate(c.origin, 0), c.reply);
        EXPECT_EQ(host.has("confirm 녹음 중인 모브라를 종료할까요? / 종료하면 마이크 사용이 끝납니다."), c.asked);
        // The fake has a bridge by default, so a hand-over begins exactly when the guard lets the
        // quit pass. After a cancel, preparing() must be false again, or the app would seem to be
        // quitting still.
        EXPECT_EQ(host.has("beginHandOver"), c.reply == Reply::terminateLater);
        EXPECT_EQ(flow.preparing(), c.reply == Reply::terminateLater);
    }
}

TEST(DesktopQuit, ASystemQuitIsAnsweredWithinTheDelayLockWhateverIsStillRunning)
{
    for (const bool update : {false, true}) {
        SCOPED_TRACE(update ? "update stop" : "hand-over");
        FakeHost host;
        host.update = update;
        DesktopQuitFlow flow(host);
        EXPECT_EQ(flow.shouldTerminate(Origin::system, 1'000), Reply::terminateLater);
        // The limit counts from the request: asked at 1'000, the flow is still silent at 5'950 and
        // replies true at 6'000, which is 5'000 ms later.
        run(flow, 1'050, 5'999);
        EXPECT_TRUE(host.replies.empty());
        flow.tick(6'000);
        EXPECT_EQ(host.replies, std::vector<bool>{true});
        // A hand-over cut off by the limit is still finished through the host; the update path
        // never began one.
        EXPECT_EQ(host.has("finishHandOver"), !update);
        EXPECT_FALSE(host.polling);
        if (update) {
            // The completion can still arrive after the limit has answered. A false here would
            // otherwise lead to a failure question or a second reply.
            host.endWait(false); // the coordinator's late completion changes nothing
            EXPECT_EQ(host.replies, std::vector<bool>{true});
            EXPECT_TRUE(host.asked.empty());
            EXPECT_FALSE(host.has("spawnRelaunch 42")) << "a system quit never relaunches";
        }
    }
}

TEST(DesktopQuit, ASystemQuitDuringThePersonsUpdateWaitCutsItShort)
{
    FakeHost host;
    host.update = true;
    DesktopQuitFlow flow(host);
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 0), Reply::terminateLater);
    EXPECT_FALSE(host.polling) << "the coordinator polls its own wait";
    // The person's wait gets no limit from the flow, so the 5'000 ms start with the system's
    // request and not at 0: silent at 24'950, answered at 25'000.
    EXPECT_EQ(flow.shouldTerminate(Origin::system, 20'000), Reply::terminateLater);
    run(flow, 20'050, 24'950);
    EXPECT_TRUE(host.replies.empty());
    flow.tick(25'000);
    EXPECT_EQ(host.replies, std::vector<bool>{true});
    EXPECT_TRUE(host.asked.empty());
}

TEST(DesktopQuit, UpdateQuitTable)
{
    // One row sets up the host, the origin and how the wait ends, then names the direct answer,
    // the later replies and the questions asked. expect and absent test only whether an entry is
    // in the log, not its position.
    struct Case {
        const char* label;
        std::function<void(FakeHost&)> setUp;
        Origin origin;
        std::optional<bool> stopped; // none: the wait never begins
        Reply reply;
        std::vector<bool> replies;
        std::vector<std::pair<Failure, bool>> asked;
        std::vector<std::string> expect, absent;
    };
    // Where the wait begins, the direct answer is terminateLater and exactly one reply follows.
    // Where the start or the wait is refused, the answer is given directly, as cancel or now, and
    // replies stays empty. A person is asked after a failure and decides the outcome; a system
    // quit goes on without a question.
    const std::vector<Case> cases{
        {"everything stopped: relaunch and quit", [](FakeHost&) {}, Origin::person, true, Reply::terminateLater, {true}, {},
         {"stopIdentityTimer", "stopOnboarding", "spawnRelaunch 42"}, {"cancel(recover)"}},
        {"the framework relaunches by itself", [](FakeHost& h) { h.frameworkRelaunches = true; }, Origin::person, true,
         Reply::terminateLater, {true}, {}, {}, {"spawnRelaunch 42"}},
        {"no prepared build", [](FakeHost& h) { h.build.reset(); }, Origin::person, true, Reply::terminateLater, {true}, {},
         {}, {"spawnRelaunch 42"}},
        {"paused flag unknown", [](FakeHost& h) { h.pausedFlag.reset(); }, Origin::person, true, Reply::terminateLater,
         {true}, {}, {}, {"spawnRelaunch 42"}},
        {"timed out, person keeps using", [](FakeHost&) {}, Origin::person, false, Reply::terminateLater, {false},
         {{Failure::wait, true}}, {"cancel(recover)", "showWindow"}, {"spawnRelaunch 42", "stopOnboarding"}},
        {"timed out in the background, window stays hidden", [](FakeHost& h) { h.hidden = true; }, Origin::person, false,
         Reply::terminateLater, {false}, {{Failure::wait, false}}, {"cancel(recover)"}, {"showWindow"}},
        {"timed out, person quits now", [](FakeHost& h) { h.quitAnyway = true; }, Origin::person, false,
         Reply::terminateLater, {true}, {{Failure::wait, true}}, {"spawnRelaunch 42"}, {"cancel(recover)"}},
        {"coordinator refuses, person keeps using", [](FakeHost& h) { h.updateStarts = false; }, Origin::person,
         std::nullopt, Reply::terminateCancel, {}, {{Failure::start, true}}, {"showWindow"}, {"waitForUpdateStop"}},
        {"coordinator refuses, person quits", [](FakeHost& h) { h.updateStarts = false; h.quitAnyway = true; },
         Origin::person, std::nullopt, Reply::terminateNow, {}, {{Failure::start, true}}, {"stopOnboarding"},
         {"beginHandOver"}},
        {"coordinator refuses a system quit", [](FakeHost& h) { h.updateStarts = false; }, Origin::system, std::nullopt,
         Reply::terminateNow, {}, {}, {"stopOnboarding"}, {"showWindow"}},
        {"wait already running: answered, not hung", [](FakeHost& h) { h.waitRunning = true; }, Origin::person,
         std::nullopt, Reply::terminateCancel, {}, {{Failure::start, true}}, {"cancel(keep)", "showWindow"}, {}},
        {"wait already running, person quits", [](FakeHost& h) { h.waitRunning = true; h.quitAnyway = true; },
         Origin::person, std::nullopt, Reply::terminateNow, {}, {{Failure::start, true}}, {"cancel(keep)"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeHost host;
        host.update = true;
        c.setUp(host);
        DesktopQuitFlow flow(host);
        // Read before the call, since a wait that begins also sets waitRunning. Where one was
        // already running, the fake refused and stored no completion, and calling an empty
        // std::function would throw.
        const bool runningBefore = host.waitRunning;
        EXPECT_EQ(flow.shouldTerminate(c.origin, 0), c.reply);
        if (c.stopped && !runningBefore) host.endWait(*c.stopped);
        EXPECT_EQ(host.replies, c.replies);
        EXPECT_EQ(host.asked, c.asked);
        // Holds for each row: whichever way the quit was answered, the flow owes the system
        // nothing more.
        EXPECT_FALSE(flow.replyPending());
        EXPECT_FALSE(host.has("beginHandOver")) << "the update branch comes before the hand-over";
        for (const auto& e : c.expect) EXPECT_TRUE(host.has(e)) << e;
        for (const auto& e : c.absent) EXPECT_FALSE(host.has(e)) << e;
    }
}

TEST(DesktopQuit, KeepingTheAppAfterAFailedUpdateStopLetsTheNextQuitStartAfresh)
{
    FakeHost host;
    host.update = true;
    DesktopQuitFlow flow(host);
    ASSERT_EQ(flow.shouldTerminate(Origin::person, 0), Reply::terminateLater);
    host.endWait(false);
    // The failed stop was answered with false, and the flow must drop its state with it; otherwise
    // the next request would join a quit that is already over.
    EXPECT_FALSE(flow.preparing());
    host.quitAnyway = true;
    ASSERT_EQ(flow.shouldTerminate(Origin::person, 40'000), Reply::terminateLater);
    // Two waits in total show that the second quit began one of its own instead of reusing the
    // first.
    EXPECT_EQ(host.count("waitForUpdateStop"), 2);
    host.endWait(true);
    EXPECT_EQ(host.replies, (std::vector<bool>{false, true}));
}

TEST(DesktopQuit, AWaitThatEndsInsideItsBeginningIsAnsweredOnTheNextTick)
{
    FakeHost host;
    host.update = true;
    // Makes the completion run inside waitForUpdateStop, while shouldTerminate has not yet
    // returned. The flow has to hold the result back and start the poll timer to deliver it,
    // although an ordinary update wait leaves that timer off.
    host.finishAtOnce = true;
    DesktopQuitFlow flow(host);
    EXPECT_EQ(flow.shouldTerminate(Origin::person, 0), Reply::terminateLater);
    EXPECT_TRUE(host.replies.empty()) << "no answer before the system has our terminateLater";
    EXPECT_TRUE(host.polling);
    flow.tick(50);
    EXPECT_EQ(host.replies, std::vector<bool>{true});
    EXPECT_FALSE(host.polling);
}

TEST(DesktopQuit, TheLastWordsRunOnceWhicheverPathEnded)
{
    FakeHost host;
    DesktopQuitFlow flow(host);
    flow.willTerminate();
    flow.willTerminate();
    // The second call adds nothing to the log, and the update recovery is discarded before the
    // bridge stops.
    EXPECT_EQ(host.log, (std::vector<std::string>{"discardUpdateRecovery", "stopBridge"}));
}

} // namespace
