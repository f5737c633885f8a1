/*
 * Drives the wizard logic against a fake Port that holds the state, queues outgoing requests with
 * their reply callbacks, and records timers, copies, opened pages and notices. A test performs an
 * action, then decides when a request is answered with answer() or when a deadline passes with
 * pass(). Replies and timers run inside those calls, so their effect can be checked on the next
 * line. Many tests start from onPreparation(), which puts the wizard on the plugin step with an
 * empty request queue. Much of the checking is about replies that come late, for another host or
 * after an account change.
 */
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverWizardDriver.h"
#include "receiver/wizard/ReceiverWizardSettings.h"
#include "receiver/wizard/WizardTestSamples.h"

#include <gtest/gtest.h>

#include <deque>

using namespace ReceiverWizardDriver;
using ReceiverConnectionWizard::Action;
using ReceiverConnectionWizard::Plugin;

namespace {

// The fake reports this endpoint by default, so the prompts expected below can be built from it
// and compared with the copied text.
const std::string connectEndpoint(ReceiverWizardSettings::productionConnectEndpoint());
using WizardTestSamples::request;
using WizardTestSamples::operation;
using WizardTestSamples::item;

// The receiver model as the driver sees it, with every effect recorded.
class FakeModel final : public Port {
public:
    struct Sent {
        std::string method;
        Json params;
        std::function<void(Reply)> done;
    };
    // The flag is shared, so a copy of a Timer, the original in the list and the cancel function
    // all see the same state. A plain bool would go stale as soon as pass() copies the list.
    struct Timer {
        std::chrono::milliseconds delay;
        std::function<void()> fire;
        // Cancelled or fired.
        std::shared_ptr<bool> over = std::make_shared<bool>(false);
    };

    State s;
    // Time stands still unless a test moves it, so recorded times can be compared exactly.
    std::int64_t clock = 1'700'000'000'000;
    bool busyFlag = false;
    bool previewFlag = false;
    bool mac = true;
    // Scope and generation both start as "gen-1", the accountGeneration that snapshot() writes. A
    // test changes one of them while a request is open to play an account change.
    std::optional<std::string> scope = "gen-1";
    std::optional<std::string> generation = "gen-1";
    bool signedInFlag = true;
    bool accountMatch = true;
    std::string endpointText = connectEndpoint;
    bool knownEnvironment = true;
    std::vector<std::string> invocations;
    std::optional<ReceiverOfficialGuide::Link> guide;
    bool copyWorks = true;

    // Requests still waiting, oldest first. answer() removes the one it serves, so methods() lists
    // what is open and not everything that was ever sent.
    std::deque<Sent> sent;
    std::vector<Timer> timers;
    std::vector<std::string> copies, opened, pages, posts, invocationCopies, quickNotices;
    std::vector<std::optional<Host>> lists;
    std::vector<Json> statuses;
    int invalidations = 0;
    bool errorCleared = false;

    State& wizardState() override { return s; }
    std::int64_t now() const override { return clock; }
    bool busy() const override { return busyFlag; }
    void setBusy(bool value) override { busyFlag = value; }
    void clearError() override { errorCleared = true; }
    bool preview() const override { return previewFlag; }
    bool macReady(std::int64_t) const override { return mac; }
    std::optional<std::string> connectionListScope() const override { return scope; }
    std::optional<std::string> wizardGeneration() const override { return generation; }
    bool signedIn() const override { return signedInFlag; }
    bool appAccountMatch() const override { return accountMatch; }
    std::string endpoint() const override { return endpointText; }
    bool environmentKnown() const override { return knownEnvironment; }
    std::vector<std::string> offeredInvocations(std::int64_t) const override { return invocations; }
    std::optional<ReceiverOfficialGuide::Link> rowGuide(Host host, std::int64_t) const override
    {
        // The fake holds one guide, and only the host named in it gets it.
        return guide && guide->host == host ? guide : std::nullopt;
    }
    void request(std::string_view method, Json params, std::function<void(Reply)> done) override
    {
        sent.push_back({std::string(method), std::move(params), std::move(done)});
    }
    std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> fire) override
    {
        timers.push_back({delay, std::move(fire)});
        // The cancel function keeps the shared flag itself and not a reference into timers, since
        // the next push_back may move the elements.
        return [over = timers.back().over] { *over = true; };
    }
    bool copy(std::string_view text) override
    {
        // A refused copy leaves no entry, so copies holds only texts that reached the clipboard.
        if (copyWorks) copies.emplace_back(text);
        return copyWorks;
    }
    void openURL(const std::string& url) override { opened.push_back(url); }
    void openMainPage(std::string_view page) override { pages.emplace_back(page); }
    void post(std::string_view name) override { posts.emplace_back(name); }
    void openConnectionList(std::optional<Host> host) override { lists.push_back(host); }
    void copyInvocation(const std::string& text, std::int64_t) override { invocationCopies.push_back(text); }
    void applyStatus(const Json& snapshot, std::int64_t) override { statuses.push_back(snapshot); }
    // Unlike applyStatus, which only records the snapshot, this parses the reply into the state,
    // so tests can read the outcome from s.wizardPlugin.
    void applyWizardPlugin(const Json& status) override { s.wizardPlugin = Plugin::read(&status); }
    void invalidateChatConnections() override { ++invalidations; }
    void setQuickCopyNotice(std::string notice) override { quickNotices.push_back(std::move(notice)); }

    std::vector<std::string> methods() const
    {
        std::vector<std::string> list;
        for (const Sent& request : sent) list.push_back(request.method);
        return list;
    }

    // Answers the oldest waiting request of `method`.
    void answer(std::string_view method, Reply reply)
    {
        for (auto it = sent.begin(); it != sent.end(); ++it) {
            if (it->method != method) continue;
            // The callback is moved out and the entry erased before the call, because done may
            // send further requests, and a push_back would invalidate the deque iterator.
            auto done = std::move(it->done);
            sent.erase(it);
            done(std::move(reply));
            return;
        }
        // A missing request is reported as a test failure and the test runs on, so later
        // expectations may fail as a consequence.
        ADD_FAILURE() << "no request " << method;
    }

    void act(const Action& action) { wizardAction(*this, action); }

    // The delays of the timers neither cancelled nor fired.
    std::vector<std::chrono::milliseconds> armed() const
    {
        std::vector<std::chrono::milliseconds> delays;
        for (const Timer& timer : timers)
            if (!*timer.over) delays.push_back(timer.delay);
        return delays;
    }

    // Fires the armed timers of `delay`: that much time has passed.
    void pass(std::chrono::milliseconds delay)
    {
        // Runs over a copy because a callback may schedule new timers and so move the list. Timers
        // armed during this call are not fired by it.
        const auto due = timers;
        for (const Timer& timer : due) {
            // The flag is read afresh for each timer, so one that an earlier callback in this loop
            // has cancelled is skipped.
            if (timer.delay != delay || *timer.over) continue;
            *timer.over = true;
            // The timer is marked over first, so a callback that sends a new request or cancels
            // its own deadline finds this one finished.
            timer.fire();
        }
    }
};


// Builds a host status in the form of a service answer. For claude any state but "ready" makes the
// cli item missing: "idle" gives desktopApplication ready, cli missing, sessionPlugin ready. For
// codex the single desktopApplication item follows the state in the same way.
Json snapshot(const char* host, const char* state, Json extra = Json::object())
{
    Json items = std::string(host) == "claude"
                     ? Json::array({item("desktopApplication", "ready"), item("cli", state == std::string("ready") ? "ready" : "missing"),
                                    item("sessionPlugin", "ready")})
                     : Json::array({item("desktopApplication", state == std::string("ready") ? "ready" : "missing")});
    Json object{{"host", host},   {"accountGeneration", "gen-1"}, {"observedAtMs", 1000}, {"state", state},
                {"phase", "checking"}, {"canPrepare", true},       {"items", items}};
    // Extra goes in last and replaces whole top-level keys: {"observedAtMs", 2000} turns the
    // default 1000 into 2000, which tests use to make a later answer newer than the first.
    object.update(extra);
    return object;
}

// The wizard on the step `plugin` for `host` with `known` as the preparation's answer.
void onPreparation(FakeModel& model, Host host, const Json& known)
{
    openWizard(model, false);
    // Answering the profile read ends the check that opening started. The claude/pluginStatus
    // request sent with it stays open and is dropped by the clear below, so it never gets a reply.
    model.answer("profiles/get", Json::object());
    model.sent.clear();
    model.act(host == Host::claude ? Action::claude() : Action::codex());
    model.answer("hosts/prerequisites", known);
    model.sent.clear();
    // Set by hand and not through Action::next(), so the wizard stands on this step whatever state
    // `known` carries.
    model.s.wizard.includesPlugin = true;
    model.s.wizard.step = Step::plugin;
}

} // namespace

TEST(WizardDriver, OpeningShowsRefreshesAndStartsTheAttempt)
{
    FakeModel model;
    openWizard(model, false);
    EXPECT_TRUE(model.s.wizard.presented);
    EXPECT_EQ(model.s.wizard.step, Step::ai);
    EXPECT_EQ(model.posts, (std::vector<std::string>{"MovraConnectionWizardRequested"}));
    EXPECT_EQ(model.s.wizardConnectionSince, model.clock);
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"profiles/get", "claude/pluginStatus"}));
    EXPECT_TRUE(model.s.wizardChecking);
    // The refresh on opening records no check time. wizardRefresh with true does record it, as the
    // next test shows.
    EXPECT_EQ(model.s.wizardCheckRequestedAt, std::nullopt);

    // A refresh already in flight: nothing more is sent.
    model.act(Action::refresh());
    model.act(Action::check());
    EXPECT_EQ(model.sent.size(), 2u);
    EXPECT_EQ(model.s.wizardCheckRequestedAt, std::nullopt);
}

TEST(WizardDriver, RefreshRepliesAppliedOrReported)
{
    FakeModel model;
    // An old notice is planted so that the failure text below is known to have replaced it.
    model.s.wizardNotice = "old";
    wizardRefresh(model, true);
    EXPECT_EQ(model.s.wizardCheckRequestedAt, model.clock);
    // A failed profile read ends the check, invalidates the chat connections once and leaves a
    // notice. The plugin query of the same refresh is still open.
    model.answer("profiles/get", std::unexpected(std::string("gone")));
    EXPECT_FALSE(model.s.wizardChecking);
    EXPECT_EQ(model.invalidations, 1);
    EXPECT_EQ(model.s.wizardNotice, "현재 상태를 확인하지 못했습니다. 연결은 변경하지 않았으며 다시 확인할 수 있습니다.");

    // The second refresh succeeds, which must also remove the failure notice of the first.
    wizardRefresh(model, false);
    model.answer("profiles/get", Json{{"k", 1}});
    EXPECT_EQ(model.statuses, (std::vector<Json>{Json{{"k", 1}}}));
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);

    // Two plugin queries are open by now, one from each refresh, and answer() serves the older one
    // first.
    model.answer("claude/pluginStatus", Json{{"installationState", "policyBlocked"}});
    EXPECT_EQ(model.s.wizardPlugin.state, "policyBlocked");
    // A failed plugin read keeps the last known state and does not fall back to "unknown".
    model.answer("claude/pluginStatus", std::unexpected(std::string("x")));
    EXPECT_EQ(model.s.wizardPlugin.state, "policyBlocked");
}

TEST(WizardDriver, NextOnTheAIChoice)
{
    FakeModel model;
    openWizard(model, false);
    model.answer("profiles/get", Json::object());
    model.sent.clear();

    model.act(Action::next());
    EXPECT_EQ(model.s.wizard.step, Step::ai) << "no host chosen";

    // Codex needs only the preparation query; choosing Claude also asks for the plugin state, as a
    // later test shows.
    model.act(Action::codex());
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"hosts/prerequisites"}));
    EXPECT_EQ(model.sent[0].params, (Json{{"host", "codex"}, {"accountGeneration", "gen-1"}}));
    // Still loading: the preparation step is needed, so the AI step may move on before the AI is ready.
    model.act(Action::next());
    EXPECT_EQ(model.s.wizard.step, Step::plugin);
    EXPECT_TRUE(model.s.wizard.includesPlugin);

    // From the preparation step only a ready AI may go on.
    model.act(Action::next());
    EXPECT_EQ(model.s.wizard.step, Step::plugin);
    // The same press that was just refused goes through once this answer makes the AI ready.
    model.answer("hosts/prerequisites", snapshot("codex", "ready"));
    model.act(Action::next());
    EXPECT_EQ(model.s.wizard.step, Step::mcp);
}

TEST(WizardDriver, ReachingVerificationChecks)
{
    FakeModel model;
    onPreparation(model, Host::codex, snapshot("codex", "ready"));
    model.s.wizard.step = Step::chat;
    model.s.wizardNotice = "n";
    // Moving from chat to verify acts like a requested check: the old notice goes, both reads are
    // sent and the check time is recorded.
    model.act(Action::next());
    EXPECT_EQ(model.s.wizard.step, Step::verify);
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"profiles/get", "claude/pluginStatus"}));
    EXPECT_EQ(model.s.wizardCheckRequestedAt, model.clock);
}

TEST(WizardDriver, ChoosingClaudeAsksThePluginState)
{
    FakeModel model;
    // Notice and copied step are planted so that their reset by the choice of a host can be seen.
    model.s.wizardNotice = "n";
    model.s.wizardCopiedStep = Step::chat;
    model.act(Action::claude());
    EXPECT_EQ(model.s.wizard.host, Host::claude);
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);
    EXPECT_EQ(model.s.wizardCopiedStep, std::nullopt);
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"claude/pluginStatus", "hosts/prerequisites"}));

    // Without an account scope no preparation query goes out.
    FakeModel signedOut;
    signedOut.scope.reset();
    // Codex is chosen here because the preparation query is its only request, so an empty queue
    // proves that this query was held back.
    signedOut.act(Action::codex());
    EXPECT_TRUE(signedOut.sent.empty());
}

TEST(WizardDriver, CopiesAndTheirNotices)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "failed", {{"failure", "cliUpdateFailed"}}));
    model.act(Action::copyUpdate());
    EXPECT_EQ(model.copies.back(), "claude update");
    EXPECT_EQ(model.s.wizardNotice, "복사했습니다.");

    Json brew = snapshot("claude", "failed");
    // Entry 1 of the items is the cli in the order snapshot() builds them. Its source picks the
    // command: without one the copy is "claude update", with "homebrew" it is "brew upgrade
    // claude-code".
    brew["items"][1]["source"] = "homebrew";
    // The first answer was observed at 1000, so this one counts as newer.
    brew["observedAtMs"] = 2000;
    refreshPreparation(model, false);
    model.answer("hosts/prerequisites", brew);
    model.act(Action::copyUpdate());
    EXPECT_EQ(model.copies.back(), "brew upgrade claude-code");

    model.s.wizard.step = Step::mcp;
    model.act(Action::copyMCP());
    EXPECT_EQ(model.copies.back(), connectEndpoint);
    EXPECT_EQ(model.s.wizardNotice, "채팅창에 붙여넣고 다음을 눌러주세요.");
    model.act(Action::copyMCPPrompt());
    EXPECT_EQ(model.copies.back(), *ReceiverConnectionWizard::mcpPrompt(connectEndpoint));
    EXPECT_EQ(model.s.wizardCopiedStep, Step::mcp);

    model.act(Action::copyReload());
    EXPECT_EQ(model.copies.back(), "/reload-plugins");

    model.copyWorks = false;
    // Cleared first, because the earlier copy had already marked Step::mcp. Otherwise a failed
    // copy could not be told from a successful one.
    model.s.wizardCopiedStep.reset();
    model.act(Action::copyMCPPrompt());
    EXPECT_EQ(model.s.wizardNotice, "문구를 복사하지 못했습니다. 다시 시도해 주세요.");
    EXPECT_EQ(model.s.wizardCopiedStep, std::nullopt);

    // With no preparation read at all, the update command falls back to "claude update".
    FakeModel empty;
    empty.act(Action::copyUpdate());
    EXPECT_EQ(empty.copies, (std::vector<std::string>{"claude update"}));
}

TEST(WizardDriver, ChatPromptsWaitForTheAIAndKnownEnvironment)
{
    FakeModel model;
    model.knownEnvironment = false;
    // The endpoint holds a message here and not an address, so it must reach neither a prompt nor
    // the clipboard.
    model.endpointText = "확인할 수 없음";
    model.s.wizard.step = Step::chat;
    model.act(Action::copyPrompt());
    // No host has been chosen either, yet the unknown environment is what gets reported: it takes
    // precedence over the notice about the AI not being ready.
    EXPECT_EQ(model.s.wizardNotice, "설치 환경을 확인하지 못했습니다.");
    model.act(Action::copyMCP());
    EXPECT_EQ(model.s.wizardNotice, "설치 환경을 확인하지 못했습니다.");
    EXPECT_TRUE(model.copies.empty());

    // Here the environment is known, so the missing AI preparation is what stops both prompts.
    FakeModel notReady;
    notReady.s.wizard.step = Step::chat;
    notReady.act(Action::copyPrompt());
    EXPECT_EQ(notReady.s.wizardNotice, "먼저 컴퓨터 연결과 AI 준비 상태를 확인해 주세요.");
    notReady.act(Action::copyReconnect());
    EXPECT_EQ(notReady.s.wizardNotice, "먼저 컴퓨터 연결과 AI 준비 상태를 확인해 주세요.");
    EXPECT_TRUE(notReady.copies.empty());

    FakeModel ready;
    onPreparation(ready, Host::codex, snapshot("codex", "ready"));
    ready.s.wizard.step = Step::chat;
    // The clock moves so that the time set by this copy differs from the one set when the wizard
    // was opened.
    ready.clock += 5000;
    ready.act(Action::copyPrompt());
    EXPECT_EQ(ready.copies.back(), *ReceiverConnectionWizard::sessionPrompt(Host::codex, connectEndpoint));
    EXPECT_EQ(ready.s.wizardCopiedStep, Step::chat);
    EXPECT_EQ(ready.s.wizardConnectionSince, ready.clock);

    ready.s.wizard.step = Step::verify;
    ready.clock += 5000;
    ready.act(Action::copyPrompt());
    EXPECT_EQ(ready.copies.back(), *ReceiverConnectionWizard::verificationPrompt(Host::codex, connectEndpoint));
    EXPECT_EQ(ready.s.wizardCopiedStep, Step::verify);
    // The chat copy happened 5000 after opening and set the time; this copy comes at 10000 and
    // leaves it, hence clock minus 5000.
    EXPECT_EQ(ready.s.wizardConnectionSince, ready.clock - 5000) << "a verification copy starts no new attempt";
    EXPECT_EQ(ready.s.wizardNotice, "복사했습니다.");

    // A reconnect prompt does begin a new attempt, even on the verify step, so the time jumps to
    // the present clock.
    ready.act(Action::copyReconnect());
    EXPECT_EQ(ready.copies.back(), *ReceiverConnectionWizard::reconnectPrompt(Host::codex, connectEndpoint));
    EXPECT_EQ(ready.s.wizardConnectionSince, ready.clock);
}

TEST(WizardDriver, PreparationRequests)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "idle"));
    model.act(Action::prepareHost());
    ASSERT_EQ(model.methods(), (std::vector<std::string>{"hosts/prepare"}));
    const Json params = model.sent[0].params;
    // An ordinary preparation carries no mode at all; only the official install below adds one.
    EXPECT_FALSE(params.contains("mode"));
    EXPECT_EQ(params["host"], "claude");
    EXPECT_EQ(params["accountGeneration"], "gen-1");
    EXPECT_EQ(params["requestId"].get<std::string>().size(), 36u);
    // The id is kept in the state, so later answers and events can be matched to this preparation.
    EXPECT_EQ(model.s.hostPreparation.requestID, params["requestId"].get<std::string>());

    // A second press while it is sent changes nothing.
    model.act(Action::prepareHost());
    EXPECT_EQ(model.sent.size(), 1u);

    FakeModel official;
    // canPrepare false overrides the true that snapshot() sets. It stops prepareHost, while the
    // unsupported source still lets the official install through.
    onPreparation(official, Host::claude,
                  snapshot("claude", "failed", {{"failure", "cliSourceUnsupported"}, {"canPrepare", false}}));
    official.act(Action::prepareHost());
    EXPECT_TRUE(official.sent.empty()) << "nothing to prepare";
    official.act(Action::installOfficialCLI());
    ASSERT_EQ(official.methods(), (std::vector<std::string>{"hosts/prepare"}));
    EXPECT_EQ(official.sent[0].params["mode"], "officialInstall");

    FakeModel macNotReady;
    onPreparation(macNotReady, Host::claude, snapshot("claude", "idle"));
    macNotReady.mac = false;
    macNotReady.act(Action::prepareHost());
    // The Mac is made ready again before busy is set, so the second refusal can only come from the
    // busy flag.
    macNotReady.mac = true;
    macNotReady.busyFlag = true;
    macNotReady.act(Action::prepareHost());
    EXPECT_TRUE(macNotReady.sent.empty());
}

TEST(WizardDriver, PrepareReplyForAnotherHostChangesNothing)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "idle"));
    model.act(Action::prepareHost());
    // The request is taken out by hand and not through answer(), so its reply can be delivered
    // after the host has changed and the queue has been cleared.
    auto pending = std::move(model.sent.front());
    model.sent.clear();
    model.act(Action::codex());
    model.s.wizard.step = Step::plugin;
    // Taken after the switch to Codex, so the comparison of the whole state below covers the late
    // reply alone.
    const State before = model.s;
    pending.done(std::unexpected(std::string("failed")));
    EXPECT_EQ(model.s, before);
}

TEST(WizardDriver, PrepareFailureEndsThePreparation)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "idle"));
    model.act(Action::prepareHost());
    // A start that fails is shown as a failed read. Loading ends and the request id is dropped, so
    // the state no longer holds a preparation as sent.
    model.answer("hosts/prepare", std::unexpected(std::string("failed")));
    EXPECT_TRUE(model.s.hostPreparation.failedRead);
    EXPECT_FALSE(model.s.hostPreparation.loading);
    EXPECT_EQ(model.s.hostPreparation.requestID, std::nullopt);
}

TEST(WizardDriver, PreparationEventsMoveTheWizardOnWhenTheyFinishARunningPreparation)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "idle"));
    model.act(Action::prepareHost());
    // The driver makes up the id, so the test reads it back from the request and puts it into the
    // answers and events that belong to it.
    const std::string id = model.sent[0].params["requestId"];
    model.answer("hosts/prepare", snapshot("claude", "running", {{"requestId", id}, {"operationId", operation}, {"observedAtMs", 1500}}));
    EXPECT_TRUE(model.s.hostPreparation.running());
    EXPECT_EQ(model.s.wizard.step, Step::plugin);

    // An event of someone else's preparation is ignored.
    receivePreparation(model, snapshot("claude", "ready", {{"observedAtMs", 1800}}));
    EXPECT_EQ(model.s.wizard.step, Step::plugin);

    // Both ids match and the state goes from running to ready, which moves the wizard from plugin
    // to mcp.
    receivePreparation(model, snapshot("claude", "ready", {{"requestId", id}, {"operationId", operation}, {"observedAtMs", 2000}}));
    EXPECT_EQ(model.s.wizard.step, Step::mcp);
    EXPECT_FALSE(model.s.wizard.troubleshooting);

    // The same kind of event with no preparation running does not move the wizard.
    FakeModel idle;
    onPreparation(idle, Host::claude, snapshot("claude", "idle"));
    // The request id matches, but without an operation nothing counts as running. The event is
    // still stored, so the value becomes ready while the step stays.
    idle.s.hostPreparation.requestID = id;
    idle.s.hostPreparation.operationID.reset();
    receivePreparation(idle, snapshot("claude", "ready", {{"requestId", id}, {"operationId", operation}, {"observedAtMs", 2000}}));
    EXPECT_TRUE(idle.s.hostPreparation.value->ready());
    EXPECT_EQ(idle.s.wizard.step, Step::plugin);
}

TEST(WizardDriver, PreparationProblemEntersAndLeavesTroubleshooting)
{
    FakeModel model;
    onPreparation(model, Host::codex, snapshot("codex", "ready"));
    model.s.wizard.step = Step::chat;
    refreshPreparation(model, false);
    model.answer("hosts/prerequisites", snapshot("codex", "failed", {{"observedAtMs", 2000}}));
    EXPECT_TRUE(model.s.wizard.troubleshooting);
    // The step where the problem came up is remembered. The ready answer below leads back to chat,
    // not to the start or to the following step.
    EXPECT_EQ(model.s.wizard.problemReturn, Step::chat);
    refreshPreparation(model, false);
    model.answer("hosts/prerequisites", snapshot("codex", "ready", {{"observedAtMs", 3000}}));
    EXPECT_FALSE(model.s.wizard.troubleshooting);
    EXPECT_EQ(model.s.wizard.step, Step::chat);
}

TEST(WizardDriver, RecheckAfterAnOutsideFix)
{
    const Json blocked = snapshot("claude", "blocked", {{"failure", "policyBlocked"}});
    FakeModel model;
    onPreparation(model, Host::claude, blocked);
    // While something else is busy the recheck sends nothing.
    model.busyFlag = true;
    model.act(Action::recheckPreparation());
    EXPECT_TRUE(model.sent.empty());

    model.busyFlag = false;
    model.act(Action::recheckPreparation());
    // A policy block is rechecked through the plugin first, and its reply leads to a new reading
    // of the preparation. The plain failure at the end of this test goes straight to that reading.
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"claude/pluginPrepare"}));
    EXPECT_TRUE(model.busyFlag);
    model.answer("claude/pluginPrepare", Json{{"installationState", "installed"}, {"installed", true}});
    EXPECT_FALSE(model.busyFlag);
    EXPECT_EQ(model.s.wizardPlugin.state, "installed");
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"hosts/prerequisites"}));

    // After an account change the reply only clears busy.
    FakeModel changed;
    onPreparation(changed, Host::claude, blocked);
    changed.act(Action::recheckPreparation());
    // The account changes while the request is open. The reply must still release busy, but the
    // plugin state stays "unknown" and no new reading is sent, since the answer belongs to the
    // earlier account.
    changed.scope = "gen-2";
    changed.answer("claude/pluginPrepare", Json{{"installationState", "installed"}, {"installed", true}});
    EXPECT_FALSE(changed.busyFlag);
    EXPECT_EQ(changed.s.wizardPlugin.state, "unknown");
    EXPECT_TRUE(changed.sent.empty());

    FakeModel failed;
    onPreparation(failed, Host::claude, snapshot("claude", "blocked", {{"failure", "failed"}}));
    failed.act(Action::recheckPreparation());
    EXPECT_EQ(failed.methods(), (std::vector<std::string>{"hosts/prerequisites"}));
}

TEST(WizardDriver, PluginInstall)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "idle"));
    model.act(Action::prepareClaude());
    ASSERT_EQ(model.methods(), (std::vector<std::string>{"claude/pluginInstall"}));
    EXPECT_TRUE(model.busyFlag);
    EXPECT_TRUE(model.errorCleared);
    // Three outcomes of the install are told apart: a "failed" state asks to look at the status
    // again, "cliMissing" leaves no notice, and a request error says that the preparation did not
    // finish.
    model.answer("claude/pluginInstall", Json{{"installationState", "failed"}});
    EXPECT_FALSE(model.busyFlag);
    EXPECT_EQ(model.s.wizardNotice, "Claude Code 연결 준비 상태를 다시 확인해 주세요.");
    EXPECT_EQ(model.methods(), (std::vector<std::string>{"hosts/prerequisites"}));

    // Drops the preparation reading that followed the reply, so the next round begins with an
    // empty queue.
    model.sent.clear();
    model.act(Action::prepareClaude());
    model.answer("claude/pluginInstall", Json{{"installationState", "cliMissing"}});
    // The notice of the round before has to be gone too.
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);

    model.sent.clear();
    model.act(Action::prepareClaude());
    model.answer("claude/pluginInstall", std::unexpected(std::string("broken")));
    EXPECT_EQ(model.s.wizardNotice, "Claude Code 연결 준비를 완료하지 못했습니다. 상태를 확인한 뒤 직접 다시 시도해 주세요.");

    // An account change while it runs: only busy is cleared.
    model.s.wizardNotice.reset();
    model.act(Action::prepareClaude());
    // The generation changes here, not the scope as in the recheck test, and the reply must again
    // do nothing but release busy.
    model.generation = "gen-2";
    model.answer("claude/pluginInstall", std::unexpected(std::string("broken")));
    EXPECT_FALSE(model.busyFlag);
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);

    // A state that allows no install, and the recheck that needs the outside-fix states.
    FakeModel installed;
    onPreparation(installed, Host::claude, snapshot("claude", "idle"));
    installed.applyWizardPlugin(Json{{"installationState", "installed"}, {"installed", true}});
    // "installed" allows neither an install nor a recheck, and "disabled" allows no install. The
    // three refused presses are checked together by one empty queue.
    installed.act(Action::prepareClaude());
    installed.act(Action::recheckClaude());
    installed.applyWizardPlugin(Json{{"installationState", "disabled"}});
    installed.act(Action::prepareClaude());
    EXPECT_TRUE(installed.sent.empty());
    installed.act(Action::recheckClaude());
    // In the disabled state the recheck is accepted, and it sends the same method as an install.
    EXPECT_EQ(installed.methods(), (std::vector<std::string>{"claude/pluginInstall"}));
}

// A service that lives on but never answers: each wait the wizard shows ends at
// its deadline with that flow's own failure, and the answer that comes after
// all changes nothing, not even a busy state some later action holds.
TEST(WizardDriver, AWaitTheServiceNeverAnswersEndsAtItsDeadlineAndItsLateAnswerChangesNothing)
{
    const std::string installFailed(installFailedNotice);
    const Json installed{{"installationState", "installed"}, {"installed", true}};
    // `start` brings a model into the wait, `waiting` tells whether the wizard still shows it, and
    // `failed` checks what the deadline leaves behind. `late` is used twice: as the answer after
    // the deadline, and on a second model as the answer in time.
    struct Case {
        const char* name;
        std::function<void(FakeModel&)> start;
        std::string method;
        std::chrono::milliseconds deadline;
        std::function<bool(const FakeModel&)> waiting;
        std::function<void(const FakeModel&)> failed;
        Json late;
    };
    const Case cases[] = {
        {"status check", [](FakeModel& m) { wizardRefresh(m, true); }, "profiles/get", answerDeadline,
         [](const FakeModel& m) { return m.s.wizardChecking; },
         [](const FakeModel& m) {
             EXPECT_EQ(m.s.wizardNotice, std::string(refreshFailedNotice));
             EXPECT_EQ(m.invalidations, 1);
         },
         Json{{"k", 1}}},
        {"preparation reading",
         [](FakeModel& m) {
             // The preparation is ready at first, while the late answer says failed with a newer
             // time, so it would show in the state if it were applied.
             onPreparation(m, Host::codex, snapshot("codex", "ready"));
             refreshPreparation(m, false);
         },
         "hosts/prerequisites", answerDeadline, [](const FakeModel& m) { return m.s.hostPreparation.loading; },
         [](const FakeModel& m) { EXPECT_TRUE(m.s.hostPreparation.failedRead); },
         snapshot("codex", "failed", {{"observedAtMs", 2000}})},
        {"preparation start",
         [](FakeModel& m) {
             onPreparation(m, Host::claude, snapshot("claude", "idle"));
             m.act(Action::prepareHost());
         },
         "hosts/prepare", answerDeadline,
         [](const FakeModel& m) { return m.s.hostPreparation.loading && m.s.hostPreparation.requestID; },
         [](const FakeModel& m) {
             EXPECT_TRUE(m.s.hostPreparation.failedRead);
             EXPECT_EQ(m.s.hostPreparation.requestID, std::nullopt);
         },
         snapshot("claude", "failed", {{"observedAtMs", 2000}})},
        {"plugin recheck after an outside fix",
         [](FakeModel& m) {
             onPreparation(m, Host::claude, snapshot("claude", "blocked", {{"failure", "policyBlocked"}}));
             m.act(Action::recheckPreparation());
         },
         "claude/pluginPrepare", pluginDeadline, [](const FakeModel& m) { return m.busyFlag; },
         [installFailed](const FakeModel& m) {
             EXPECT_EQ(m.s.wizardNotice, installFailed);
             // The fake keeps the unanswered pluginPrepare in its queue after the deadline; the
             // second entry is the new reading that the failure sets off.
             EXPECT_EQ(m.methods(), (std::vector<std::string>{"claude/pluginPrepare", "hosts/prerequisites"}))
                 << "the preparation is read again";
         },
         installed},
        {"plugin install",
         [](FakeModel& m) {
             onPreparation(m, Host::claude, snapshot("claude", "idle"));
             m.act(Action::prepareClaude());
         },
         "claude/pluginInstall", pluginDeadline, [](const FakeModel& m) { return m.busyFlag; },
         [installFailed](const FakeModel& m) { EXPECT_EQ(m.s.wizardNotice, installFailed); }, installed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModel model;
        c.start(model);
        ASSERT_TRUE(c.waiting(model));
        // Exactly one deadline may be armed. Those of the requests that onPreparation() answered
        // are over, and claude/pluginStatus arms none: in the status check row it is sent along
        // with profiles/get and would show here.
        ASSERT_EQ(model.armed(), (std::vector<std::chrono::milliseconds>{c.deadline}));

        model.pass(c.deadline);
        EXPECT_FALSE(c.waiting(model));
        EXPECT_FALSE(model.busyFlag) << "the tray's quit is free again";
        c.failed(model);

        // Plays a later action that holds busy. A late reply that cleared the flag without
        // checking would release it too early.
        model.busyFlag = true;
        const State before = model.s;
        const auto statuses = model.statuses.size();
        const auto methods = model.methods();
        // The request is still in the queue, as the deadline gives up the wait but does not remove
        // the request from the fake.
        model.answer(c.method, c.late);
        EXPECT_EQ(model.s, before);
        EXPECT_TRUE(model.busyFlag);
        EXPECT_EQ(model.statuses.size(), statuses);
        // answer() itself takes one entry out, so one fewer means nothing was added. In the status
        // check row two are open before, and only claude/pluginStatus is left.
        EXPECT_EQ(model.methods().size(), methods.size() - 1) << "nothing more was asked";

        // Answered in time, the wait leaves no deadline behind.
        FakeModel answered;
        c.start(answered);
        ASSERT_EQ(answered.armed().size(), 1u);
        // The flag of this one deadline is kept, because the answer may set off a new reading with
        // a deadline of its own. After a plugin install, for example, armed() would not be empty.
        const auto deadline = answered.timers.back().over;
        answered.answer(c.method, c.late);
        EXPECT_FALSE(c.waiting(answered));
        EXPECT_TRUE(*deadline);
    }
}

TEST(WizardDriver, APreparationAlreadyReportingProgressOutlivesItsAnswersDeadline)
{
    FakeModel model;
    onPreparation(model, Host::claude, snapshot("claude", "idle"));
    model.act(Action::prepareHost());
    const std::string id = model.sent[0].params["requestId"];
    // The progress event arrives although hosts/prepare has not been answered, and it is never
    // answered in this test.
    receivePreparation(model, snapshot("claude", "running", {{"requestId", id}, {"operationId", operation}, {"observedAtMs", 1500}}));
    ASSERT_TRUE(model.s.hostPreparation.running());
    // It does not matter here whether the event cancelled the deadline or the deadline fires
    // without effect: the running preparation must not turn into a failed read.
    model.pass(answerDeadline);
    EXPECT_TRUE(model.s.hostPreparation.running());
    EXPECT_FALSE(model.s.hostPreparation.failedRead);
}

TEST(WizardDriver, OpenSetupOpensOnlyFixedPages)
{
    const Json guide{{"host", "claude"}, {"reason", "cliSourceUnknown"}};
    FakeModel model;
    // Both a timed-out CLI and a guide are present. The failure decides, so the page opens at its
    // section on manual updates.
    onPreparation(model, Host::claude, snapshot("claude", "failed", {{"failure", "cliTimedOut"}, {"guide", guide}}));
    model.act(Action::openSetup());
    EXPECT_EQ(model.opened, (std::vector<std::string>{ReceiverOfficialGuide::claudeSetup() + "#update-manually"}));

    FakeModel guided;
    // With the same guide but no such failure, the plain setup page opens.
    onPreparation(guided, Host::claude, snapshot("claude", "failed", {{"guide", guide}}));
    guided.act(Action::openSetup());
    EXPECT_EQ(guided.opened, (std::vector<std::string>{ReceiverOfficialGuide::claudeSetup()}));
    // Away from the preparation step and its troubleshooting, the same action opens the app's own
    // "integrations" page instead of a web page.
    guided.s.wizard.step = Step::mcp;
    guided.s.wizard.troubleshooting = false;
    guided.act(Action::openSetup());
    EXPECT_EQ(guided.pages, (std::vector<std::string>{"integrations"}));

    FakeModel preview;
    // In preview none of these actions may open a web page or a page of the app.
    preview.previewFlag = true;
    preview.act(Action::openSetup());
    preview.act(Action::openMac());
    preview.act(Action::startMac());
    openOfficialGuide(preview, Host::claude);
    EXPECT_TRUE(preview.opened.empty());
    EXPECT_TRUE(preview.pages.empty());

    // Both Mac actions lead to the same onboarding page.
    FakeModel mac;
    mac.act(Action::startMac());
    mac.act(Action::openMac());
    EXPECT_EQ(mac.pages, (std::vector<std::string>{"onboarding", "onboarding"}));
}

TEST(WizardDriver, TrayGuideAndReloadCopy)
{
    FakeModel model;
    // No guide is offered for the host yet, so the press has no effect.
    openOfficialGuide(model, Host::codex);
    EXPECT_TRUE(model.opened.empty());
    // The texts are arbitrary, as the page follows from the host alone.
    model.guide = ReceiverOfficialGuide::Link{Host::codex, "r", "s"};
    openOfficialGuide(model, Host::codex);
    EXPECT_EQ(model.opened, (std::vector<std::string>{ReceiverOfficialGuide::codexApp()}));

    // The result tells whether the copy worked. Either way the user hears about it through the
    // quick notice and not through the wizard's own notice.
    EXPECT_TRUE(copyReloadCommand(model));
    model.copyWorks = false;
    EXPECT_FALSE(copyReloadCommand(model));
    EXPECT_EQ(model.quickNotices,
              (std::vector<std::string>{"/reload-plugins를 복사했습니다.", "복사하지 못했습니다. 다시 시도해 주세요."}));
}

TEST(WizardDriver, InvocationsAndLists)
{
    FakeModel model;
    // A selection is accepted only while its text is among the invocations offered at that moment.
    model.invocations = {"“#ops” 채널에서 “봇”에게 “배포”에 관해 물어봐 줘."};
    model.s.wizardNotice = "n";
    model.act(Action::selectInvocation(model.invocations[0]));
    EXPECT_EQ(model.s.selectedInvocation, model.invocations[0]);
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);

    // The offer disappears between showing and pressing. The same text is now refused, and the
    // earlier selection is dropped as well.
    model.invocations.clear();
    model.act(Action::selectInvocation("“#ops” 채널에서 “봇”에게 “배포”에 관해 물어봐 줘."));
    EXPECT_EQ(model.s.selectedInvocation, std::nullopt);
    EXPECT_EQ(model.s.wizardNotice, "연결 정보를 다시 확인해 주세요.");

    // "x" is not on offer, yet it is passed on: copyInvocation hands its text to the port without
    // the check made for a selection.
    model.act(Action::copyInvocation("x"));
    EXPECT_EQ(model.invocationCopies, (std::vector<std::string>{"x"}));
    // shareHelp takes the host from the wizard, so it gives no host at first and Claude once that
    // is set. hostConnections carries its own host, so Codex is opened although the wizard stands
    // on Claude.
    model.act(Action::shareHelp());
    model.s.wizard.host = Host::claude;
    model.act(Action::shareHelp());
    model.act(Action::hostConnections(Host::codex));
    EXPECT_EQ(model.lists, (std::vector<std::optional<Host>>{std::nullopt, Host::claude, Host::codex}));
}

TEST(WizardDriver, NavigationActions)
{
    FakeModel model;
    onPreparation(model, Host::codex, snapshot("codex", "ready"));
    model.s.wizard.step = Step::verify;
    // Check time, copied step and notice are planted so that anotherChat() can be seen to clear
    // them.
    model.s.wizardCheckRequestedAt = 1;
    model.s.wizardCopiedStep = Step::verify;
    model.s.wizardNotice = "n";
    model.s.wizard.includesPlugin = true;
    // Moves the clock past the time of opening, so the new attempt has a start time of its own.
    model.clock += 100;
    model.act(Action::anotherChat());
    EXPECT_EQ(model.s.wizard.step, Step::ai);
    // The chosen host survives another chat, unlike helpStart() further down, which drops it.
    EXPECT_EQ(model.s.wizard.host, Host::codex);
    EXPECT_EQ(model.s.wizardCheckRequestedAt, std::nullopt);
    EXPECT_EQ(model.s.wizardCopiedStep, std::nullopt);
    EXPECT_EQ(model.s.wizardNotice, std::nullopt);
    EXPECT_EQ(model.s.wizardConnectionSince, model.clock);
    // Going back to the AI step asks the service nothing.
    EXPECT_TRUE(model.sent.empty());

    model.act(Action::mcpExisting());
    EXPECT_TRUE(model.s.wizard.existingMCP);
    model.act(Action::mcpMissing());
    EXPECT_FALSE(model.s.wizard.existingMCP);

    // Planted again, since going back has to clear the copied mark of the step it leaves.
    model.s.wizardCopiedStep = Step::ai;
    model.act(Action::back());
    EXPECT_EQ(model.s.wizard.step, Step::mac);
    EXPECT_EQ(model.s.wizardCopiedStep, std::nullopt);

    model.act(Action::helpStart());
    EXPECT_EQ(model.s.wizard.host, std::nullopt);

    model.act(Action::cancelMac());
    model.act(Action::finish());
    EXPECT_FALSE(model.s.wizard.presented);
    // Only the last post is compared, because opening the wizard in onPreparation() has already
    // posted its own.
    EXPECT_EQ(model.posts.back(), "MovraConnectionWizardClosed");
}
