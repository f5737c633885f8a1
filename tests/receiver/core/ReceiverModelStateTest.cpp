// The receiver model's state: how status snapshots fold into it, when the Mac
// counts as ready, the display snapshot, preview mode, the receiving toggle and
// the way to the desktop app's pages. The service is the stand-in child.

#include "receiver/core/ReceiverModelHarness.h"

#include <gtest/gtest.h>

using namespace ReceiverTest;
using Json = nlohmann::json;
using Property = ReceiverModel::Property;
using ReceiverConnectionWizard::Step;

namespace {

constexpr std::int64_t t0 = 1'700'000'000'000;

// paused and revision are Json rather than bool and number, so that a case can pass a wrong type
// such as 0, null or "7".
Json policy(const std::string& generation, Json paused = false, Json revision = 7)
{
    return {{"accountGeneration", generation},
            {"revision", std::move(revision)},
            {"automaticReplies", true},
            {"paused", std::move(paused)}};
}

// A snapshot that passes every check here; cases spoil one value of it at a time. The policy stays
// at g1 unless it is passed too, so a different generation alone gives a mismatch.
Json connected(const std::string& generation = "g1", Json accountPolicy = policy("g1"))
{
    return {{"signedIn", true},
            {"appAccountMatch", true},
            {"appAccountState", "connected"},
            {"management", {{"accountGeneration", generation}, {"policy", std::move(accountPolicy)}}},
            {"hostInstallations", {{"codex", {{"installed", true}}}}}};
}

class ReceiverModelState : public ::testing::Test {
protected:
    void SetUp() override { application(); }
    void TearDown() override { endModel(model); }

    void start(const Json& methods = Json::object(), ReceiverModel::System custom = {})
    {
        bundle.scenario({{"methods", methods}});
        // An empty resources path marks the default argument. A system made by system() has the
        // path filled in, so a customised one is recognised and used as given.
        model = std::make_unique<ReceiverModel>(custom.resources.empty() ? system() : std::move(custom));
        ASSERT_TRUE(waitUntilPumping([this] { return model->serviceReady(); }));
        // Being ready is not enough: a reply still on its way could fold over the snapshot a test
        // applies next.
        ASSERT_TRUE(waitUntilPumping([this] { return model->waitingReplies() == 0; }));
    }

    ReceiverModel::System system() { return modelSystem(bundle, home, nowMs, workspace); }

    // The parameters of the requests for one method, in the order they were logged. The log
    // outlives a replaced model, so tests with several models compare counts.
    std::vector<Json> sent(const std::string& method) const
    {
        std::vector<Json> found;
        for (const auto& request : bundle.requests())
            if (request["method"] == method) found.push_back(request["params"]);
        return found;
    }

    Bundle bundle;
    TemporaryDirectory home;
    std::int64_t nowMs = t0;
    // Shared with the model's system, so that a test can read and clear what the model opened.
    std::shared_ptr<RecordingWorkspace> workspace = std::make_shared<RecordingWorkspace>();
    std::unique_ptr<ReceiverModel> model;
};

} // namespace

// The cases run on one model, one after another. The first sets everything, so the later ones also
// show that a missing or wrongly typed value falls back to its default instead of keeping the old
// one.
TEST_F(ReceiverModelState, SnapshotValuesCountOnlyWithTheirExactJsonType)
{
    start();
    struct Case {
        const char* name;
        Json snapshot;
        bool signedIn;
        bool matched;
        std::string accountState;
        Json installations;
        bool management;
    };
    const Case cases[] = {
        {"exact values", connected(), true, true, "connected", {{"codex", {{"installed", true}}}}, true},
        {"number 1 and text true are no Booleans",
         {{"signedIn", 1}, {"appAccountMatch", "true"}, {"appAccountState", "connected"}},
         false, false, "connected", Json::object(), false},
        {"a state that is no text reads unknown", {{"signedIn", true}, {"appAccountState", 5}}, true, false, "unknown",
         Json::object(), false},
        {"installations that are a list read empty", {{"hostInstallations", Json::array()}}, false, false, "unknown",
         Json::object(), false},
        {"management that is a text is absent", {{"management", "g1"}}, false, false, "unknown", Json::object(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->apply(c.snapshot, nowMs);
        EXPECT_EQ(model->signedIn(), c.signedIn);
        EXPECT_EQ(model->appAccountMatch(), c.matched);
        EXPECT_EQ(model->appAccountState(), c.accountState);
        EXPECT_EQ(model->hostInstallations(), c.installations);
        EXPECT_EQ(model->management().has_value(), c.management);
        // Even a snapshot full of wrong types counts as an observation and moves the time.
        EXPECT_EQ(model->displayObservedAt(), nowMs);
    }
}

// The wizard is reset when a known generation goes away, not when one first appears. The notice
// and a quick copy purpose other than the default serve as markers: they survive while nothing is
// reset and vanish when it is.
TEST_F(ReceiverModelState, AnotherAccountResetsTheWizardButTheFirstAccountDoesNot)
{
    start();
    model->openWizard(false);
    model->apply(connected("g1"), nowMs);
    ASSERT_EQ(model->wizard().step, Step::ai);

    // A first generation resets nothing: the wizard keeps its notice.
    model->copyInvocation("no such invocation", nowMs);
    ASSERT_TRUE(model->wizardNotice());
    model->setQuickCopyPurpose(ReceiverConnectionWizard::CopyPurpose::mcp);
    model->apply(connected("g1"), nowMs);
    EXPECT_TRUE(model->wizardNotice());
    EXPECT_EQ(model->quickCopyPurpose(), ReceiverConnectionWizard::CopyPurpose::mcp);

    // Signed out of the service: the management object and its generation go.
    Json signedOut = connected("g1");
    // Only the management object goes; signedIn remains true. The lost generation alone is what
    // resets the wizard and sends it back to its first step.
    signedOut.erase("management");
    model->apply(signedOut, nowMs);
    EXPECT_FALSE(model->wizardNotice());
    EXPECT_EQ(model->quickCopyPurpose(), ReceiverConnectionWizard::CopyPurpose::newChat);
    EXPECT_EQ(model->wizard().step, Step::mac);
    EXPECT_FALSE(model->wizardGeneration());

    // Coming back is a first generation again.
    model->copyInvocation("no such invocation", nowMs);
    model->apply(connected("g1"), nowMs);
    EXPECT_TRUE(model->wizardNotice());
    EXPECT_EQ(model->wizardGeneration(), "g1");
}

// Status replies need not carry the plugin's state. A missing claudePluginStatus means nothing new
// here, unlike signedIn, whose absence reads as false.
TEST_F(ReceiverModelState, PluginStatusStaysUntilASnapshotOrEventCarriesOne)
{
    start({{"profiles/get", {{"result", connected()}}}});
    Json withPlugin = connected();
    withPlugin["claudePluginStatus"] = {{"installationState", "cliMissing"}};
    model->apply(withPlugin, nowMs);
    ASSERT_EQ(model->wizardPlugin().state, "cliMissing");
    const auto display = model->claudePluginDisplay();
    ASSERT_TRUE(display);

    // The scripted reply is a snapshot without plugin status, so this would wipe the state if
    // absence were taken for a value.
    model->refresh();
    ASSERT_TRUE(waitUntilPumping([this] { return model->waitingReplies() == 0; }));
    EXPECT_EQ(model->wizardPlugin().state, "cliMissing");
    EXPECT_EQ(model->claudePluginDisplay(), display);
}

// The window is uneven: a snapshot may be 15 seconds old but only one second ahead of the clock.
// At 15500 ms of age or 1500 ms ahead the Mac is no longer ready. A fresh snapshot also needs a
// policy of the same generation with a numeric revision.
TEST_F(ReceiverModelState, MacIsReadyOnlyWithinTheFreshnessWindowAndForTheSameGeneration)
{
    start();
    struct Case {
        const char* name;
        Json snapshot;
        std::int64_t observedAt;
        std::int64_t now;
        bool ready;
    };
    const Case cases[] = {
        {"just applied", connected(), t0, t0, true},
        {"15 seconds old", connected(), t0, t0 + 15000, true},
        {"15.5 seconds old", connected(), t0, t0 + 15500, false},
        {"one second ahead", connected(), t0 + 1000, t0, true},
        {"1.5 seconds ahead", connected(), t0 + 1500, t0, false},
        {"the policy of another generation", connected("g1", policy("g2")), t0, t0, false},
        {"a policy without revision", connected("g1", policy("g1", false, nullptr)), t0, t0, false},
        {"a revision written as text", connected("g1", policy("g1", false, "7")), t0, t0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The time of observation and the time of asking are both passed in, so the fixture's
        // clock plays no part in these cases.
        model->apply(c.snapshot, c.observedAt);
        EXPECT_EQ(model->wizardMacReady(c.now), c.ready);
    }
    // The next snapshot makes a stale Mac ready again.
    model->apply(connected(), t0 + 16000);
    EXPECT_TRUE(model->wizardMacReady(t0 + 16000));
}

// This check is looser than readiness of the Mac: neither the age of the snapshot nor the
// generation of the policy matters. It needs a matched, connected account and a paused value that
// is a real Boolean, so the number 0 does not pass.
TEST_F(ReceiverModelState, ReceivingPolicyIsAvailableOnlyForAConnectedMatchedAccount)
{
    start();
    struct Case {
        const char* name;
        Json snapshot;
        bool available;
    };
    Json notMatched = connected();
    notMatched["appAccountMatch"] = false;
    Json pending = connected();
    pending["appAccountState"] = "pending";
    const Case cases[] = {
        {"connected", connected(), true},
        {"another policy generation still counts", connected("g1", policy("g2")), true},
        {"account not matched", notMatched, false},
        {"not connected", pending, false},
        {"paused is no Boolean", connected("g1", policy("g1", 0)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->apply(c.snapshot, t0 - 60000);  // age does not matter
        EXPECT_EQ(model->managedPolicyAvailable(), c.available);
    }
}

TEST_F(ReceiverModelState, DisplaySnapshotIsStaleWhileTheServiceIsNotReady)
{
    // The service never answers its first request, so it is never ready.
    bundle.scenario({{"methods", {{"profiles/autoStart", {{"noReply", true}}}}}});
    // Built directly, because start() waits for a ready service and would fail here.
    model = std::make_unique<ReceiverModel>(system());
    ASSERT_TRUE(waitUntilPumping([this] { return !sent("profiles/autoStart").empty(); }));
    model->apply(connected(), nowMs);
    EXPECT_FALSE(model->serviceReady());
    // The snapshot is 0 ms old, so only the unready service can be the cause of the row being
    // checked.
    EXPECT_EQ(model->displaySnapshot(nowMs).codex.state, ReceiverHostPresentation::State::checking);
    EXPECT_FALSE(model->wizardMacReady(nowMs));
}

TEST_F(ReceiverModelState, DisplaySnapshotShowsTheRowsOfAFreshSnapshot)
{
    start();
    model->apply(connected(), nowMs);
    const auto fresh = model->displaySnapshot(nowMs);
    EXPECT_NE(fresh.codex.state, ReceiverHostPresentation::State::checking);
    // 16 seconds is past the 15 second window, so the same snapshot falls back to being checked
    // without any new event.
    EXPECT_EQ(model->displaySnapshot(nowMs + 16000).codex.state, ReceiverHostPresentation::State::checking);
    EXPECT_EQ(fresh.login, "웹 로그인 확인 불가");
}

// The login item's word counts only if there is a reply with a check time and the process that
// owns it is alive. Each of the other cases lacks one of these and gets the same "cannot be
// confirmed" text.
TEST(ReceiverModelWebLogin, LoginItemStateCountsOnlyWhileItsDesktopAppRuns)
{
    ReceiverLoginItem::State status;
    status.authentication = "authenticated";
    status.authenticationCheckedAtMs = static_cast<double>(t0 - 1000);
    // Only 4242 counts as running, so 4243 stands for an owner that has ended.
    const auto running = [](std::int32_t pid) { return pid == 4242; };
    struct Case {
        const char* name;
        std::optional<ReceiverLoginItem::State> status;
        std::optional<std::int32_t> owner;
        std::string line;
    };
    ReceiverLoginItem::State untimed = status;
    untimed.authenticationCheckedAtMs.reset();
    const Case cases[] = {
        {"running owner", status, 4242, "현재 웹 계정 로그인됨"},
        {"owner ended", status, 4243, "웹 로그인 확인 불가"},
        {"no owner", status, std::nullopt, "웹 로그인 확인 불가"},
        {"no reply", std::nullopt, 4242, "웹 로그인 확인 불가"},
        {"no check time", untimed, 4242, "웹 로그인 확인 불가"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceiverModel::webLoginLabel(c.status, c.owner, running, t0), c.line);
    }
}

// Listeners are told before the value changes, so that they can still read the old one. The slot
// stores signedIn as it is at that moment; false during the change to true proves the order.
TEST_F(ReceiverModelState, EveryPublishedAssignmentIsAnnouncedBeforeItHappens)
{
    start();
    std::vector<std::pair<Property, bool>> seen;
    QObject::connect(model.get(), &ReceiverModel::willChange, model.get(),
                     [&](Property property) { seen.emplace_back(property, model->signedIn()); });
    model->apply(connected(), nowMs);
    const auto announced = std::find_if(seen.begin(), seen.end(), [](const auto& s) { return s.first == Property::signedIn; });
    // Stops the test when there was no announcement, since the next line reads through the
    // iterator.
    ASSERT_NE(announced, seen.end());
    EXPECT_FALSE(announced->second) << "announced after the value changed";

    // An equal value is announced too.
    seen.clear();
    // The same snapshot again: there is no comparison with the old value, so a listener must not
    // take the signal as proof of a change.
    model->apply(connected(), nowMs);
    EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const auto& s) { return s.first == Property::signedIn; }));
}

// A preview takes its state from a file and never launches the service. An unreadable, broken or
// unnamed file leaves the model at its defaults, with no time of observation, and the preview
// still comes up.
TEST_F(ReceiverModelState, PreviewAppliesItsStateFileAndStartsNoService)
{
    const std::string state = home.path() + "/state.json";
    Json preview = connected();
    // Not part of an ordinary snapshot here; it shows that the preview also takes its busy state
    // from the file.
    preview["busy"] = true;
    writeText(state, preview.dump());
    struct Case {
        const char* name;
        ReceiverPersonality::Arguments arguments;
        bool applied;
        bool busy;
    };
    // The closing brace is missing, so the text must be refused as a whole although its one value
    // is complete.
    writeText(home.path() + "/broken.json", "{\"signedIn\": true");
    const Case cases[] = {
        {"a state file", {"receiver", "--preview", "--preview-state", state}, true, true},
        {"the option as the last argument", {"receiver", "--preview", "--preview-state"}, false, false},
        {"a missing file", {"receiver", "--preview", "--preview-state", home.path() + "/none.json"}, false, false},
        {"a malformed file", {"receiver", "--preview", "--preview-state", home.path() + "/broken.json"}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto custom = system();
        custom.arguments = c.arguments;
        ReceiverModel previewModel(std::move(custom));
        EXPECT_TRUE(previewModel.isPreview());
        // A preview reports itself ready although it has no service process, so its rows are not
        // held back by the readiness check.
        EXPECT_TRUE(previewModel.serviceReady());
        EXPECT_FALSE(previewModel.servicePid());
        EXPECT_EQ(previewModel.signedIn(), c.applied);
        EXPECT_EQ(previewModel.busy(), c.busy);
        EXPECT_EQ(previewModel.displayObservedAt().has_value(), c.applied);
    }
    // Read after all four previews have come and gone, so it speaks for each of them.
    EXPECT_TRUE(bundle.serviceLog().empty());
}

// The toggle sends the generation and revision it last saw along with the flipped value, and stays
// busy until the reply is folded. That busy state is also what swallows a second press.
TEST_F(ReceiverModelState, ToggleAsksToFlipThePolicyAndFoldsTheReply)
{
    // The reply raises the revision from 7 to 8, so the second toggle reveals whether the reply
    // was really folded.
    Json paused = connected("g1", policy("g1", true, 8));
    start({{"account/pause", {{"result", paused}}}});
    model->apply(connected(), nowMs);

    model->toggleReceiving();
    EXPECT_TRUE(model->busy());
    // A second press while the first is out sends nothing.
    model->toggleReceiving();
    ASSERT_TRUE(waitUntilPumping([this] { return !model->busy(); }));
    const auto requests = sent("account/pause");
    ASSERT_EQ(requests.size(), 1U);
    // Revision 7 and paused false come from the applied snapshot; the request names the revision
    // it expects and the opposite value.
    EXPECT_EQ(requests[0], (Json{{"accountGeneration", "g1"}, {"expectedRevision", 7}, {"paused", true}}));
    ASSERT_NE(model->accountPolicy(), nullptr);
    EXPECT_EQ(model->accountPolicy()->at("paused"), true);

    // A paused account is resumed.
    model->toggleReceiving();
    ASSERT_TRUE(waitUntilPumping([this] { return sent("account/pause").size() == 2 && !model->busy(); }));
    // Generation and revision now come from the first reply. Sending 7 again would mean that the
    // toggle still worked from the old snapshot.
    EXPECT_EQ(sent("account/pause")[1], (Json{{"accountGeneration", "g1"}, {"expectedRevision", 8}, {"paused", false}}));
}

TEST_F(ReceiverModelState, FailedToggleShowsItsTextAndAsksForTheStatusOnce)
{
    // An error that is no object is a failure too: taken for an empty answer
    // it would have been applied and signed the person out.
    const Json errors[] = {Json{{"message", "revision moved"}}, "revision moved"};
    // Both shapes must end alike, once as an object with a message and once as plain text.
    for (const Json& error : errors) {
        SCOPED_TRACE(error.dump());
        start({{"account/pause", {{"error", error}}}, {"profiles/get", {{"result", connected()}}}});
        model->apply(connected(), nowMs);
        // The log carries over from the model of the round before, so only the difference counts.
        const auto before = sent("profiles/get").size();
        model->toggleReceiving();
        ASSERT_TRUE(waitUntilPumping([this] { return !model->busy() && model->waitingReplies() == 0; }));
        // The person sees the model's fixed text; the service's "revision moved" is not shown.
        EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::toggleFailedText));
        EXPECT_EQ(sent("profiles/get").size(), before + 1);
        EXPECT_TRUE(model->signedIn());
        // Ends this round's service, so that the next start() replaces a model that is already
        // gone.
        endModel(model);
    }
}

// Silence must end like an error reply: the same text, one request for the status and no lasting
// busy state, which would otherwise block further toggles.
TEST_F(ReceiverModelState, AToggleTheServiceNeverAnswersFailsAtItsDeadlineAndFreesTheTray)
{
    ReceiverModel::System custom = system();
    std::function<void()> deadline;
    // Keeps only the timer whose length equals the toggle's deadline and ignores the others. The
    // length is read here, before custom is moved into the model.
    custom.schedule = [&deadline, wanted = std::chrono::duration<double>(custom.toggleDeadline).count()](
                          double seconds, std::function<void()> fire) {
        if (seconds == wanted) deadline = std::move(fire);
        return std::function<void()>([] {});
    };
    start({{"account/pause", {{"noReply", true}}}, {"profiles/get", {{"result", connected()}}}}, std::move(custom));
    model->apply(connected(), nowMs);
    const auto before = sent("profiles/get").size();
    model->toggleReceiving();
    ASSERT_TRUE(waitUntilPumping([this] { return sent("account/pause").size() == 1; }));
    EXPECT_TRUE(model->busy());
    // Without an armed timer the function is empty, and calling it would throw instead of failing
    // the test cleanly.
    ASSERT_TRUE(deadline);
    deadline();
    ASSERT_TRUE(waitUntilPumping([this] { return !model->busy() && model->waitingReplies() == 0; }));
    EXPECT_EQ(model->errorMessage(), std::string(ReceiverModel::toggleFailedText));
    EXPECT_EQ(sent("profiles/get").size(), before + 1);
    // A missed deadline is the failure of one request, not of the service, which stays ready.
    EXPECT_TRUE(model->serviceReady());
}

// The wizard has a deadline of its own, separate from the toggle's. When it passes, the check ends
// and a notice says so, although the request is never answered.
TEST_F(ReceiverModelState, AWizardCheckTheServiceNeverAnswersEndsAtItsDeadline)
{
    ReceiverModel::System custom = system();
    std::function<void()> deadline;
    custom.schedule = [&deadline, wanted = std::chrono::duration<double>(ReceiverWizardDriver::answerDeadline).count()](
                          double seconds, std::function<void()> fire) {
        if (seconds == wanted) deadline = std::move(fire);
        return std::function<void()>([] {});
    };
    start({{"profiles/get", {{"noReply", true}}}}, std::move(custom));
    model->wizardRefresh(true);
    ASSERT_TRUE(waitUntilPumping([this] { return sent("profiles/get").size() == 1; }));
    EXPECT_TRUE(model->wizardChecking());
    ASSERT_TRUE(deadline);
    deadline();
    // Checked without pumping the loop, so the deadline itself has to end the check and set the
    // notice.
    EXPECT_FALSE(model->wizardChecking());
    EXPECT_EQ(model->wizardNotice(), std::string(ReceiverWizardDriver::refreshFailedNotice));
}

// A toggle needs a numeric revision to send and a signed-in account. Where either is missing it
// must not even become busy, since no reply would come to end that.
TEST_F(ReceiverModelState, ToggleSendsNothingWithoutAUsablePolicyOrWhileBusy)
{
    start();
    struct Case {
        const char* name;
        Json snapshot;
    };
    const Case cases[] = {
        {"no revision", connected("g1", policy("g1", false, nullptr))},
        {"revision as text", connected("g1", policy("g1", false, "7"))},
        {"not signed in", [] {
             Json value = connected();
             value["signedIn"] = false;
             return value;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        model->apply(c.snapshot, nowMs);
        model->toggleReceiving();
        EXPECT_FALSE(model->busy());
    }
    model->apply(connected(), nowMs);
    model->stopReceiver(true, "app_quit");  // holds busy while the stop is out
    model->toggleReceiving();
    // Lets the stop finish before the log is read. The check below then covers the three unusable
    // snapshots and the press during the stop together.
    ASSERT_TRUE(waitUntilPumping([this] { return model->waitingReplies() == 0; }));
    EXPECT_TRUE(sent("account/pause").empty());
}

// Embedded, a page opens as a link in the outer app, with the scheme taken from the bundle
// identifier: the one ending in .prod gives movra-prod, the plain one movra-dev. On its own, the
// receiver opens the web address of the service instead.
TEST_F(ReceiverModelState, DesktopPagesOpenInTheOuterAppOnlyWhenEmbedded)
{
    const std::string outer = bundle.outer().string();
    writeText(bundle.resources() / "receiver/service.json",
              R"({"endpoint":"https://connect.example:8443/mcp","environment":"dev"})");
    const std::string web = "https://connect.example";
    struct Case {
        const char* name;
        bool embedded;
        std::optional<std::string> identifier;
        std::string page;
        std::vector<RecordingWorkspace::Call> calls;
    };
    // "receiver" appears twice: embedded it is not a page on offer and opens nothing, while
    // standalone the page name makes no difference to the address.
    const Case cases[] = {
        {"development settings", true, "com.movra.desktop-receiver", "settings",
         {RecordingWorkspace::openURLsCall({"movra-dev://settings"}, outer)}},
        {"production update", true, "com.movra.desktop-receiver.prod", "update",
         {RecordingWorkspace::openURLsCall({"movra-prod://update"}, outer)}},
        {"a page that is not offered", true, "com.movra.desktop-receiver", "receiver", {}},
        {"embedded without an identifier opens the app", true, std::nullopt, "settings",
         {RecordingWorkspace::openApplicationCall(outer)}},
        {"on its own the service's address opens", false, "com.movra.desktop-receiver", "receiver",
         {RecordingWorkspace::openURLCall(web)}},
    };
    // The same cases as previews first, where neither way of opening may reach the workspace.
    // These models have no service to end.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto custom = system();
        custom.arguments = {"receiver", "--preview"};
        custom.integratedMode = c.embedded;
        custom.bundleIdentifier = c.identifier;
        ReceiverModel linked(std::move(custom));
        workspace->clearCalls();
        // Previews open nothing.
        linked.openMainPage(c.page);
        linked.openMovra();
        EXPECT_TRUE(workspace->calls().empty());
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto custom = system();
        custom.integratedMode = c.embedded;
        custom.bundleIdentifier = c.identifier;
        // start() replaces the model, so the previous service must be ended first; afterwards only
        // the new model would know a process id.
        endModel(model);
        start(Json::object(), std::move(custom));
        // Drops whatever was recorded earlier, so that the comparison sees the calls of this one
        // page only.
        workspace->clearCalls();
        model->openMainPage(c.page);
        EXPECT_EQ(workspace->calls(), c.calls);
    }
}

// The address shown to a browser is cut down to scheme and host. An endpoint that lacks either, or
// that is not text inside an object, gives no address at all instead of a guessed one.
TEST(ReceiverModelWebAddress, ServiceAddressKeepsOnlySchemeAndHost)
{
    TemporaryDirectory folder;
    struct Case {
        const char* name;
        std::string file;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {"port, path and query dropped", R"({"endpoint":"https://connect.example:8443/mcp?x=1"})",
         "https://connect.example"},
        {"user dropped", R"({"endpoint":"https://me@connect.example/mcp"})", "https://connect.example"},
        {"endpoint not text", R"({"endpoint":5})", std::nullopt},
        {"no host", R"({"endpoint":"https:///mcp"})", std::nullopt},
        {"no scheme", R"({"endpoint":"connect.example/mcp"})", std::nullopt},
        {"not an object", R"(["https://connect.example"])", std::nullopt},
    };
    // The cases write to one path in turn, so each call has to read the file afresh.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(fs::path(folder.path()) / "receiver/service.json", c.file);
        EXPECT_EQ(ReceiverModel::serviceWebAddress(folder.path()), c.address);
    }
    // A folder without the file gives no address either, and no error.
    EXPECT_FALSE(ReceiverModel::serviceWebAddress(folder.path() + "/missing"));
}

// The wizard's choices and the tray must not disagree, so both are asked for the same moment and
// compared by label. The first choice is Codex and the second Claude.
TEST_F(ReceiverModelState, WizardChoicesCarryTheTrayRowsOfTheSameMoment)
{
    start();
    model->openWizard(false);
    model->apply(connected(), nowMs);
    // The choices belong to this step, which the wizard reaches only once the applied snapshot
    // makes the Mac ready.
    ASSERT_EQ(model->wizard().step, Step::ai);
    const auto display = model->displaySnapshot(nowMs);
    const auto panel = model->wizardPanel(nowMs);
    ASSERT_EQ(panel.choices.size(), 2U);
    EXPECT_EQ(panel.choices[0].subtitle, std::string(display.codex.label()));
    EXPECT_EQ(panel.choices[1].subtitle, std::string(display.claude.label()));
    // The Codex stand-in is installed and fresh: its row is no longer being checked.
    EXPECT_NE(display.codex.state, ReceiverHostPresentation::State::checking);
    // A stale moment shows the rows being checked again.
    const auto stale = model->wizardPanel(nowMs + 16000);
    EXPECT_EQ(stale.choices[0].subtitle,
              std::string(ReceiverHostPresentation::label(ReceiverHostPresentation::State::checking)));
}

// The service decides whether a guide is offered, but the address it sends along is not used: the
// page opened comes from the receiver's own ReceiverOfficialGuide.
TEST_F(ReceiverModelState, SetupGuideOpensTheVendorsPageNeverTheServicesAddress)
{
    start();
    Json status = connected();
    // The guide names a foreign address on purpose, so that following it would show up in the
    // recorded URLs.
    status["claudePluginStatus"] = {
        {"installationState", "failed"},
        {"guide", {{"host", "claude"}, {"reason", "pluginRefreshExhausted"}, {"url", "https://elsewhere.example/x"}}}};
    model->apply(status, nowMs);
    const auto guide = model->displaySnapshot(nowMs).claude.guide;
    ASSERT_TRUE(guide);
    model->openOfficialGuide(ReceiverConnectionWizard::Host::claude);
    EXPECT_EQ(openedURLs(*workspace), std::vector<std::string>{ReceiverOfficialGuide::claudeSetup()});
    // A row without a guide opens nothing.
    workspace->clearCalls();
    model->openOfficialGuide(ReceiverConnectionWizard::Host::codex);
    EXPECT_TRUE(workspace->calls().empty());
}
