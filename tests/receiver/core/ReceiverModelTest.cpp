/*
 * Runs a ReceiverModel against a scripted child service and checks what the model shows, what it
 * sends to the child and how it reacts when the child misbehaves. The scenario given to the bundle
 * decides how the child answers, so it has to be set before the model is started. Replies and
 * events arrive through the event loop, so a test pumps the loop until a condition holds and then
 * reads the model or the bundle's log. Clock, delayed calls and termination requests are replaced
 * by fixture state, which lets a test move time, fire a restart by hand and count quits without
 * waiting or exiting.
 */
#include "receiver/core/ReceiverModelHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

using namespace ReceiverTest;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string failedToStart(ReceiverModel::failedToStartText);
// Built from the constant above it, so the two must stay in this order: constants of one source
// file are initialized from top to bottom. The longer text is what the model shows while a restart
// is pending; the shorter one is what the interrupted requests receive.
const std::string restarting = failedToStart + " 자동으로 다시 시작하는 중입니다.";

// A delayed call the model asked for, kept instead of being timed. Nothing runs until a test fires
// it, and the entry stays in the list afterwards, so the list's size counts what was scheduled
// since the test began.
struct Scheduled {
    double seconds = 0;
    std::function<void()> fire;
    // Shared, because the cancel function handed to the model and the copies made of an entry must
    // see the same flag. Each new entry gets its own flag from this initializer.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
};

class ReceiverModelLink : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // Runs before the fixture's members are destroyed, so the callbacks that captured the fixture
    // are still valid while the model is ended.
    void TearDown() override { endModel(model); }

    // Gives the model's surroundings with the fixture's hooks in place. Tests that need another
    // setting change the returned value before passing it to startWith; the hooks capture the
    // fixture, so the model must not outlive it.
    ReceiverModel::System system(ReceiverPersonality::Arguments arguments = {"receiver"})
    {
        auto system = modelSystem(bundle, home, nowMs, workspace);
        system.arguments = std::move(arguments);
        system.schedule = [this](double seconds, std::function<void()> fire) {
            scheduled.push_back({seconds, std::move(fire)});
            // The closure takes the flag itself and not the list entry, since a later push_back
            // may move the entries and leave a reference to one dangling.
            auto cancelled = scheduled.back().cancelled;
            return std::function<void()>([cancelled] { *cancelled = true; });
        };
        // A quit request is counted and not carried out, so the test process goes on and can check
        // how often it was made.
        system.requestTermination = [this] { ++terminations; };
        return system;
    }

    void start(ReceiverPersonality::Arguments arguments = {"receiver"})
    {
        model = std::make_unique<ReceiverModel>(system(std::move(arguments)));
    }

    // When a model already exists, the new one is constructed first and the old one is destroyed
    // after that, as the assignment evaluates its right side before releasing the held pointer.
    void startWith(ReceiverModel::System custom) { model = std::make_unique<ReceiverModel>(std::move(custom)); }

    bool waitReady() { return waitUntilPumping([this] { return model->serviceReady(); }); }

    // Sends a request and runs the loop until its reply has come.
    ReceiverModel::Reply call(const std::string& method, Json params = Json::object())
    {
        std::optional<ReceiverModel::Reply> reply;
        model->request(method, std::move(params), [&](ReceiverModel::Reply got) { reply = std::move(got); });
        // A missing reply is reported here without ending the test; the caller then receives a
        // default error, so a check that the reply succeeded fails too.
        EXPECT_TRUE(waitUntilPumping([&] { return reply.has_value(); })) << method;
        return reply.value_or(std::unexpected(ReceiverServiceLink::Error{}));
    }

    void fireLast()
    {
        ASSERT_FALSE(scheduled.empty());
        // Copied before it is fired, because the call may schedule another entry and so reallocate
        // the list that holds the running function.
        auto entry = scheduled.back();
        if (!*entry.cancelled) entry.fire();
    }

    // Method names in the order the bundle lists the requests, so back() is the latest one to have
    // reached the child.
    std::vector<std::string> methods() const
    {
        std::vector<std::string> found;
        for (const auto& request : bundle.requests()) found.push_back(request["method"]);
        return found;
    }

    Bundle bundle;
    TemporaryDirectory home;
    std::int64_t nowMs = 1700000000000;
    std::vector<Scheduled> scheduled;
    int terminations = 0;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    // Declared last and so destroyed first, while the bundle, folder, clock and list its callbacks
    // refer to still exist.
    std::unique_ptr<ReceiverModel> model;
};

const Json readySnapshot = {{"signedIn", true},
                            {"appAccountMatch", true},
                            {"appAccountState", "connected"},
                            {"management", {{"accountGeneration", "g1"}}},
                            {"hostInstallations", {{"codex", {{"installed", true}}}}}};

} // namespace

// The boot sequence is two requests, and the second reply sets the wizard's plugin state. Waiting
// for that state, and not just for readiness, makes sure both requests are in the log before they
// are counted.
TEST_F(ReceiverModelLink, BootAsksAutoStartThenPluginStatusWithExactLines)
{
    bundle.scenario({{"methods",
                      {{"profiles/autoStart", {{"result", readySnapshot}}},
                       {"claude/pluginStatus", {{"result", {{"installationState", "cliMissing"}}}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(waitUntilPumping([&] { return model->wizardPlugin().state == "cliMissing"; }));
    EXPECT_TRUE(model->signedIn());
    EXPECT_EQ(model->appAccountState(), "connected");
    EXPECT_EQ(model->displayObservedAt(), nowMs);
    EXPECT_EQ(model->errorMessage(), std::nullopt);

    const auto requests = bundle.requests();
    ASSERT_EQ(requests.size(), 2U);
    // Compares the raw text, which fixes the key order, the lack of spaces and the first
    // identifier, 1. The later rewake call therefore has to carry 3.
    EXPECT_EQ(requests[0]["raw"], R"({"id":1,"method":"profiles/autoStart","params":{}})");
    EXPECT_EQ(requests[1]["raw"], R"({"id":2,"method":"claude/pluginStatus","params":{}})");

    ASSERT_TRUE(call("hosts/rewake", {{"host", "codex"}}));
    EXPECT_EQ(bundle.requests().back()["params"], (Json{{"host", "codex"}}));
    EXPECT_EQ(bundle.requests().back()["id"], 3);

    // Nothing of this process's environment reaches the service beyond its table.
    const auto start = bundle.serviceLog().front();
    // The whole object is compared, so one extra variable in the child's environment fails the
    // test as surely as a missing one.
    EXPECT_EQ(start["env"], (Json{{"HOME", home.path()},
                                  {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                                  {"LANG", "ko_KR.UTF-8"},
                                  {"MOVRA_RECEIVER_EXECUTABLE", "/apps/MovraDesktopReceiver"}}));
    EXPECT_EQ(start["argv"], (Json{(bundle.resources() / "receiver/src/desktop-service.mjs").string()}));
}

TEST_F(ReceiverModelLink, RepliesCarryResultsOrTheServicesErrors)
{
    bundle.scenario({{"methods",
                      {{"a/fail", {{"error", {{"message", "실패했습니다"}}}}},
                       {"a/emptyError", {{"error", Json::object()}}},
                       {"a/array", {{"result", Json::array({1})}}},
                       {"a/slow", {{"delayMs", 150}, {"result", {{"n", 1}}}}},
                       {"a/fast", {{"result", {{"n", 2}}}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    const auto failed = call("a/fail");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().description, "실패했습니다");
    EXPECT_EQ(failed.error().code, 1);
    EXPECT_EQ(failed.error().kind, ReceiverServiceLink::Error::Kind::service);
    // An error object without a message still gives a failed reply, with a general text in place
    // of the missing one.
    EXPECT_EQ(call("a/emptyError").error().description, "연결을 확인하세요.");
    // A result that is not an object reaches the caller as an empty object: [1] becomes {}, and
    // the reply still counts as a success.
    EXPECT_EQ(*call("a/array"), Json::object());

    // Replies are matched by identifier, not by order.
    std::vector<int> order;
    // The slow request goes first but is answered 150 ms late, so the fast one overtakes it and
    // the recorded order is 2, 1.
    model->request("a/slow", Json::object(), [&](ReceiverModel::Reply r) { order.push_back(r->at("n").get<int>()); });
    model->request("a/fast", Json::object(), [&](ReceiverModel::Reply r) { order.push_back(r->at("n").get<int>()); });
    ASSERT_TRUE(waitUntilPumping([&] { return order.size() == 2; }));
    EXPECT_EQ(order, (std::vector<int>{2, 1}));
    EXPECT_EQ(model->waitingReplies(), 0U);
}

// The child writes the lines under "before" ahead of the result, so once the call returns, the
// events have been handled too. A bad line must neither stop the good ones after it nor lose the
// reply.
TEST_F(ReceiverModelLink, EventsOnCueActAndMalformedLinesAreDropped)
{
    const Json profiles = {{"event", "profiles"}, {"params", {{"signedIn", true}, {"appAccountState", 5}}}};
    bundle.scenario(
        {{"methods",
          {{"a/cue",
            {{"before",
              {"not json", "[1,2]", Json{{"event", "profiles"}, {"params", Json::array()}},
               Json{{"event", "status"}, {"params", {{"host", "codex"}, {"state", "x"}}}},
               Json{{"event", "delivery"}, {"params", {{"host", "nobody"}}}},
               Json{{"id", 999}, {"event", "profiles"}, {"params", {{"signedIn", true}, {"appAccountState", 5}}}},
               Json{{"event", "openURL"}, {"params", {{"url", "https://movra.app/authorize"}}}},
               Json{{"event", "openURL"}, {"params", {{"url", "HTTPS://movra.app/authorize"}}}},
               Json{{"event", "openURL"}, {"params", {{"url", "http://127.0.0.1:4000/cb"}}}},
               Json{{"event", "hostPrerequisites"}, {"params", {{"host", "claude"}}}},
               Json{{"event", "accountAuthorization"}, {"params", {{"pending", true}}}}}},
             {"result", Json::object()}}},
           {"a/release",
            {{"before", {Json{{"event", "accountAuthorization"}, {"params", {{"pending", false}}}}}},
             {"result", Json::object()}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    // Checked before the cue so that the change to true can be credited to an event. The first
    // profiles line has an array for its params, which leaves the one that also carries the
    // identifier 999: a line with an event is acted on even if its identifier belongs to no
    // request.
    EXPECT_FALSE(model->signedIn());
    ASSERT_TRUE(call("a/cue"));
    EXPECT_TRUE(model->signedIn());
    // The event gave the number 5 where a string is expected, and the model falls back to
    // "unknown".
    EXPECT_EQ(model->appAccountState(), "unknown");
    // Three openURL lines lead to one opened address. The plain http loopback address is refused
    // here, whereas review mode opens it.
    EXPECT_EQ(openedURLs(*workspace), std::vector<std::string>{"https://movra.app/authorize"});
    // A preparation event of no preparation started here changes nothing.
    EXPECT_EQ(model->hostPreparation(), ReceiverHostPreparation{});
    // The pending authorization event alone makes the model busy; no request is waiting on the
    // user here. The release below clears it, and the model then asks for a fresh profile by
    // itself.
    EXPECT_TRUE(model->busy());

    ASSERT_TRUE(call("a/release"));
    EXPECT_FALSE(model->busy());
    ASSERT_TRUE(waitUntilPumping([&] { return methods().back() == "profiles/get"; }));
    EXPECT_EQ(bundle.requests().back()["params"], Json::object());
}

// In integrated mode an openURL event opens nothing: the model shows a text asking to start the
// approval again in the desktop app and sends account/loginCancel by itself. The child learns of
// the mode through its environment.
TEST_F(ReceiverModelLink, IntegratedReceiverCancelsTheSignInInsteadOfOpeningIt)
{
    bundle.scenario({{"methods",
                      {{"a/cue",
                        {{"before", {Json{{"event", "openURL"}, {"params", {{"url", "https://movra.app/x"}}}}}},
                         {"result", Json::object()}}}}}});
    auto custom = system();
    custom.integratedMode = true;
    startWith(std::move(custom));
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(call("a/cue"));
    EXPECT_TRUE(workspace->calls().empty());
    EXPECT_EQ(model->errorMessage(), "Movra Desktop에서 연결 승인을 다시 시작해 주세요.");
    ASSERT_TRUE(waitUntilPumping([&] { return methods().back() == "account/loginCancel"; }));
    EXPECT_EQ(bundle.serviceLog().front()["env"]["MOVRA_RECEIVER_INTEGRATED_AUTH"], "1");
}

TEST_F(ReceiverModelLink, OverlongUnterminatedOutputIsCutButAFullSizeLineIsRead)
{
    // A "profiles" event line of exactly 1000000 bytes.
    const std::string prefix = R"({"event":"profiles","params":{"signedIn":true,"pad":")";
    const std::string suffix = R"("}})";
    // The prefix has 53 bytes and the suffix 3, so the padding is 1000000 - 56 = 999944 bytes.
    const std::size_t padding = 1000000 - prefix.size() - suffix.size();
    bundle.scenario(
        {{"methods",
          {{"a/long",
            {{"before", {Json{{"repeat", "x"}, {"count", 1000001}, {"noNewline", true}}, "tail",
                         Json{{"prefix", prefix}, {"repeat", "p"}, {"count", padding}, {"suffix", suffix}}}},
             {"result", {{"after", "long"}}}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    const auto reply = call("a/long");
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"after", "long"}}));
    // Proves that the 1000000-byte event was parsed, since nothing else in this scenario signs the
    // receiver in.
    EXPECT_TRUE(model->signedIn());
}

// With no service to run, the callback is called before request() returns, so the reply is checked
// without pumping. The failed launch schedules no restart either, unlike a child that starts and
// then ends.
TEST_F(ReceiverModelLink, RequestWithoutAServiceFailsAtOnceAndUsesNoIdentifier)
{
    auto custom = system();
    custom.resources = home.path() + "/no-bundle";
    startWith(std::move(custom));
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::launchFailedText));
    EXPECT_TRUE(scheduled.empty());
    std::optional<ReceiverModel::Reply> reply;
    model->request("profiles/get", Json::object(), [&](ReceiverModel::Reply got) { reply = got; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error().description, "연결 서비스를 실행할 수 없습니다.");
    EXPECT_EQ(model->sequence(), 0);
}

// A relative state directory is refused before anything is launched: there is no child, no log
// entry, and the model does not count as being in review mode.
TEST_F(ReceiverModelLink, UnusableReviewFolderStartsNoService)
{
    start({"receiver", "--state-directory", "relative"});
    EXPECT_EQ(model->errorMessage(), "검수용 전용 폴더를 지정하세요.");
    EXPECT_FALSE(model->servicePid());
    EXPECT_FALSE(model->isReview());
    EXPECT_TRUE(bundle.serviceLog().empty());
}

// The same kind of loopback address that normal mode refuses is opened here, and both command-line
// values reach the child as environment variables.
TEST_F(ReceiverModelLink, ReviewModeOpensLoopbackAndPassesItsFolderAndEndpoint)
{
    bundle.scenario({{"methods",
                      {{"a/cue",
                        {{"before", {Json{{"event", "openURL"}, {"params", {{"url", "http://127.0.0.1:4000/cb"}}}}}},
                         {"result", Json::object()}}}}}});
    start({"receiver", "--state-directory", "/tmp/review", "--service-url", "http://127.0.0.1:9/mcp"});
    ASSERT_TRUE(waitReady());
    EXPECT_TRUE(model->isReview());
    ASSERT_TRUE(call("a/cue"));
    EXPECT_EQ(openedURLs(*workspace), std::vector<std::string>{"http://127.0.0.1:4000/cb"});
    const auto env = bundle.serviceLog().front()["env"];
    EXPECT_EQ(env["MOVRA_RECEIVER_STATE_DIR"], "/tmp/review");
    EXPECT_EQ(env["MOVRA_RECEIVER_TEST_ENDPOINT"], "http://127.0.0.1:9/mcp");
}

// When the child ends, both waiting requests must fail: the one that caused the crash and the one
// sent before it. The second is checked straight after the first, so they have to be failed
// together, without another turn of the loop.
TEST_F(ReceiverModelLink, ChildEndFailsWaitingRequestsAndRestartsAfterTheBackOff)
{
    bundle.scenario({{"methods", {{"a/hang", {{"noReply", true}}}, {"a/crash", {{"noReply", true}, {"exit", 1}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    std::optional<ReceiverModel::Reply> hung;
    model->request("a/hang", Json::object(), [&](ReceiverModel::Reply r) { hung = r; });
    const auto crashed = call("a/crash");
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().description, failedToStart);
    ASSERT_TRUE(hung);
    EXPECT_EQ(hung->error().description, failedToStart);
    EXPECT_FALSE(model->serviceReady());
    // The model's own message says that a restart is coming, while the failed requests above got
    // the shorter text without that part.
    EXPECT_EQ(model->errorMessage(), restarting);
    ASSERT_EQ(scheduled.size(), 1U);
    EXPECT_EQ(scheduled[0].seconds, 1);
    EXPECT_TRUE(model->restartScheduled());

    // Meanwhile requests fail with the restart text and use no identifier.
    const std::int64_t used = model->sequence();
    std::optional<ReceiverModel::Reply> meanwhile;
    model->request("profiles/get", Json::object(), [&](ReceiverModel::Reply r) { meanwhile = r; });
    ASSERT_TRUE(meanwhile);
    EXPECT_EQ(meanwhile->error().description, restarting);
    EXPECT_EQ(model->sequence(), used);

    fireLast();
    ASSERT_TRUE(waitReady());
    EXPECT_EQ(model->errorMessage(), std::nullopt);
    // Identifiers go on across restarts.
    const auto requests = bundle.requests();
    // A new child does not reset the count, so an identifier from the first run cannot be taken
    // for one of the second.
    EXPECT_EQ(requests.back()["id"].get<std::int64_t>() > used, true);
    const auto log = bundle.serviceLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Json& entry) { return entry["kind"] == "start"; }), 2);
}

TEST_F(ReceiverModelLink, BackOffDoublesAndResetsAfterAMinuteOfReadiness)
{
    // Each start of the child takes the next entry of "runs": three children exit at once and the
    // fourth stays until a/crash ends it.
    bundle.scenario({{"runs", Json::array({Json{{"exitOnStart", 1}}, Json{{"exitOnStart", 1}}, Json{{"exitOnStart", 1}},
                                           Json{{"methods", {{"a/crash", {{"noReply", true}, {"exit", 1}}}}}}})}});
    start();
    for (double delay : {1.0, 2.0, 4.0}) {
        // The delay is compared as well as the list being non-empty, because fired entries stay in
        // the list and the previous one would otherwise satisfy the wait.
        ASSERT_TRUE(waitUntilPumping([&] { return !scheduled.empty() && scheduled.back().seconds == delay; })) << delay;
        fireLast();
    }
    ASSERT_TRUE(waitReady());
    // Moves the model's clock a full minute past readiness. The next delay after 1, 2 and 4 would
    // be 8; the minute of service brings it back to 1.
    nowMs += 60000;
    EXPECT_FALSE(call("a/crash"));
    ASSERT_TRUE(waitUntilPumping([&] { return scheduled.size() == 4; }));
    EXPECT_EQ(scheduled.back().seconds, 1);
}

TEST_F(ReceiverModelLink, ScheduledRestartDoesNothingAfterShutdown)
{
    bundle.scenario({{"exitOnStart", 1}});
    start();
    ASSERT_TRUE(waitUntilPumping([&] { return !scheduled.empty(); }));
    model->shutdown();
    EXPECT_TRUE(*scheduled.back().cancelled);
    // Fired directly, past the check of the flag that fireLast makes, to show that the model
    // itself ignores a restart that comes due after shutdown.
    scheduled.back().fire();
    EXPECT_EQ(bundle.serviceLog().size(), 2U);  // one start, one exit
}

// Exit status 75 before readiness means another course than a restart: the model asks to quit,
// schedules nothing and writes a record into the locked root.
TEST_F(ReceiverModelLink, LockLossExitBeforeReadinessQuitsAndRecordsIt)
{
    TemporaryDirectory root;
    ::chmod(root.path().c_str(), 0700);
    bundle.scenario({{"exitOnStart", 75}});
    auto custom = system();
    custom.lockedRoot = root.path();
    startWith(std::move(custom));
    ASSERT_TRUE(waitUntilPumping([&] { return terminations > 0; }));
    EXPECT_TRUE(model->leavingForLockLoss());
    EXPECT_TRUE(scheduled.empty());
    // The exact text is compared: compact JSON with sorted keys and the time taken from the
    // fixture's clock.
    EXPECT_EQ(readText(root.path() + "/receiver-lock-loss.json"), R"({"atMs":1700000000000,"pid":777,"version":1})");
    model->notePersonStop("app_quit");
    // Once the model is leaving for lock loss, a person's stop is no longer noted, so the quit
    // keeps a single cause.
    EXPECT_FALSE(model->personStopReason());
}

// The same status 75 after readiness is treated like any other end: a restart after 1 second and
// no quit. Readiness, not the status alone, decides which course is taken.
TEST_F(ReceiverModelLink, LockLossExitAfterReadinessIsAnOrdinaryEnd)
{
    bundle.scenario({{"methods", {{"a/own", {{"noReply", true}, {"exit", 75}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    EXPECT_FALSE(call("a/own"));
    ASSERT_TRUE(waitUntilPumping([&] { return !scheduled.empty(); }));
    EXPECT_EQ(scheduled.back().seconds, 1);
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(model->leavingForLockLoss());
}

// The child is told to outlive the end of its input, so closing the input is not enough and the
// model has to signal it, exactly once.
TEST_F(ReceiverModelLink, ShutdownWithoutAcknowledgedStopClosesInputAndSignalsOnce)
{
    bundle.scenario({{"stayAfterInputEnd", true}});
    start();
    ASSERT_TRUE(waitReady());
    EXPECT_FALSE(model->canFinishTermination());
    model->shutdown();
    ASSERT_TRUE(waitUntilPumping([&] { return !model->serviceRunning(); }));
    ASSERT_TRUE(waitUntilPumping([&] { return bundle.logged("signal"); }));
    EXPECT_TRUE(bundle.logged("inputEnd"));
    const auto log = bundle.serviceLog();
    EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const Json& entry) { return entry["kind"] == "signal"; }), 1);
    // The end during shutdown schedules no restart.
    ASSERT_TRUE(waitUntilPumping([&] { return model->errorMessage() == failedToStart; }));
    EXPECT_TRUE(scheduled.empty());
}

// The confirmed stop is what permits the quit. After it, shutdown closes the child's input but
// sends no signal, even though this child stays alive.
TEST_F(ReceiverModelLink, AcknowledgedStopLetsTheAppQuitWithoutSignallingTheChild)
{
    bundle.scenario({{"stayAfterInputEnd", true}, {"methods", {{"receiver/stop", {{"result", {{"stopped", true}}}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    model->stopReceiver(false, "tray_quit");
    model->stopReceiver(false, "tray_quit");  // already requested: nothing more is sent
    EXPECT_TRUE(model->busy());
    EXPECT_TRUE(model->stoppingReceiver());
    ASSERT_TRUE(waitUntilPumping([&] { return terminations == 1; }));
    EXPECT_TRUE(model->gracefulStop().acknowledged);
    EXPECT_TRUE(model->canFinishTermination());
    EXPECT_EQ(model->personStopReason(), "tray_quit");
    // The first reason stays: a later stop for another reason does not replace "tray_quit".
    model->notePersonStop("app_quit");
    EXPECT_EQ(model->personStopReason(), "tray_quit");
    const auto sent = methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "receiver/stop"), 1);

    model->shutdown();
    ASSERT_TRUE(waitUntilPumping([&] { return bundle.logged("inputEnd"); }));
    // Handles events for up to 200 ms before the absence of a signal is checked.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 200);
    EXPECT_FALSE(bundle.logged("signal"));
    EXPECT_TRUE(model->serviceRunning());
}

TEST_F(ReceiverModelLink, UnconfirmedStopKeepsTheAppRunningAndMayBeTriedAgain)
{
    // "true" is a string here and not the boolean, so the answer does not confirm the stop. The
    // model reports that, does not quit and is ready to send a second stop.
    bundle.scenario({{"methods", {{"receiver/stop", {{"result", {{"stopped", "true"}}}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    model->stopReceiver(false, "app_quit");
    ASSERT_TRUE(waitUntilPumping([&] { return !model->stoppingReceiver(); }));
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::stopUnconfirmedText));
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(terminations, 0);
    EXPECT_FALSE(model->canFinishTermination());
    model->stopReceiver(false, "app_quit");
    ASSERT_TRUE(waitUntilPumping([&] { return !model->stoppingReceiver(); }));
    const auto sent = methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "receiver/stop"), 2);
}

// Silence is treated differently from an unconfirmed answer. After 10 seconds the model gives up
// on the reply, shows the unconfirmed text and lets the app quit, where a bad answer keeps it
// running.
TEST_F(ReceiverModelLink, AServiceThatNeverAnswersTheStopCannotBlockTheQuit)
{
    bundle.scenario({{"methods", {{"receiver/stop", {{"noReply", true}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    // Lets the boot requests be answered first, so that the later count of zero tells of the stop
    // request alone.
    ASSERT_TRUE(waitUntilPumping([&] { return model->waitingReplies() == 0; }));
    model->stopReceiver(false, "app_quit");
    ASSERT_TRUE(waitUntilPumping([&] { return methods().back() == "receiver/stop"; }));
    ASSERT_EQ(scheduled.size(), 1U);
    EXPECT_EQ(scheduled[0].seconds, 10);
    EXPECT_FALSE(model->canFinishTermination());
    fireLast();
    EXPECT_TRUE(model->canFinishTermination());
    EXPECT_EQ(terminations, 1);
    EXPECT_FALSE(model->stoppingReceiver());
    // Giving up also drops the waiting stop request, so a late answer finds nothing to complete.
    EXPECT_EQ(model->waitingReplies(), 0U);
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::stopUnconfirmedText));
}

// The failed write is handed to the request's own callback before request() returns, and the
// request is not left waiting. EPIPE can be seen as a code only if SIGPIPE does not end the
// process.
TEST_F(ReceiverModelLink, WriteToAChildThatClosedItsInputIsTheRequestsError)
{
    bundle.scenario({{"methods", {{"a/close", {{"result", Json::object()}, {"closeInput", true}}}}}});
    start();
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(call("a/close"));
    ASSERT_TRUE(waitUntilPumping([&] { return bundle.logged("inputClosed"); }));
    std::optional<ReceiverModel::Reply> reply;
    model->request("profiles/get", Json::object(), [&](ReceiverModel::Reply got) { reply = got; });
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->error().kind, ReceiverServiceLink::Error::Kind::write);
    EXPECT_EQ(reply->error().code, EPIPE);
    EXPECT_EQ(model->waitingReplies(), 0U);
}

// Both models get a lock root; what changes is the mode and the reason. Preview writes no record
// even with a reason, and normal mode writes none until a reason has been noted.
TEST_F(ReceiverModelLink, PersonStopRecordNeedsAReasonAndALockRoot)
{
    TemporaryDirectory root;
    ::chmod(root.path().c_str(), 0700);
    auto custom = system({"receiver", "--preview"});
    custom.lockedRoot = root.path();
    // Passed as a copy, so the same settings can be changed and used again for the second model.
    startWith(custom);
    EXPECT_TRUE(model->isPreview());
    // Preview is ready as soon as it is constructed, with no pumping.
    EXPECT_TRUE(model->serviceReady());
    model->notePersonStop("app_quit");
    model->recordPersonStop();
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/receiver-person-stop.json"));

    bundle.scenario(Json::object());
    custom.arguments = {"receiver"};
    startWith(custom);
    model->recordPersonStop();
    EXPECT_FALSE(std::filesystem::exists(root.path() + "/receiver-person-stop.json"));
    model->notePersonStop("app_quit");
    model->recordPersonStop();
    EXPECT_EQ(readText(root.path() + "/receiver-person-stop.json"),
              R"({"atMs":1700000000000,"pid":777,"reason":"app_quit","version":1})");
}

TEST_F(ReceiverModelLink, FailedStatusRefreshShowsItsErrorUntilTheNextGoodOne)
{
    bundle.scenario({{"methods",
                      {{"profiles/get", Json::array({Json{{"error", {{"message", "상태를 읽지 못했습니다."}}}},
                                                     Json{{"result", readySnapshot}}})}}}});
    start();
    ASSERT_TRUE(waitReady());
    int invalidated = 0;
    QObject::connect(model.get(), &ReceiverModel::chatConnectionsInvalidated, [&] { ++invalidated; });
    model->refresh();
    ASSERT_TRUE(waitUntilPumping([&] { return model->errorMessage().has_value(); }));
    EXPECT_EQ(model->errorMessage(), "상태를 읽지 못했습니다.");
    // A failed refresh also tells listeners that their chat connections are no longer valid. It
    // does not touch the service, which remains ready.
    EXPECT_EQ(invalidated, 1);
    model->refresh();
    ASSERT_TRUE(waitUntilPumping([&] { return !model->errorMessage().has_value(); }));
    EXPECT_TRUE(model->signedIn());
    EXPECT_TRUE(model->serviceReady());
}

// The first child stops reading its input after a/deaf and the second, with an empty scenario,
// behaves normally. A line cut off midway would run into the next one, so after a timed-out write
// the whole child has to be replaced.
TEST_F(ReceiverModelLink, AWriteThatTimesOutBreaksTheLinkAndTheServiceIsRestartedClean)
{
    bundle.scenario({{"runs", Json::array({Json{{"methods", {{"a/deaf", {{"result", Json::object()},
                                                                           {"stopReading", true}}}}}},
                                           Json::object()})}});
    auto custom = system();
    // Short, because request() blocks for as long as the write is allowed to take.
    custom.writeDeadline = 200ms;
    startWith(std::move(custom));
    ASSERT_TRUE(waitReady());
    ASSERT_TRUE(waitUntilPumping([&] { return model->waitingReplies() == 0; }));
    ASSERT_TRUE(call("a/deaf"));
    ASSERT_TRUE(waitUntilPumping([&] { return bundle.logged("stoppedReading"); }));
    const auto first = model->servicePid();

    // More than the pipe and the child's own buffer hold: part of the line goes in, then the time is up.
    std::optional<ReceiverModel::Reply> big;
    // 1 << 20 is 1048576 bytes of padding. The callback must have run by the time the call
    // returns, with ETIMEDOUT as its code.
    model->request("a/big", {{"pad", std::string(1 << 20, 'x')}}, [&](ReceiverModel::Reply got) { big = got; });
    ASSERT_TRUE(big);
    ASSERT_FALSE(*big);
    EXPECT_EQ(big->error().kind, ReceiverServiceLink::Error::Kind::write);
    EXPECT_EQ(big->error().code, ETIMEDOUT);

    // Nothing may follow the fragment: the next request is not written at all.
    std::optional<ReceiverModel::Reply> next;
    model->request("profiles/get", Json::object(), [&](ReceiverModel::Reply got) { next = got; });
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);

    // The child counts as failed: it ends and its restart is scheduled.
    ASSERT_TRUE(waitUntilPumping([&] { return !scheduled.empty(); }));
    EXPECT_FALSE(model->serviceRunning());
    EXPECT_EQ(scheduled.back().seconds, 1);
    EXPECT_EQ(model->errorMessage(), restarting);
    fireLast();
    ASSERT_TRUE(waitReady());
    // A different process identifier shows that a new child answers, and not the old one reading
    // again.
    EXPECT_NE(model->servicePid(), first);
    EXPECT_TRUE(call("profiles/get"));
    // An entry of this kind would mean that a fragment had reached a child as a line of its own or
    // joined to another.
    for (const auto& entry : bundle.serviceLog()) EXPECT_NE(entry["kind"], "malformed") << entry.dump();
    const auto sent = methods();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "a/big"), 0) << "the fragment never became a request";
}
