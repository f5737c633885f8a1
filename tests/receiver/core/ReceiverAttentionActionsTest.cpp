// The tray's chat-attention actions: through the receiver model against the
// stand-in service, with a pinned clock and timers the test fires itself (what
// each sends, the lines it leaves, late and missing answers, and the refresh
// after every reply), and the actions alone over recorded callbacks.

#include "receiver/core/ReceiverModelHarness.h"
#include "receiver/core/ReceiverAttentionActions.h"
#include "receiver/tray/ReceiverConnectionGuide.h"

#include <gtest/gtest.h>

#include <set>

using namespace ReceiverTest;
using Json = nlohmann::json;
using Host = ReceiverConnectionWizard::Host;

namespace {

// The pinned clock's starting point, in milliseconds. The tests write later moments as offsets
// from it, so t0 + 20'000 is 20 seconds on.
constexpr std::int64_t t0 = 1'700'000'000'000;

// A timer that is held instead of run: nothing counts down, and the callback runs when a test
// calls it. Since fire stays callable, a test can also run one late or a second time.
struct Timer {
    double seconds = 0;
    std::function<void()> fire;
    // Shared rather than a plain bool, because fireTimers copies the timers and the cancel
    // function lives apart from them. Both must see the same flag, whichever copy they hold.
    std::shared_ptr<bool> cancelled = std::make_shared<bool>(false);
};

// Carries the same accountGeneration, "g1", as the management block that connected() puts around
// it. Change the two together.
Json policy()
{
    return {{"accountGeneration", "g1"}, {"revision", 7}, {"automaticReplies", true}, {"paused", false}};
}

// A signed-in snapshot with a managed policy that is not paused. The busy test serves it for
// profiles/get so that managedPolicyAvailable() turns true before it toggles receiving.
Json connected()
{
    return {{"signedIn", true},
            {"appAccountMatch", true},
            {"appAccountState", "connected"},
            {"management", {{"accountGeneration", "g1"}, {"policy", policy()}}}};
}

class ReceiverModelTrayActions : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    // The model is ended here, not left to member destruction: timers and copied are declared
    // after it and would be destroyed first, while the model's callbacks still write to them.
    void TearDown() override { endModel(model); }

    // Starts a model whose service answers by the given method table; with no argument the table
    // is empty. A test that starts twice ends the earlier model first.
    void start(const Json& methods = Json::object())
    {
        // The scenario has to be in place before the model is made below, since the start-up
        // requests are already answered from it.
        bundle.scenario({{"methods", methods}});
        auto system = modelSystem(bundle, home, nowMs, workspace);
        system.displayEnvironment = ReceiverHostPresentation::Environment::dev;
        // Stores the callback and hands back a function that cancels it. The function holds the
        // flag itself and no reference to the list's element, which would dangle once the vector
        // grows or fireTimers rebuilds it.
        system.schedule = [this](double seconds, std::function<void()> fire) {
            timers.push_back({seconds, std::move(fire)});
            auto cancelled = timers.back().cancelled;
            return std::function<void()>([cancelled] { *cancelled = true; });
        };
        // Records the text even when the copy is refused, and reads pasteboardTakes at each call,
        // so a test can flip the result after the model is running.
        system.copyText = [this](std::string_view text) {
            copied.emplace_back(text);
            return pasteboardTakes;
        };
        model = std::make_unique<ReceiverModel>(std::move(system));
        ASSERT_TRUE(waitUntilPumping([this] { return model->serviceReady(); }));
        // Waiting until no reply is outstanding lets a test take the log's size right after
        // start() as its baseline: the start-up's requests are then behind it.
        ASSERT_TRUE(waitUntilPumping([this] { return model->waitingReplies() == 0; }));
    }

    // Fires the timers of the given length that are still armed.
    void fireTimers(double seconds)
    {
        // Works on a copy with the list already emptied, because a callback may schedule a new
        // timer, which would otherwise change the vector during the loop. Timers of another length
        // and cancelled ones go back on the list; fired ones do not. Lengths are compared exactly,
        // so pass the same value the timer was made with.
        auto due = timers;
        timers.clear();
        for (auto& timer : due) {
            if (timer.seconds == seconds && !*timer.cancelled) timer.fire();
            else timers.push_back(timer);
        }
    }

    // The params of each logged request for one method, oldest first, so front() is the first
    // press and back() the latest.
    std::vector<Json> sent(const std::string& method) const
    {
        std::vector<Json> found;
        for (const auto& request : bundle.requests())
            if (request["method"] == method) found.push_back(request["params"]);
        return found;
    }

    // The methods sent after the start-up's, in order.
    std::vector<std::string> methodsSince(std::size_t first) const
    {
        // The index is a log size taken earlier. With a size of 3, the result starts at the fourth
        // request; if nothing came since, it is empty.
        std::vector<std::string> found;
        const auto requests = bundle.requests();
        for (std::size_t i = first; i < requests.size(); ++i) found.push_back(requests[i]["method"]);
        return found;
    }

    Bundle bundle;
    TemporaryDirectory home;
    std::int64_t nowMs = t0;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<ReceiverModel> model;
    std::vector<Timer> timers;
    std::vector<std::string> copied;
    // What the pasteboard answers to a copy. False lets a test see the failed-copy line.
    bool pasteboardTakes = true;
};

} // namespace

TEST_F(ReceiverModelTrayActions, ClearAndRemoveSendTheirRequestsAndLeaveTheReplysNoteThenRefresh)
{
    struct Case {
        const char* name;
        Json step;
        std::string cleared;
        std::string removed;
    };
    // Counts that are no usable whole number fall back to the "nothing to clear" lines: true and
    // 2.5 have the wrong type, 1'000'001 is too large and -3 is negative. The steps are used for
    // both methods, so each result holds the field that either one reads.
    const Case cases[] = {
        {"counts", {{"result", {{"acknowledged", 2}, {"dismissed", 1}}}},
         "알림 2건을 지웠습니다 · 새 메시지만 다시 셉니다", "Claude 채팅 1개를 목록에서 지웠습니다 · 기록은 남습니다"},
        {"malformed counts", {{"result", {{"acknowledged", true}, {"dismissed", 2.5}}}}, "지울 알림이 없습니다",
         "지울 채팅이 없습니다"},
        {"counts above the bound", {{"result", {{"acknowledged", 1'000'001}, {"dismissed", -3}}}},
         "지울 알림이 없습니다", "지울 채팅이 없습니다"},
        {"service error", {{"error", {{"message", "수신함을 찾지 못했습니다."}}}},
         "하지 못했습니다 · 수신함을 찾지 못했습니다.", "하지 못했습니다 · 수신함을 찾지 못했습니다."},
        // Not the specified error object, but an error all the same: never "nothing to do".
        {"service error as a text", {{"error", "boom"}}, "하지 못했습니다 · 연결을 확인하세요.",
         "하지 못했습니다 · 연결을 확인하세요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old model ends before its request log is removed, so the round starts from an empty
        // log with a model of its own. In the first round there is no model yet.
        endModel(model);
        std::filesystem::remove(bundle.resources() / "receiver/src/requests.jsonl");
        Json delayed = c.step;
        // Holds both answers back until both presses are made, so the notes can be seen working
        // and the refreshes come after both requests in the log.
        delayed["delayMs"] = 200;
        start({{"hosts/acknowledgeAttention", delayed}, {"chats/dismissEnded", delayed}});
        const std::size_t before = bundle.requests().size();

        model->acknowledgeAttention(Host::codex);
        model->dismissEndedChats();
        EXPECT_EQ(model->actionNotes().at("acknowledge-codex"), ReceiverTrayActionResult::working(t0));
        EXPECT_EQ(model->actionNotes().at("dismiss-claude"), ReceiverTrayActionResult::working(t0));

        // The clock moves between press and answer, which shows that the finished note carries the
        // time of the answer, t0 + 500, and not that of the press.
        nowMs = t0 + 500;
        ASSERT_TRUE(waitUntilPumping([&] { return !model->actionNotes().at("dismiss-claude").working; }));
        ASSERT_TRUE(waitUntilPumping([&] { return !model->actionNotes().at("acknowledge-codex").working; }));
        EXPECT_EQ(model->actionNotes().at("acknowledge-codex"), (ReceiverTrayActionResult::Note{c.cleared, false, t0 + 500}));
        EXPECT_EQ(model->actionNotes().at("dismiss-claude").line, c.removed);
        ASSERT_TRUE(waitUntilPumping([&] { return model->waitingReplies() == 0; }));
        // Two presses give two replies and so two profiles/get, in the error cases as well. The
        // wait before this matters: a refresh still under way might not be in the log yet.
        EXPECT_EQ(methodsSince(before), (std::vector<std::string>{"hosts/acknowledgeAttention", "chats/dismissEnded",
                                                                  "profiles/get", "profiles/get"}));
        EXPECT_EQ(sent("hosts/acknowledgeAttention").back(), (Json{{"host", "codex"}}));
        EXPECT_EQ(sent("chats/dismissEnded").back(), Json::object());
        // The next round expects its working notes at t0 again.
        nowMs = t0;
    }
}

TEST_F(ReceiverModelTrayActions, WhileBusyEachActionLeavesTheBusyLineAndSendsNothing)
{
    // The pause request never gets a reply, which keeps the model busy for the rest of the test.
    start({{"profiles/get", {{"result", connected()}}}, {"account/pause", {{"noReply", true}}}});
    model->refresh();
    ASSERT_TRUE(waitUntilPumping([&] { return model->managedPolicyAvailable() && model->waitingReplies() == 0; }));
    model->toggleReceiving();
    ASSERT_TRUE(model->busy());
    // The stand-in logs the toggle's request on its own time; count from after it.
    ASSERT_TRUE(waitUntilPumping([&] {
        const auto requests = bundle.requests();
        return !requests.empty() && requests.back()["method"] == "account/pause";
    }));
    const std::size_t before = bundle.requests().size();
    // The toggle's own deadline is the only timer: the actions start none.
    const std::size_t scheduled = timers.size();

    model->acknowledgeAttention(Host::claude);
    model->rewakeAttention(Host::codex);
    model->reattach(Host::codex);
    const std::string busy(ReceiverTrayActionResult::busy);
    EXPECT_EQ(model->actionNotes().at("acknowledge-claude"), ReceiverTrayActionResult::busyNote(t0));
    // A refused wake-again shows the busy text both as its line and as its help.
    EXPECT_EQ(model->rewakeResults().at(Host::codex), (ReceiverRewake::Result{busy, busy, t0}));
    EXPECT_EQ(model->reattachResults().at(Host::codex), (ReceiverReattach::Result{{busy}, t0, 0}));
    // A refused press must not enter the waiting sets: with no request and no timer behind it,
    // nothing would take it out again.
    EXPECT_TRUE(model->rewaking().empty());
    EXPECT_TRUE(model->reattaching().empty());
    EXPECT_EQ(timers.size(), scheduled);
    // The busy note stays 20 seconds, the wake-again line 8.
    EXPECT_EQ(model->actionNotesShown(t0 + 19'999).size(), 1u);
    // The end is exclusive: at 19'999 ms the note still shows, at 20'000 ms it is gone. The count
    // of one is the acknowledge note alone, since wake again and reconnect keep their results
    // elsewhere.
    EXPECT_TRUE(model->actionNotesShown(t0 + 20'000).empty());
    EXPECT_EQ(model->rewakeShown(t0 + 7'999).size(), 1u);
    EXPECT_TRUE(model->rewakeShown(t0 + 8'000).empty());
    // Nothing went out after the toggle's account/pause.
    QCoreApplication::processEvents();
    EXPECT_EQ(bundle.requests().size(), before);
}

TEST_F(ReceiverModelTrayActions, WakeAgainWithoutAnAnswerShowsNoAnswerUntilTheLateAnswerReplacesIt)
{
    // The answer takes 400 ms of real time, while the deadline is fired by hand, so the deadline
    // reliably comes first.
    start({{"hosts/rewake", {{"result", {{"requested", 3}}}, {"delayMs", 400}}}});
    const std::size_t before = bundle.requests().size();

    model->rewakeAttention(Host::codex);
    model->rewakeAttention(Host::codex);  // a second press while waiting is ignored
    EXPECT_EQ(model->rewaking(), std::set<Host>{Host::codex});
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers.front().seconds, 20);

    nowMs = t0 + 20'000;
    fireTimers(20);
    // The deadline ends the waiting state but does not give up the request, which is why the
    // answer can still replace the line further down.
    EXPECT_TRUE(model->rewaking().empty());
    EXPECT_EQ(model->rewakeResults().at(Host::codex), ReceiverRewake::noAnswer(t0 + 20'000));
    EXPECT_EQ(model->rewakeResults().at(Host::codex).line, "응답이 없습니다 · 모브라 앱을 다시 열어 주세요");

    nowMs = t0 + 25'000;
    ASSERT_TRUE(waitUntilPumping([&] { return model->rewakeResults().at(Host::codex).line == "깨우기 요청 3건"; }));
    EXPECT_EQ(model->rewakeResults().at(Host::codex).at, t0 + 25'000);
    ASSERT_TRUE(waitUntilPumping([&] { return model->waitingReplies() == 0; }));
    // One hosts/rewake for two presses, and one refresh, which belongs to the late answer. The
    // deadline itself asked for none.
    EXPECT_EQ(methodsSince(before), (std::vector<std::string>{"hosts/rewake", "profiles/get"}));
    EXPECT_EQ(sent("hosts/rewake").front(), (Json{{"host", "codex"}}));
}

TEST_F(ReceiverModelTrayActions, ANewWakeAgainPressVoidsTheOlderTimerAndAnswer)
{
    // The array holds one step per request, in order: the first press gets an immediate answer,
    // the second one after 300 ms, which leaves time to fire the first press's timer in between.
    start({{"hosts/rewake", Json::array({{{"result", {{"requested", 1}}}},
                                         {{"result", {{"requested", 0}, {"waking", 2}}}, {"delayMs", 300}}})}});
    model->rewakeAttention(Host::codex);
    ASSERT_TRUE(waitUntilPumping([&] { return model->rewaking().empty(); }));
    EXPECT_EQ(model->rewakeResults().at(Host::codex).line, "깨우기 요청 1건");

    model->rewakeAttention(Host::codex);  // after the answer: a new request
    // A new press clears the previous result at once, so an old success line does not stand beside
    // a wait that is still open.
    EXPECT_FALSE(model->rewakeResults().contains(Host::codex));
    ASSERT_EQ(timers.size(), 2u);
    // The first press's timer fires late: it must not end the second press's wait.
    auto first = timers.front();
    // Called directly, past fireTimers and its cancelled flag. The action itself has to recognise
    // that this timer belongs to an older press.
    first.fire();
    EXPECT_EQ(model->rewaking(), std::set<Host>{Host::codex});
    ASSERT_TRUE(waitUntilPumping([&] { return model->rewaking().empty(); }));
    // With nothing newly requested but two chats already waking, the line tells the second count.
    EXPECT_EQ(model->rewakeResults().at(Host::codex).line, "이미 깨우는 중(2건)");
    EXPECT_EQ(sent("hosts/rewake").size(), 2u);
}

TEST_F(ReceiverModelTrayActions, WakeAgainFailuresAreNeverShownAsSuccess)
{
    // The second answer claims two requests but has a text where the failed count belongs. An
    // unreadable failure count is shown as a failure, whatever the other count says.
    start({{"hosts/rewake", Json::array({{{"result", {{"failed", 2}}}}, {{"result", {{"requested", 2}, {"failed", "x"}}}}})}});
    const std::string action = ReceiverConnectionWizard::ChatConnections::Attention{}.action();
    for (int press = 0; press < 2; ++press) {
        SCOPED_TRACE(press);
        model->rewakeAttention(Host::codex);
        ASSERT_TRUE(waitUntilPumping([&] { return model->rewaking().empty(); }));
        EXPECT_EQ(model->rewakeResults().at(Host::codex).line, "깨우지 못함 · " + action);
    }
}

TEST_F(ReceiverModelTrayActions, AnErrorThatIsNoObjectIsShownAsAFailureOfWakeAgainAndReconnect)
{
    // The error is a bare text without a message field, so both actions fall back to the general
    // "check the connection" advice, each behind its own failure prefix.
    start({{"hosts/rewake", {{"error", "boom"}}}, {"hosts/recover", {{"error", "boom"}}}});
    model->rewakeAttention(Host::codex);
    model->reattach(Host::claude);
    ASSERT_TRUE(waitUntilPumping([&] { return model->rewaking().empty() && model->reattaching().empty(); }));
    EXPECT_EQ(model->rewakeResults().at(Host::codex).line, "깨우지 못함 · 연결을 확인하세요.");
    EXPECT_EQ(model->reattachResults().at(Host::claude).lines,
              std::vector<std::string>{std::string(ReceiverTrayActionResult::failedPrefix) + "연결을 확인하세요."});
}

TEST_F(ReceiverModelTrayActions, ReconnectWaitsAsLongAsWakeAgainAndTakesALateAnswer)
{
    start({{"hosts/recover", Json::array({{{"noReply", true}}, {{"result", {{"requested", 1}}}, {"delayMs", 400}}})}});
    // Sets the window for both host actions: the reconnect timer below is armed with these 5
    // seconds.
    model->setRewakeAnswerWithin(5);

    // A live service that never answers: the working state ends after the window.
    model->reattach(Host::claude);
    model->reattach(Host::claude);
    EXPECT_EQ(model->reattaching(), std::set<Host>{Host::claude});
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers.front().seconds, 5);
    nowMs = t0 + 5'000;
    fireTimers(5);
    EXPECT_TRUE(model->reattaching().empty());
    EXPECT_EQ(model->reattachResults().at(Host::claude),
              (ReceiverReattach::Result{{"응답이 없습니다 · 모브라 앱을 다시 열어 주세요"}, t0 + 5'000, 0}));

    // The next press answers late: the no-answer line comes first, the answer replaces it.
    model->reattach(Host::claude);
    // The first press's timer was fired and dropped above, so this one fires the new press's, long
    // before its 400 ms answer.
    fireTimers(5);
    EXPECT_EQ(model->reattachResults().at(Host::claude).lines.front(), "응답이 없습니다 · 모브라 앱을 다시 열어 주세요");
    ASSERT_TRUE(waitUntilPumping([&] { return model->reattachResults().at(Host::claude).lines.front() !=
                                     "응답이 없습니다 · 모브라 앱을 다시 열어 주세요"; }));
    EXPECT_EQ(model->reattachResults().at(Host::claude).lines,
              std::vector<std::string>{"1개 연결 요청함 · 5분 안에 그 채팅에 들어갑니다"});
    // Three presses but two requests: the second press came while the first was still waiting.
    EXPECT_EQ(sent("hosts/recover"), (std::vector<Json>{{{"host", "claude"}}, {{"host", "claude"}}}));
}

TEST_F(ReceiverModelTrayActions, ClearWithoutAnAnswerEndsItsWorkingNoteAndALateAnswerLeavesTheNextPressAlone)
{
    // The first answer comes after the deadline, followed by a plugin status
    // that tells the test it was read; the second never comes.
    const Json readMark = {{"event", "claudePluginStatus"}, {"params", {{"installationState", "cliMissing"}}}};
    start({{"hosts/acknowledgeAttention",
            Json::array({{{"result", {{"acknowledged", 2}}}, {"after", Json::array({readMark})}}, {{"noReply", true}}})}});
    // The plugin state serves as the mark that the late answer was read. If it already had this
    // value, the wait below would end at once and prove nothing.
    ASSERT_NE(model->wizardPlugin().state, "cliMissing");

    model->acknowledgeAttention(Host::claude);
    EXPECT_EQ(model->actionNotes().at("acknowledge-claude"), ReceiverTrayActionResult::working(t0));
    ASSERT_EQ(timers.size(), 1u);
    EXPECT_EQ(timers.front().seconds, ReceiverRewake::answerWithin);
    // A press while the first still works is no second request: its answer
    // or deadline would end the first's wait, and the first's would end it.
    model->acknowledgeAttention(Host::claude);
    EXPECT_EQ(timers.size(), 1u);
    // The deadline passes before the event loop reads the answer.
    nowMs = t0 + 20'000;
    fireTimers(ReceiverRewake::answerWithin);
    EXPECT_EQ(model->actionNotes().at("acknowledge-claude"), ReceiverTrayActionResult::noAnswer(t0 + 20'000));
    EXPECT_EQ(model->actionNotes().at("acknowledge-claude").line, "응답이 없습니다 · 모브라 앱을 다시 열어 주세요");

    // The item can be pressed again; the first press's late answer must not end this wait.
    nowMs = t0 + 21'000;
    model->acknowledgeAttention(Host::claude);
    // The status is sent after the late answer, so once it shows, that answer has been read too.
    // Checking the note sooner could pass merely because nothing had arrived.
    ASSERT_TRUE(waitUntilPumping([&] { return model->wizardPlugin().state == "cliMissing"; }));
    EXPECT_EQ(model->actionNotes().at("acknowledge-claude"), ReceiverTrayActionResult::working(t0 + 21'000));

    nowMs = t0 + 41'000;
    fireTimers(ReceiverRewake::answerWithin);
    // Unlike wake again, this action drops an answer that comes after its deadline: the count of 2
    // does not appear, and the second press runs to its own deadline.
    EXPECT_EQ(model->actionNotes().at("acknowledge-claude"), ReceiverTrayActionResult::noAnswer(t0 + 41'000));
    ASSERT_TRUE(waitUntilPumping([&] { return sent("hosts/acknowledgeAttention").size() == 2; }));
}

TEST_F(ReceiverModelTrayActions, WithoutTheServiceEveryActionShowsTheLinksErrorAtOnce)
{
    start();
    endModel(model);
    auto system = modelSystem(bundle, home, nowMs, workspace);
    system.arguments = {"receiver", "--preview"};
    // A model started with --preview has no running service. The presses below are checked without
    // pumping the event loop, so the error has to be in place when each call returns.
    model = std::make_unique<ReceiverModel>(std::move(system));
    ASSERT_FALSE(model->serviceRunning());
    const std::string text(ReceiverServiceLink::notRunningText);

    model->acknowledgeAttention(Host::codex);
    model->dismissEndedChats();
    model->rewakeAttention(Host::codex);
    model->reattach(Host::claude);
    EXPECT_EQ(model->actionNotes().at("acknowledge-codex").line, "하지 못했습니다 · " + text);
    EXPECT_EQ(model->actionNotes().at("dismiss-claude").line, "하지 못했습니다 · " + text);
    EXPECT_EQ(model->rewakeResults().at(Host::codex).line, "깨우지 못함 · " + text);
    EXPECT_EQ(model->reattachResults().at(Host::claude).lines, std::vector<std::string>{"하지 못했습니다 · " + text});
    // A press that could not be sent leaves no wait behind, so the button is free again.
    EXPECT_TRUE(model->rewaking().empty());
    EXPECT_TRUE(model->reattaching().empty());
}

TEST_F(ReceiverModelTrayActions, CopyAndTrayDetailGoToThePasteboard)
{
    start();
    EXPECT_TRUE(model->copyReconnectRequest(Host::claude));
    EXPECT_EQ(model->actionNotes().at("copy-claude"),
              (ReceiverTrayActionResult::Note{std::string(ReceiverTrayActionResult::copiedLine), false, t0}));
    ASSERT_EQ(copied.size(), 1u);
    EXPECT_EQ(copied.front(), *ReceiverConnectionGuide::quickCopyRequest(ReceiverConnectionWizard::CopyPurpose::newChat,
                                                                        model->displayEnvironment()));
    pasteboardTakes = false;
    EXPECT_FALSE(model->copyReconnectRequest(Host::codex));
    // The refusal still leaves a note, under the key of the host that was pressed.
    EXPECT_EQ(model->actionNotes().at("copy-codex").line, ReceiverTrayActionResult::copyFailedLine);

    EXPECT_FALSE(model->copyTrayDetail());
    int presented = 0;
    model->presentTrayDetail = [&presented] { ++presented; };
    model->showTrayDetail("전체 글");
    EXPECT_EQ(presented, 1);
    EXPECT_EQ(model->trayDetail(), std::optional<std::string>("전체 글"));
    pasteboardTakes = true;
    EXPECT_TRUE(model->copyTrayDetail());
    EXPECT_EQ(copied.back(), "전체 글");
}

namespace {

// The actions over callbacks that record what they are asked.
struct Recorded {
    // Keeps the reply callback, so the test decides when, and whether, a request is answered.
    struct Sent {
        std::string method;
        std::function<void(ReceiverAttentionActions::Reply)> done;
    };
    std::int64_t nowMs = t0;
    bool busy = false;
    std::vector<Sent> sent;
    // Ids that can still be answered. Answering and abandoning both remove the id, so whichever
    // comes first wins and the other has no effect.
    std::set<std::int64_t> awaited;
    std::vector<Timer> timers;
    int refreshes = 0;
    std::vector<ReceiverAttentionActions::Change> changes;
    // Runs inside willChange, before the action stores the new value, so a test can read the old
    // one from it.
    std::function<void(ReceiverAttentionActions::Change)> onChange;

    // The callbacks hold this object's address, so a Recorded must stay where it is and outlive
    // the actions built on it. The tests declare it first for that reason.
    ReceiverAttentionActions::Services services()
    {
        ReceiverAttentionActions::Services services;
        services.now = [this] { return nowMs; };
        services.busy = [this] { return busy; };
        services.request = [this](std::string_view method, Json,
                                  std::function<void(ReceiverAttentionActions::Reply)> done) {
            sent.push_back({std::string(method), std::move(done)});
            // Ids count from 1 by position: the first request gets id 1 and sits at index 0.
            // Entries are not removed from sent, so an id keeps its place.
            const auto id = static_cast<std::int64_t>(sent.size());
            awaited.insert(id);
            return std::optional<std::int64_t>(id);
        };
        // True means the answer was still awaited and is now given up. False tells the caller that
        // it has already been answered or abandoned.
        services.abandon = [this](std::int64_t id) { return awaited.erase(id) > 0; };
        // Gives back no way to cancel, so a timer can be fired even after its request was
        // answered, and the actions must cope with that.
        services.schedule = [this](double seconds, std::function<void()> fire) {
            timers.push_back({seconds, std::move(fire)});
        };
        services.refresh = [this] { ++refreshes; };
        services.willChange = [this](ReceiverAttentionActions::Change change) {
            changes.push_back(change);
            if (onChange) onChange(change);
        };
        services.environment = ReceiverHostPresentation::Environment::dev;
        return services;
    }

    // Answers request `id` (from 1), as the model does once.
    void answer(std::int64_t id, ReceiverAttentionActions::Reply reply)
    {
        // An id that was abandoned or already answered is dropped here and its callback does not
        // run.
        if (awaited.erase(id) == 0) return;
        sent[static_cast<std::size_t>(id - 1)].done(std::move(reply));
    }
};

} // namespace

TEST(ReceiverAttentionActionsAlone, EveryChangeIsAnnouncedWhileTheOldValueIsStillThere)
{
    Recorded recorded;
    ReceiverAttentionActions actions(recorded.services());
    std::vector<std::string> seen;
    recorded.onChange = [&](ReceiverAttentionActions::Change change) {
        using Change = ReceiverAttentionActions::Change;
        if (change == Change::rewaking) seen.push_back(actions.rewaking().contains(Host::codex) ? "in" : "out");
        if (change == Change::trayCard) seen.push_back(actions.trayCard() ? "card" : "none");
        if (change == Change::actionNotes) seen.push_back(std::to_string(actions.actionNotes().size()));
    };
    actions.rewakeAttention(Host::codex);
    recorded.answer(1, Json::object());
    actions.setTrayCard(Host::claude);
    actions.setTrayCard(std::nullopt);
    actions.dismissEndedChats();
    // In order: the press finds the host not yet waiting, the answer finds it still waiting, the
    // card is absent before it is set and present before it is cleared, and the dismissal finds no
    // notes yet.
    EXPECT_EQ(seen, (std::vector<std::string>{"out", "in", "none", "card", "0"}));
    // The refresh comes from the wake-again answer; the dismissal is still unanswered.
    EXPECT_EQ(recorded.refreshes, 1);
}

TEST(ReceiverAttentionActionsAlone, AKeyedActionsTimerAbandonsOnlyAnAnswerStillAwaited)
{
    struct Case {
        const char* name;
        bool answeredFirst;
        std::string line;
        int refreshes;
    };
    // Both ways end with one refresh. In the first case the answer brings it and the timer adds
    // none; in the second the timer brings it when it gives up the request.
    const Case cases[] = {
        {"answered before the timer", true, "Claude 채팅 1개를 목록에서 지웠습니다 · 기록은 남습니다", 1},
        {"silent until the timer", false, std::string(ReceiverTrayActionResult::noAnswerLine), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        ReceiverAttentionActions actions(recorded.services());
        actions.setRewakeAnswerWithin(3);
        actions.dismissEndedChats();
        ASSERT_EQ(recorded.sent.size(), 1U);
        EXPECT_TRUE(actions.actionNotes().at("dismiss-claude").working);
        if (c.answeredFirst) recorded.answer(1, Json{{"dismissed", 1}});
        ASSERT_EQ(recorded.timers.size(), 1U);
        EXPECT_EQ(recorded.timers[0].seconds, 3);
        recorded.timers[0].fire();
        // The answer that arrives after the timer gave up finds nobody waiting.
        recorded.answer(1, Json{{"dismissed", 5}});
        // The late count of 5 must not appear: the note keeps the first answer's 1 or the
        // no-answer line.
        EXPECT_EQ(actions.actionNotes().at("dismiss-claude").line, c.line);
        EXPECT_FALSE(actions.actionNotes().at("dismiss-claude").working);
        EXPECT_EQ(recorded.refreshes, c.refreshes);
    }
}

TEST(ReceiverAttentionActionsAlone, TimersAndAnswersThatOutliveTheActionsDoNothing)
{
    Recorded recorded;
    {
        // The inner block destroys the actions while their timers and reply callbacks live on in
        // recorded.
        ReceiverAttentionActions actions(recorded.services());
        actions.rewakeAttention(Host::codex);
        actions.reattach(Host::claude);
        actions.acknowledgeAttention(Host::codex);
    }
    ASSERT_EQ(recorded.timers.size(), 3U);
    ASSERT_EQ(recorded.sent.size(), 3U);
    // Taken after the destruction, so that only what the leftover callbacks announce would be
    // counted.
    const auto changes = recorded.changes.size();
    for (auto& timer : recorded.timers) timer.fire();
    for (std::int64_t id = 1; id <= 3; ++id) recorded.answer(id, Json::object());
    EXPECT_EQ(recorded.changes.size(), changes);
    EXPECT_EQ(recorded.refreshes, 0);
}

// Wake again and reconnect are one machine with their own method, results and
// no-answer line: a press while waiting sends nothing, the window's end shows
// the no-answer line, and once a newer press runs, an older press's answer
// and timer change nothing.
TEST(ReceiverAttentionActionsAlone, AHostActionCountsOnlyTheAnswerAndTimerOfItsLatestPress)
{
    // Member pointers let the same steps run for both actions, so a rule changed for one and not
    // for the other fails here.
    struct Case {
        const char* method;
        void (ReceiverAttentionActions::*press)(Host);
        const std::set<Host>& (ReceiverAttentionActions::*waiting)() const;
        // The result's lines: a wake-again's line and help.
        std::function<std::vector<std::string>(const ReceiverAttentionActions&)> shown;
        std::vector<std::string> lapsed;
        std::vector<std::string> answered;
    };
    const std::string noAnswer(ReceiverTrayActionResult::noAnswerLine);
    const Case cases[] = {
        {"hosts/rewake", &ReceiverAttentionActions::rewakeAttention, &ReceiverAttentionActions::rewaking,
         [](const ReceiverAttentionActions& a) {
             // Wake again has a line and a help text, and both are compared. The 3 seconds named
             // in the expected help follow from the window the test sets.
             const auto& result = a.rewakeResults().at(Host::codex);
             return std::vector<std::string>{result.line, result.help};
         },
         {noAnswer, "3초 안에 수신기 서비스가 답하지 않아 깨웠는지 알 수 없습니다. 모브라 앱을 다시 열어 주세요. 버튼은 다시 누를 수 "
                    "있습니다."},
         {"깨우기 요청 2건", "안 읽은 모브라 글 2건을 Codex 채팅에 다시 알렸습니다. 채팅이 읽어야 처리됩니다. 읽지 않으면 다른 "
                           "방법으로 다시 깨웁니다."}},
        {"hosts/recover", &ReceiverAttentionActions::reattach, &ReceiverAttentionActions::reattaching,
         [](const ReceiverAttentionActions& a) { return a.reattachResults().at(Host::codex).lines; },
         {noAnswer},
         {"2개 연결 요청함 · 10분 안에 연결되지 않으면 목록에서 지웁니다"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        Recorded recorded;
        ReceiverAttentionActions actions(recorded.services());
        actions.setRewakeAnswerWithin(3);
        (actions.*c.press)(Host::codex);
        (actions.*c.press)(Host::codex);
        ASSERT_EQ(recorded.sent.size(), 1U) << "a press while waiting sends nothing";
        EXPECT_EQ(recorded.sent[0].method, c.method);
        ASSERT_EQ(recorded.timers.size(), 1U);
        EXPECT_EQ(recorded.timers[0].seconds, 3);

        recorded.nowMs = t0 + 3'000;
        recorded.timers[0].fire();
        EXPECT_TRUE((actions.*c.waiting)().empty());
        EXPECT_EQ(c.shown(actions), c.lapsed);

        (actions.*c.press)(Host::codex);
        ASSERT_EQ(recorded.sent.size(), 2U) << "after the window the host takes a new press";
        // The 7 is in neither expected text. Had this answer been taken, it would also have ended
        // the second press's wait and asked for a refresh.
        recorded.answer(1, Json{{"requested", 7}});
        recorded.timers[0].fire();
        EXPECT_EQ((actions.*c.waiting)(), std::set<Host>{Host::codex}) << "the first press's answer and timer are void";
        // Still none: neither the lapsed window nor the void answer asks for a refresh, unlike the
        // deadline of a dismissal.
        EXPECT_EQ(recorded.refreshes, 0);

        recorded.answer(2, Json{{"requested", 2}});
        EXPECT_TRUE((actions.*c.waiting)().empty());
        EXPECT_EQ(c.shown(actions), c.answered);
        // The one refresh belongs to the answer of the latest press.
        EXPECT_EQ(recorded.refreshes, 1);
    }
}
