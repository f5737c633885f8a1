#include "common/StrictJson.h"
#include "receiver/core/ReceiverModelHarness.h"
#include "receiver/tray/ReceiverConnectionGuide.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

#include <gtest/gtest.h>

using namespace ReceiverTest;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using ReceiverConnectionWizard::Host;

namespace {

// Epoch milliseconds. The pinned clock starts here and the scripted records are stamped with the
// same value, so a reading is 0 ms old until a test moves the clock.
constexpr std::int64_t t0 = 1700000000000;

// A usable record with exactly one connection. Tests edit connections[0] directly and expect a
// single row back, so a second entry here would break them.
Json chatRecord(std::int64_t observedAtMs)
{
    return {{"scope", "currentDevice"},
            {"state", "available"},
            {"observedAtMs", observedAtMs},
            {"connections",
             Json::array({{{"host", "codex"},
                           {"receiving", true},
                           {"accountName", "배포봇"},
                           {"responsibilities", Json::array({{{"channelName", "#help"},
                                                              {"role", "배포"},
                                                              {"description", "배포 질문에 답합니다"},
                                                              {"acceptsRequests", true}}})},
                           {"inbox", {{"id", "in-1"}, {"name", "#help"}}}}})}};
}

// The two generations are separate arguments because the model gives a list scope only when the
// policy belongs to the account: g1 with g1 has a scope, g1 with g2 has none.
Json snapshot(const std::string& generation, const std::string& policyGeneration, Json chat = nullptr)
{
    Json value = {{"signedIn", true},
                  {"appAccountMatch", true},
                  {"appAccountState", "connected"},
                  {"management",
                   {{"accountGeneration", generation},
                    {"policy",
                     {{"accountGeneration", policyGeneration},
                      {"revision", 1},
                      {"automaticReplies", true},
                      {"paused", false}}}}}};
    // Without a record the key is left out altogether, so the first snapshot of a test brings no
    // chat connections, not even a null.
    if (!chat.is_null()) value["chatConnections"] = std::move(chat);
    return value;
}

class ReceiverModelConnections : public ::testing::Test {
protected:
    void SetUp() override { application(); }

    // endModel does nothing on an empty pointer, so a looping test may call TearDown itself and
    // the framework's own call afterwards is harmless.
    void TearDown() override { endModel(model); }

    // The scenario has to be written before the model is built, because the model launches the
    // service that reads it. Clipboard, timer and signal hooks are in place before the wait for
    // readiness.
    void start(const Json& methods, bool pasteboardAccepts = true)
    {
        bundle.scenario({{"methods", methods}});
        auto system = modelSystem(bundle, home, nowMs, std::make_shared<RecordingWorkspace>());
        system.displayEnvironment = ReceiverHostPresentation::Environment::production;
        // Timers are only queued. The returned canceller does nothing, so a timer the model has
        // cancelled stays in the list and could still be fired by a test.
        system.schedule = [this](double seconds, std::function<void()> fire) {
            timers.emplace_back(seconds, std::move(fire));
            return std::function<void()>([] {});
        };
        // A refused text is not recorded, so an empty pasteboard together with a false result
        // stands for a failed copy.
        system.copyText = [this, pasteboardAccepts](std::string_view text) {
            if (pasteboardAccepts) pasteboard.emplace_back(text);
            return pasteboardAccepts;
        };
        model = std::make_unique<ReceiverModel>(std::move(system));
        QObject::connect(model.get(), &ReceiverModel::connectionListRequested,
                         [this](const QString& host) { requested.push_back(host.toStdString()); });
        ASSERT_TRUE(waitUntilPumping([this] { return model->serviceReady(); }));
    }

    // True once no request is waiting for its reply, false if that does not happen before the wait
    // gives up. A request scripted with noReply would keep this from settling.
    bool settled()
    {
        return waitUntilPumping([this] { return model->waitingReplies() == 0; });
    }

    // The log belongs to the bundle, which stays while models are replaced. Looping tests
    // therefore take the count beforehand and compare the difference.
    std::vector<Json> listReads() const
    {
        std::vector<Json> found;
        for (const auto& request : bundle.requests())
            if (request["method"] == "profiles/get") found.push_back(request["params"]);
        return found;
    }

    Bundle bundle;
    TemporaryDirectory home;
    // The model's clock holds a reference to this member, so assigning it moves the model's time
    // at once.
    std::int64_t nowMs = t0;
    std::vector<std::string> pasteboard;
    std::vector<std::string> requested;
    // The timers the model armed, with their seconds; they fire only when the test says.
    std::vector<std::pair<double, std::function<void()>>> timers;
    // Declared last and so destroyed first, because the model's callbacks refer to the members
    // above.
    std::unique_ptr<ReceiverModel> model;
};

} // namespace

// With account g1 and policy g2 there is no scope to read for. The list still opens and is still
// announced, but it ends at once with a notice. It also shows that a host key returns the same
// session again, while no host has a session of its own.
TEST_F(ReceiverModelConnections, AForeignPolicyGenerationFailsTheReadWithoutAskingTheService)
{
    start({{"profiles/autoStart", {{"result", snapshot("g1", "g2")}}},
           {"profiles/get", {{"result", snapshot("g1", "g1", chatRecord(t0))}}}});
    EXPECT_EQ(model->connectionListScope(), std::nullopt);
    auto session = model->connectionList(Host::codex);
    EXPECT_EQ(session, model->connectionList(Host::codex));
    EXPECT_NE(session, model->connectionList(std::nullopt));

    model->openConnectionList(Host::codex);
    EXPECT_TRUE(session->presented());
    EXPECT_FALSE(session->loading());
    EXPECT_TRUE(session->notice().has_value());
    // The scripted profiles/get would have succeeded, so an empty log proves that the refusal came
    // before anything was sent.
    EXPECT_TRUE(listReads().empty());
    EXPECT_EQ(requested, (std::vector<std::string>{"codex"}));
}

// No host is sent as "all". The reply is folded twice, into the session and into the model's own
// chat connections.
TEST_F(ReceiverModelConnections, AScopedReadAsksForItsKeyAndFoldsTheReply)
{
    start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}},
           {"profiles/get", {{"result", snapshot("g1", "g1", chatRecord(t0))}}}});
    ASSERT_EQ(model->connectionListScope(), "g1");
    model->openConnectionList(std::nullopt);
    auto session = model->connectionList(std::nullopt);
    ASSERT_TRUE(settled());
    EXPECT_EQ(listReads(), (std::vector<Json>{{{"inspectHost", "all"}}}));
    EXPECT_EQ(requested, (std::vector<std::string>{"all"}));
    EXPECT_FALSE(session->loading());
    EXPECT_EQ(session->notice(), std::nullopt);
    EXPECT_TRUE(session->snapshot().available);
    // The record itself says "currentDevice"; the session's snapshot carries the account
    // generation instead, which ties the rows to the account they were read for.
    EXPECT_EQ(session->snapshot().scope, "g1");
    EXPECT_TRUE(model->chatConnections().available);
}

// A reply counts only if it names the generation the read was made for and that generation is
// still current. Each case breaks one of these, and the session must end with a notice and no
// rows.
TEST_F(ReceiverModelConnections, AReplyOutsideTheScopeFailsAndIsNotFolded)
{
    struct Case {
        const char* name;
        Json reply;
        bool changeScopeInFlight;
    };
    Json noGeneration = snapshot("g1", "g1", chatRecord(t0));
    // Only the account's generation goes. The policy still says g1, which must not be taken in its
    // place.
    noGeneration["management"].erase("accountGeneration");
    const Case cases[] = {
        {"the account changed while the read was out", snapshot("g1", "g1", chatRecord(t0)), true},
        {"the reply names another generation", snapshot("g3", "g3", chatRecord(t0)), false},
        {"the reply has no generation", noGeneration, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The 200 ms delay keeps the read out long enough for the session to be seen loading and
        // for the scope to change before the reply lands.
        start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}},
               {"profiles/get", {{"delayMs", 200}, {"result", c.reply}}}});
        const auto before = listReads().size();
        auto session = model->connectionList(Host::codex);
        model->openConnectionList(Host::codex);
        ASSERT_TRUE(session->loading());
        // The scope moves to g2 while the read for g1 is out, so a reply that was right when it
        // was asked for is refused on arrival.
        if (c.changeScopeInFlight) model->apply(snapshot("g2", "g2"), nowMs);
        ASSERT_TRUE(settled());
        ASSERT_EQ(listReads().size(), before + 1);
        EXPECT_FALSE(session->loading());
        EXPECT_TRUE(session->notice().has_value());
        EXPECT_FALSE(session->snapshot().available);
        // Nothing of the refused reply reached the model.
        EXPECT_FALSE(model->chatConnections().available);
        // In the g3 case the scope is still g1, which shows that the reply's account data was
        // refused along with its connections.
        EXPECT_EQ(model->connectionListScope(), c.changeScopeInFlight ? "g2" : "g1");
        TearDown();
    }
}

// Closing does not withdraw a read, so two replies come back to the same session object. Only the
// one belonging to the latest opening may change it; if the late failure were taken, it would
// leave a notice over good rows.
TEST_F(ReceiverModelConnections, AReplyToAListClosedAndReopenedMeanwhileIsIgnored)
{
    // The first read fails slowly; the read after reopening succeeds at once.
    start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}},
           {"profiles/get", Json::array({Json{{"delayMs", 300}, {"error", {{"message", "늦은 실패"}}}},
                                         Json{{"result", snapshot("g1", "g1", chatRecord(t0))}}})}});
    auto session = model->connectionList(Host::codex);
    model->openConnectionList(Host::codex);
    session->close();
    model->openConnectionList(Host::codex);
    EXPECT_EQ(session, model->connectionList(Host::codex));
    ASSERT_TRUE(settled());
    ASSERT_EQ(listReads().size(), 2U);
    EXPECT_FALSE(session->loading());
    EXPECT_EQ(session->notice(), std::nullopt);
    EXPECT_TRUE(session->snapshot().available);
}

// Copying reads the list again and measures the age of that second reading. It is still stamped t0
// while the clock stands at t0 plus ageMs, so 5000 ms is the last age that copies and 5001 ms
// copies nothing.
TEST_F(ReceiverModelConnections, AConnectPhraseIsCopiedOnlyFromAFreshReading)
{
    struct Case {
        std::int64_t ageMs;
        bool copied;
    };
    for (const Case c : {Case{5000, true}, Case{5001, false}}) {
        SCOPED_TRACE(c.ageMs);
        nowMs = t0;
        pasteboard.clear();
        start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}},
               {"profiles/get", {{"result", snapshot("g1", "g1", chatRecord(t0))}}}});
        const auto before = listReads().size();
        auto session = model->connectionList(Host::codex);
        model->openConnectionList(Host::codex);
        ASSERT_TRUE(settled());
        ASSERT_EQ(session->snapshot().connections.size(), 1U);
        // Taken by value, so the row does not depend on the session's snapshot, which the second
        // read may replace.
        const auto row = session->snapshot().connections.front();

        nowMs = t0 + c.ageMs;
        session->copyConnect(row);
        ASSERT_TRUE(settled());
        // One read from opening the list and one from the copy, also when the copy is then
        // refused.
        EXPECT_EQ(listReads().size(), before + 2);
        if (c.copied) {
            // The expected phrase is built with the prompt function itself, so a change of wording
            // does not break the test; the server must match the production environment set in
            // start().
            const auto phrase = ReceiverConnectionWizard::connectInboxPrompt(
                *row.inbox, row.responsibilities,
                ReceiverHostPresentation::Environment(ReceiverHostPresentation::Environment::production).server());
            ASSERT_TRUE(phrase.has_value());
            EXPECT_EQ(pasteboard, (std::vector<std::string>{*phrase}));
        } else {
            EXPECT_TRUE(pasteboard.empty());
        }
        TearDown();
    }
}

// The model reports the clipboard's answer as its result and as one of two notices. A notice
// speaks about the text of one purpose, so choosing another purpose clears it.
TEST_F(ReceiverModelConnections, QuickCopySetsItsNoticeUntilThePurposeChanges)
{
    for (const bool accepts : {true, false}) {
        SCOPED_TRACE(accepts);
        pasteboard.clear();
        start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}}}, accepts);
        const Json management = *model->management();
        ASSERT_EQ(ReceiverConnectionGuide::connectionBlocker(&management), std::nullopt);
        const auto text = ReceiverConnectionGuide::quickCopyRequest(ReceiverConnectionWizard::CopyPurpose::newChat,
                                                                    ReceiverHostPresentation::Environment::production);
        ASSERT_TRUE(text.has_value());
        EXPECT_EQ(model->copyQuickConnectionRequest(), accepts);
        EXPECT_EQ(pasteboard, accepts ? std::vector<std::string>{*text} : std::vector<std::string>{});
        EXPECT_EQ(model->quickCopyNotice(),
                  accepts ? "복사했습니다." : "복사하지 못했습니다. 다시 시도해 주세요.");
        model->setQuickCopyPurpose(ReceiverConnectionWizard::CopyPurpose::mcp);
        EXPECT_EQ(model->quickCopyNotice(), std::nullopt);
        TearDown();
    }
}

// The test's own handle keeps the session alive after the model is gone. It then has no endpoint,
// and opening it must end at once with a notice instead of loading forever.
TEST_F(ReceiverModelConnections, AListThatOutlivesTheModelReadsNothing)
{
    start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}},
           {"profiles/get", {{"result", snapshot("g1", "g1", chatRecord(t0))}}}});
    auto session = model->connectionList(std::nullopt);
    EXPECT_EQ(session->endpoint(),
              std::string(ReceiverHostPresentation::Environment(ReceiverHostPresentation::Environment::production).server()));
    TearDown();
    EXPECT_EQ(session->endpoint(), std::nullopt);
    session->open();
    EXPECT_FALSE(session->loading());
    EXPECT_TRUE(session->notice().has_value());
    EXPECT_FALSE(session->snapshot().available);
}

// The service stays silent, so only the session's own timer can end the loading. The request is
// awaited first, so that the deadline is known to hit a read that was really sent.
TEST_F(ReceiverModelConnections, AListReadTheServiceNeverAnswersFailsAtTheSessionsDeadline)
{
    start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}}}, {"profiles/get", {{"noReply", true}}}});
    model->openConnectionList(std::nullopt);
    auto session = model->connectionList(std::nullopt);
    ASSERT_TRUE(session->loading());
    ASSERT_TRUE(waitUntilPumping([this] { return listReads().size() == 1; }));
    const double wanted = std::chrono::duration<double>(ReceiverConnectionListSession::answerWithin).count();
    int fired = 0;
    // Other timers may be queued as well, so the session's is picked by its length, and the count
    // below proves that exactly one was armed.
    for (auto& [seconds, fire] : timers) {
        if (seconds != wanted) continue;
        fire();
        ++fired;
    }
    EXPECT_EQ(fired, 1);
    EXPECT_FALSE(session->loading());
    EXPECT_EQ(session->notice(), "연결된 채팅을 조회하지 못했습니다. 새로고침해 다시 확인하세요.");
}

// The chat connections arrive in the service's lines. A line nested past the
// bound is dropped whole before anything reads it, however deep it goes; the
// reading of the line at the bound stands.
TEST_F(ReceiverModelConnections, ChatConnectionsNestedPastTheBoundNeverReachTheReader)
{
    // The line and its snapshot make two levels, the record, its list and a
    // connection three more; the rest goes into a member of the connection.
    const auto line = [](std::size_t depth, const std::string& account) {
        Json record = chatRecord(t0);
        record["connections"][0]["accountName"] = account;
        record["connections"][0]["more"] = "nested";
        // The nesting is spliced into the finished text, so no Json value 100000 levels deep has
        // to be built here.
        std::string text = Json{{"event", "profiles"}, {"params", snapshot("g1", "g1", record)}}.dump();
        // Five levels exist already, so the rest is made of arrays: a depth of 100000 needs 99995
        // of them.
        const std::size_t levels = depth - 5;
        text.replace(text.find("\"nested\""), 8, std::string(levels, '[') + "1" + std::string(levels, ']'));
        return text;
    };
    // The good line goes first and the deeper ones carry other account names, so a wrongly
    // accepted line would show as a changed name. The last event only marks the end.
    start({{"profiles/autoStart",
            {{"result", snapshot("g1", "g1")},
             {"after",
              {line(StrictJson::maxDepth, "경계"), line(StrictJson::maxDepth + 1, "한 단계 더"), line(100000, "아주 깊이"),
               Json{{"event", "accountAuthorization"}, {"params", {{"pending", true}}}}}}}}});
    // Lines are handled in order, so once the pending authorization makes the model busy, the
    // three lines before it have been dealt with.
    ASSERT_TRUE(waitUntilPumping([this] { return model->busy(); }));
    ASSERT_TRUE(model->chatConnections().available);
    ASSERT_EQ(model->chatConnections().connections.size(), 1u);
    EXPECT_EQ(model->chatConnections().connections.front().accountName, "경계");
    EXPECT_TRUE(model->serviceRunning());
}

// A "profiles" line whose connections pass their bound reads as unavailable,
// as the reader refuses them, although the link leaves them unbuilt; a line
// with a connection nested past the bound behind the cut is still dropped.
TEST_F(ReceiverModelConnections, ConnectionsPastTheirBoundReadAsUnavailableAndTooDeepOnesAreDropped)
{
    using ReceiverConnectionWizard::ChatConnections;
    // Builds a line with count equal connections; last, when given, is added behind them and so
    // makes count + 1.
    const auto line = [](std::size_t count, const std::string& account, const Json& last = nullptr) {
        Json record = chatRecord(t0);
        record["connections"][0]["accountName"] = account;
        const Json connection = record["connections"][0];
        for (std::size_t i = 1; i < count; ++i) record["connections"].push_back(connection);
        if (!last.is_null()) record["connections"].push_back(last);
        return Json{{"event", "profiles"}, {"params", snapshot("g1", "g1", record)}};
    };
    // Inside a connection, 70 arrays reach level 75 of the line. That has to stay above
    // StrictJson::maxDepth for the last case to mean anything.
    const Json tooDeep = {{"host", "codex"}, {"more", Json::parse(std::string(70, '[') + std::string(70, ']'))}};
    const Json marker = {{"event", "accountAuthorization"}, {"params", {{"pending", true}}}};
    // connections is the number expected at the end, and 0 also stands for unavailable.
    const struct {
        Json after;
        std::size_t connections;
    } cases[] = {
        {Json::array({line(ChatConnections::maxConnections, "천"), marker}), ChatConnections::maxConnections},
        {Json::array({line(ChatConnections::maxConnections, "천"), line(ChatConnections::maxConnections + 1, "넘침"), marker}),
         0},
        {Json::array({line(ChatConnections::maxConnections, "천"),
                      line(ChatConnections::maxConnections, "깊이", tooDeep), marker}),
         ChatConnections::maxConnections},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.connections);
        endModel(model);
        start({{"profiles/autoStart", {{"result", snapshot("g1", "g1")}, {"after", test.after}}}});
        ASSERT_TRUE(waitUntilPumping([this] { return model->busy(); }));
        EXPECT_EQ(model->chatConnections().available, test.connections > 0);
        ASSERT_EQ(model->chatConnections().connections.size(), test.connections);
        if (test.connections > 0) {
            EXPECT_EQ(model->chatConnections().connections.back().accountName, "천");
        }
    }
}
