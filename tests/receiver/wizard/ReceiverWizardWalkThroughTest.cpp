// The wizard driven end to end through the receiver model against a stand-in
// receiver service: a Claude Code and a Codex chat are connected step by step.

#include "receiver/core/ReceiverModelHarness.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"

#include <gtest/gtest.h>

using namespace ReceiverTest;
using namespace ReceiverConnectionWizard;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string endpoint(ReceiverEndpoints::development());

class WizardWalkThrough : public ::testing::Test {
protected:
    void SetUp() override
    {
        application();
        // The stand-in answers as the real service does; its status is read
        // only when the model asks, so each step sees the world the test set.
        bundle.scenario({{"world", {{"statusEveryMs", 0}}}});
    }

    void TearDown() override { endModel(model); }

    void world(const Json& value) { writeText(bundle.resources() / "receiver/src/world.json", value.dump()); }

    void start()
    {
        auto system = modelSystem(bundle, home, nowMs, workspace);
        system.copyText = [this](std::string_view text) {
            copies.emplace_back(text);
            return true;
        };
        system.displayEnvironment = ReceiverHostPresentation::Environment::dev;
        model = std::make_unique<ReceiverModel>(std::move(system));
        QObject::connect(model.get(), &ReceiverModel::wizardRequested, [this] { ++requested; });
        QObject::connect(model.get(), &ReceiverModel::wizardClosed, [this] { ++closed; });
        // Each value is seen when the next change is announced, and the last
        // one once the event loop runs again.
        QObject::connect(model.get(), &ReceiverModel::willChange, model.get(),
                         [this](ReceiverModel::Property property) {
                             if (property != ReceiverModel::Property::hostPreparation) return;
                             recordPhase();
                             QMetaObject::invokeMethod(model.get(), [this] { recordPhase(); }, Qt::QueuedConnection);
                         });
        ASSERT_TRUE(waitUntilPumping([this] { return model->serviceReady(); }));
    }

    void recordPhase()
    {
        const auto& value = model->hostPreparation().value;
        if (value && (phases.empty() || phases.back() != value->state + "/" + value->phase))
            phases.push_back(value->state + "/" + value->phase);
    }

    bool settled()
    {
        return waitUntilPumping([this] { return !model->wizardState().wizardChecking && model->waitingReplies() == 0; });
    }

    Panel panel() const { return model->wizardPanel(nowMs); }

    std::vector<Json> requestsOf(const std::string& method) const
    {
        std::vector<Json> found;
        for (const Json& request : bundle.requests()) {
            if (request["method"] == method) found.push_back(request["params"]);
        }
        return found;
    }

    // From the AI choice through the preparation, the MCP and chat steps to the verification.
    void connectThrough(Host host)
    {
        model->openWizard(false);
        EXPECT_EQ(requested, 1);
        ASSERT_TRUE(settled());
        EXPECT_EQ(model->wizard().step, Step::ai);
        EXPECT_TRUE(panel().quickHelp);

        model->wizardAction(host == Host::claude ? Action::claude() : Action::codex());
        ASSERT_TRUE(waitUntilPumping([this] { return model->hostPreparation().value.has_value(); }));
        ASSERT_TRUE(settled());
        EXPECT_TRUE(model->wizardNeedsPreparation(nowMs));
        EXPECT_FALSE(model->wizardAIReady(nowMs));

        model->wizardAction(Action::next());
        ASSERT_EQ(model->wizard().step, Step::plugin);
        Panel step = panel();
        ASSERT_TRUE(step.primary);
        EXPECT_EQ(step.primary->action, Action::prepareHost());
        EXPECT_TRUE(step.primary->enabled);
        EXPECT_EQ(step.flow, flowSteps(true));

        // The preparation runs in the service; its events move the wizard on by itself.
        model->wizardAction(Action::prepareHost());
        ASSERT_TRUE(waitUntilPumping([this] { return model->wizard().step == Step::mcp; }));
        EXPECT_EQ(phases.back(), "ready/complete");
        EXPECT_NE(std::find(phases.begin(), phases.end(), "running/verifying"), phases.end());
        const std::vector<Json> prepares = requestsOf("hosts/prepare");
        ASSERT_EQ(prepares.size(), 1u);
        EXPECT_EQ(prepares[0]["host"], std::string(rawValue(host)));
        EXPECT_EQ(prepares[0]["accountGeneration"], "g1");
        EXPECT_EQ(prepares[0]["requestId"].get<std::string>().size(), 36u);
        EXPECT_FALSE(prepares[0].contains("mode"));
        EXPECT_TRUE(model->wizardAIReady(nowMs));

        model->wizardAction(Action::copyMCPPrompt());
        EXPECT_EQ(copies.back(), mcpPrompt(endpoint));
        EXPECT_EQ(model->wizardNotice(), "채팅창에 붙여넣고 다음을 눌러주세요.");
        step = panel();
        EXPECT_EQ(step.primary, (Control{Action::next(), "다음", true}));
        model->wizardAction(Action::next());
        ASSERT_EQ(model->wizard().step, Step::chat);

        nowMs += 3000;
        model->wizardAction(Action::copyPrompt());
        EXPECT_EQ(copies.back(), sessionPrompt(host, endpoint));
        EXPECT_EQ(model->wizardState().wizardConnectionSince, nowMs);
    }

    Bundle bundle;
    TemporaryDirectory home;
    std::int64_t nowMs = 1'700'000'000'000;
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::vector<std::string> copies;
    std::vector<std::string> phases;
    int requested = 0;
    int closed = 0;
    std::unique_ptr<ReceiverModel> model;
};

} // namespace

TEST_F(WizardWalkThrough, ConnectsAClaudeCodeChat)
{
    world({{"prerequisites",
            {{"claude",
              {{"items",
                {{{"kind", "desktopApplication"}, {"required", true}, {"state", "ready"}},
                 {{"kind", "cli"}, {"required", true}, {"state", "needsPreparation"}, {"version", "2.0.1"},
                  {"minimumVersion", "2.1.328"}, {"source", "native"}},
                 {{"kind", "sessionPlugin"}, {"required", true}, {"state", "needsPreparation"}}}}}}}}});
    start();
    connectThrough(Host::claude);
    EXPECT_EQ(model->wizardPlugin().state, "installed");
    EXPECT_FALSE(requestsOf("claude/pluginStatus").empty());

    // The chat reports live on this Mac exactly two seconds before the attempt began.
    const std::int64_t since = *model->wizardState().wizardConnectionSince;
    world({{"lastConnection", {{"claude", {{"atMs", since - 2000}, {"receiving", true}}}}}});
    model->wizardAction(Action::next());
    ASSERT_EQ(model->wizard().step, Step::verify);
    EXPECT_EQ(model->wizardState().wizardCheckRequestedAt, nowMs);
    ASSERT_TRUE(settled());
    Panel step = panel();
    EXPECT_EQ(step.explanation, "방금 연결한 채팅이 이 컴퓨터에서 실시간으로 메시지를 받고 있습니다. 방금 연결한 채팅의 수신과 "
                                "자동 답장 준비는 해당 채팅에서 확인해 주세요.");
    EXPECT_EQ(step.primary, (Control{Action::finish(), "안내 마침", true}));

    // Seen, but no longer receiving: the chat has to be reconnected.
    world({{"lastConnection", {{"claude", {{"atMs", since + 500}, {"receiving", false}}}}}});
    nowMs += 1000;
    model->wizardAction(Action::check());
    ASSERT_TRUE(settled());
    step = panel();
    EXPECT_EQ(step.primary, (Control{Action::check(), "다시 확인", true}));
    EXPECT_EQ(step.content, reconnectPrompt(Host::claude, endpoint));
    model->wizardAction(Action::copyReconnect());
    EXPECT_EQ(copies.back(), reconnectPrompt(Host::claude, endpoint));

    model->wizardAction(Action::finish());
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(model->wizard().presented);
}

TEST_F(WizardWalkThrough, ConnectsACodexChat)
{
    world({{"prerequisites",
            {{"codex", {{"items", {{{"kind", "desktopApplication"}, {"required", true}, {"state", "missing"}}}}}}}}});
    start();
    connectThrough(Host::codex);
    EXPECT_TRUE(requestsOf("claude/pluginInstall").empty());

    // Two seconds and one millisecond before the attempt: an older chat, not this one.
    const std::int64_t since = *model->wizardState().wizardConnectionSince;
    world({{"lastConnection", {{"codex", {{"atMs", since - 2001}, {"receiving", true}}}}}});
    model->wizardAction(Action::next());
    ASSERT_EQ(model->wizard().step, Step::verify);
    ASSERT_TRUE(settled());
    Panel step = panel();
    EXPECT_EQ(step.primary, (Control{Action::check(), "다시 확인", true}));
    EXPECT_EQ(step.content, reconnectPrompt(Host::codex, endpoint));

    // The chat of this attempt reports in.
    world({{"lastConnection", {{"codex", {{"atMs", since + 1200}, {"receiving", true}}}}}});
    model->wizardAction(Action::check());
    ASSERT_TRUE(settled());
    step = panel();
    EXPECT_EQ(step.primary, (Control{Action::finish(), "안내 마침", true}));
    EXPECT_TRUE(step.explanation.starts_with("Codex에 메시지를 받을 수 있는 채팅이 연결돼 있습니다."));
    EXPECT_EQ(step.content, verificationPrompt(Host::codex, endpoint));
    model->wizardAction(Action::copyPrompt());
    EXPECT_EQ(copies.back(), verificationPrompt(Host::codex, endpoint));
    EXPECT_EQ(model->wizardNotice(), "복사했습니다.");

    // Another chat of the same AI starts again at the AI choice.
    model->wizardAction(Action::anotherChat());
    EXPECT_EQ(model->wizard().step, Step::ai);
    EXPECT_EQ(model->wizard().host, Host::codex);
    EXPECT_EQ(model->wizardState().wizardCheckRequestedAt, std::nullopt);
}

// The chat the verification found live is the one its host's list shows, with
// the service's check of it; the other host's list stays empty.
TEST_F(WizardWalkThrough, TheConnectedChatsListShowsTheChatTheWizardConnected)
{
    world(Json::object());
    start();
    connectThrough(Host::claude);
    // The service stamps its readings with the real clock, and a list shows a
    // reading up to 1 s ahead and 5 s behind its own: 4 s ahead, an answer
    // that takes up to 5 s still counts.
    const auto realNow = [] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                   .count() + 4000;
    };
    nowMs = realNow();
    // The chat the prompt was pasted into connects; the service pushes its status at once.
    writeText(bundle.resources() / "receiver/src/chat.json", R"({"host": "claude"})");
    ASSERT_TRUE(waitUntilPumping([this] { return model->chatConnections().connections.size() == 1; }));
    nowMs = realNow();
    model->wizardAction(Action::next());
    ASSERT_TRUE(settled());
    const Panel verify = panel();
    ASSERT_EQ(verify.primary, (Control{Action::finish(), "안내 마침", true}));
    const auto shown = std::find_if(verify.actions.begin(), verify.actions.end(),
                                    [](const Control& control) { return control.title == "연결된 채팅 보기"; });
    ASSERT_NE(shown, verify.actions.end());

    struct Case {
        std::optional<Host> host;
        std::size_t rows;
        const char* subscriptions;
    };
    for (const Case c : {Case{Host::claude, 1, "1 / 1"}, Case{Host::codex, 0, "0 / 0"}, Case{std::nullopt, 1, nullptr}}) {
        SCOPED_TRACE(c.host ? std::string(rawValue(*c.host)) : "all");
        nowMs = realNow();
        if (c.host == Host::claude) model->wizardAction(shown->action);
        else model->openConnectionList(c.host);
        const auto session = model->connectionList(c.host);
        ASSERT_TRUE(waitUntilPumping([&] { return session->presented() && !session->loading(); }));
        EXPECT_EQ(session->notice(), std::nullopt);
        ASSERT_TRUE(session->snapshot().available);
        ASSERT_EQ(session->snapshot().connections.size(), c.rows);
        if (c.rows == 1) {
            const auto& row = session->snapshot().connections.front();
            EXPECT_EQ(row.host, Host::claude);
            EXPECT_TRUE(row.receiving);
            EXPECT_EQ(row.title, "Claude Code 채팅");
            EXPECT_TRUE(row.inbox.has_value());
        }
        if (c.subscriptions) {
            ASSERT_TRUE(session->statistics().has_value());
            EXPECT_EQ(session->statistics()->subscriptions, c.subscriptions);
        } else {
            EXPECT_FALSE(session->statistics().has_value());
        }
    }
}

TEST_F(WizardWalkThrough, MacReadinessFollowsTheSnapshotAgeAndThePolicyGeneration)
{
    world(Json::object());
    start();
    const std::int64_t observed = *model->displayObservedAt();
    struct Case { std::int64_t at; bool ready; };
    for (const Case c : {Case{observed, true}, Case{observed + 15000, true}, Case{observed + 15001, false},
                         Case{observed - 1000, true}, Case{observed - 1001, false}}) {
        SCOPED_TRACE(c.at - observed);
        EXPECT_EQ(model->wizardMacReady(c.at), c.ready);
    }
    EXPECT_EQ(model->connectionListScope(), "g1");

    world({{"policyGeneration", "g2"}});
    model->wizardRefresh(false);
    ASSERT_TRUE(settled());
    EXPECT_FALSE(model->wizardMacReady(nowMs));
    EXPECT_EQ(model->connectionListScope(), std::nullopt);
}

TEST_F(WizardWalkThrough, AnotherAccountStartsTheWizardOver)
{
    world(Json::object());
    start();
    model->openWizard(false);
    ASSERT_TRUE(settled());
    model->wizardAction(Action::codex());
    ASSERT_TRUE(settled());
    ASSERT_EQ(model->hostPreparation().generation, "g1");

    world({{"generation", "g2"}});
    model->wizardAction(Action::refresh());
    ASSERT_TRUE(settled());
    // The host choice is gone; the new account's Mac is ready, so the wizard,
    // sent back to wait for it, has already moved on to the AI choice.
    EXPECT_EQ(model->wizard().host, std::nullopt);
    EXPECT_TRUE(model->wizard().presented);
    EXPECT_TRUE(model->wizardMacReady(nowMs));
    EXPECT_EQ(model->wizard().step, Step::ai);
    EXPECT_FALSE(model->wizard().waitingForMac);
    EXPECT_EQ(model->wizardGeneration(), "g2");
    EXPECT_EQ(model->hostPreparation().host, std::nullopt);
}
