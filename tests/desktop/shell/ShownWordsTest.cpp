// What both apps show a person, and what a person pastes into a chat, in the
// states that change the words: no text names the desktop system the product
// was first made for (its name, its settings panes, its keychain, its
// notification list, Dock or Finder). Every window is built and walked through
// its widgets' texts and accessible texts, as a person or a screen reader
// meets them; the texts of the tables the views draw from are built by the
// code that makes them.

#include "common/ShownTexts.h"
#include "desktop/onboarding/ReceiverAccountOnboarding.h"
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverPreparationDiagnostic.h"
#include "desktop/shell/ReceiverNotificationRow.h"
#include "desktop/shell/views/LoginItemController.h"
#include "desktop/shell/views/ReceiverAccountSettings.h"
#include "platform/UpdateLocation.h"
#include "receiver/connections/ReceiverConnectionListSession.h"
#include "receiver/connections/views/ReceiverConnectionListPanel.h"
#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/UiKitTestSupport.h"
#include "receiver/wizard/ReceiverConnectionWizardPlugin.h"
#include "receiver/wizard/ReceiverConnectionWizardPrompts.h"
#include "receiver/wizard/ReceiverConnectionWizardStepPanels.h"
#include "receiver/wizard/ReceiverHostPreparation.h"
#include "receiver/wizard/ReceiverWizardPanelAssembly.h"
#include "receiver/wizard/ReceiverWizardSettings.h"
#include "receiver/wizard/views/ReceiverWizardPanel.h"
#include "receiver/wizard/views/WizardStepRecords.h"
#include "support/OtherSystemNames.h"
#include "support/TempDir.h"
#include "support/WindowTexts.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <set>

namespace {

using Host = ReceiverConnectionWizard::Host;
using Json = nlohmann::json;

// Milliseconds since 1970, given to the windows as the present time, so that the dates they show
// are the same in every run.
constexpr std::int64_t t0 = 1'767'625'445'000;

// The separator goes in only once there is text before it: two names give "a, b", one name stands
// alone, and no names give an empty string.
std::string joined(const std::vector<std::string_view>& names)
{
    std::string text;
    for (const auto name : names) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// Each fault is told once, in the first state that shows it: a window shows
// most of its texts again in every state it is built in.
std::set<std::string>& told()
{
    // Created at the first call and kept for the whole process. The reference lets the fixture
    // clear the same set that the checks below fill.
    static std::set<std::string> faults;
    return faults;
}

// Checks a single text. The place and the text together form the key, so the same words in another
// widget are still told, and the failure does not stop the walk through the remaining texts.
void expectThisSystemOnly(std::string_view text, std::string_view where)
{
    const auto names = OtherSystemNames::in(text);
    // The order matters: a text without any such name returns before it reaches the set, and
    // emplace reports false in its second member when the key was already there.
    if (names.empty() || !told().emplace(std::string(where) + "\n" + std::string(text)).second) return;
    ADD_FAILURE() << where << " names " << joined(names) << ": " << text;
}

// Every text of the window, which must have some.
void expectThisSystemOnly(QWidget& window)
{
    // Queued events are handled first, so that updates the widgets have put off are done before
    // their texts are read.
    QApplication::processEvents();
    const auto texts = WindowTexts::of(window);
    // A window that yields no text would otherwise pass without anything having been checked.
    EXPECT_FALSE(texts.empty());
    for (const auto& shown : texts) expectThisSystemOnly(shown.text.toStdString(), shown.where.toStdString());
}

// Every test here builds widgets, so the application and the style tokens are set up once before
// the first of them. The faults already told are forgotten before each test, which lets each test
// report its own.
class ShownWords : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        UiKitTest::useTokens(UiKitTest::shippedTokens());
    }
    void SetUp() override { told().clear(); }
};

// The settings window's account side, answering with the onboarding's own texts.
struct Onboarding final : ReceiverAccountSettings::Onboarding {
    // The answers come from plain fields which the test changes between looks at the window. The
    // one pending flag also drives the cancel button and the progress display, so those cannot
    // disagree.
    std::string state() const override { return stateWord; }
    bool identityPending() const override { return pending; }
    bool hasExistingConnection() const override { return existing; }
    bool canRepair() const override { return true; }
    bool canCancelPreparation() const override { return pending; }
    // The explanation and the action title are taken from the product's own policy. Words written
    // here would only test themselves.
    std::string connectionExplanation() const override { return ReceiverConnectionStartPolicy::explanation(existing); }
    std::optional<std::string> lastError() const override { return error; }
    std::string connectionActionTitle() const override { return ReceiverConnectionStartPolicy::actionTitle(existing); }
    bool showsConnectionProgress() const override { return pending; }
    std::optional<std::string> progress() const override { return progressLine; }
    void retry() override {}
    void cancelPreparation() override {}
    void showLogin() override {}

    std::string stateWord = "needsSetup";
    bool pending = false, existing = false;
    std::optional<std::string> error, progressLine;
};

// Reports whatever status the test has set and refuses every change. The refusals leave that
// status alone, so the model has to deal with a request that did not take effect.
struct LoginService final : LoginItemService {
    LoginItemStatus status() override { return shown; }
    std::expected<void, LoginItemServiceError> registerItem() override
    {
        return std::unexpected(LoginItemServiceError::failed);
    }
    std::expected<void, LoginItemServiceError> unregisterItem() override
    {
        return std::unexpected(LoginItemServiceError::failed);
    }
    void openSettings() override {}
    LoginItemStatus shown = LoginItemStatus::enabled;
};

// Keeps the choice in memory. An empty choice means that nothing was ever requested, which is a
// different state from a stored false.
struct Preferences final : LoginItemPreferences {
    std::optional<bool> requested() const override { return choice; }
    void setRequested(std::optional<bool> value) override { choice = value; }
    bool attempted() const override { return tried; }
    void setAttempted(bool value) override { tried = value; }
    std::optional<bool> choice;
    bool tried = false;
};

// Every line the account side can put in the window: the keyring's failures,
// each stage's trouble, each diagnosed failure, the reply policy's lines.
std::vector<std::optional<std::string>> accountErrors()
{
    using Diagnostic = ReceiverPreparationDiagnostic;
    // Starts with no error at all, so the same loop also covers the window without an error line.
    std::vector<std::optional<std::string>> errors{std::nullopt};
    using Failure = ReceiverBootstrapKeychain::Failure;
    // These failures are listed by hand, so a new one has to be added here before its words are
    // checked.
    for (const auto failure : {Failure::unavailable, Failure::invalid, Failure::missing, Failure::setupRequired,
                               Failure::approvalRequired, Failure::cancelledOrDenied})
        errors.emplace_back(ReceiverBootstrapKeychain::message(failure));
    // Counts through the enumerators as numbers, which relies on them running without gaps from 0
    // and on the two named here being the last. One added after them would not be walked.
    for (int kind = 0; kind <= static_cast<int>(Diagnostic::ErrorKind::other); ++kind) {
        // Every kind is paired with every stage, because the message is built from a diagnostic
        // that carries both.
        for (int stage = 0; stage <= static_cast<int>(Diagnostic::Stage::readyCommitted); ++stage) {
            Diagnostic diagnostic;
            diagnostic.errorKind = static_cast<Diagnostic::ErrorKind>(kind);
            diagnostic.stage = static_cast<Diagnostic::Stage>(stage);
            errors.emplace_back(diagnostic.failureMessage());
        }
    }
    for (const bool stillReplying : {false, true}) {
        ReceiverAccountOnboarding::PolicySyncStatus policy;
        // Puts the count right at the policy's own limit, so the test follows if that limit
        // changes.
        policy.consecutiveFailures = ReceiverAccountOnboarding::PolicySyncStatus::persistentAfter;
        policy.serverOffLocalOn = stillReplying;
        errors.push_back(policy.message());
    }
    return errors;
}

TEST_F(ShownWords, TheSettingsWindowInEveryAccountNotificationAndLoginState)
{
    // Declared first and therefore destroyed last, after the settings that keep their consent
    // state in this folder.
    TestSupport::TempDir temp;
    Onboarding onboarding;
    // The model takes ownership of both fakes below. These bare pointers only let the test change
    // them afterwards, and hold good as long as loginItem lives.
    auto* service = new LoginService;
    auto* preferences = new Preferences;
    LoginItemController loginItem(std::make_unique<LoginItemModel>(std::unique_ptr<LoginItemService>(service),
                                                                  std::unique_ptr<LoginItemPreferences>(preferences), true));
    std::optional<std::string> notificationFile;
    ReceiverAccountSettings settings(onboarding, loginItem, ReceiverConsentStore(temp / "state"), [] { return t0; });
    // The reader looks at the variable above each time it is called, so a new value there acts as
    // a changed file.
    settings.readNotificationState = [&notificationFile] { return notificationFile; };
    // The callback is never called, so no diagnosis arrives to change the window during the walk.
    settings.checkConnection = [](std::function<void(ReceiverSettingsDiagnosis)>) {};
    settings.openChatList = [](Host) { return false; };
    settings.show();
    ASSERT_NE(settings.window(), nullptr);

    // No file at all comes first, then one file for each status word.
    const std::vector<std::optional<std::string>> notifications{
        std::nullopt, R"({"version":1,"status":"undetermined"})", R"({"version":1,"status":"quiet"})",
        R"({"version":1,"status":"banner"})", R"({"version":1,"status":"off"})"};
    for (const bool opener : {false, true}) {
        // A null pointer makes an empty function, which stands for a system without a way to open
        // its notification settings.
        settings.openNotificationSettings = opener ? std::function<void()>([] {}) : nullptr;
        for (const auto& file : notifications) {
            SCOPED_TRACE(file.value_or("no notification file") + (opener ? " with an opener" : ""));
            notificationFile = file;
            // The file changes without the window hearing of it, so the window must be told to
            // read it again before its texts are taken.
            settings.invalidate();
            expectThisSystemOnly(*settings.window());
        }
    }

    for (const auto status : {LoginItemStatus::enabled, LoginItemStatus::requiresApproval, LoginItemStatus::notFound,
                              LoginItemStatus::notRegistered, LoginItemStatus::unavailable}) {
        // Five statuses, three choices and two kinds of start give 30 states.
        for (const auto choice : {std::optional<bool>(), std::optional<bool>(false), std::optional<bool>(true)}) {
            for (const bool atLogin : {false, true}) {
                SCOPED_TRACE(testing::Message() << "login item " << static_cast<int>(status) << ", choice "
                                                << (choice ? (*choice ? "on" : "off") : "none") << (atLogin ? ", at login" : ""));
                // The fakes are set before configureDefault runs, so that the model meets exactly
                // the state named in the trace.
                service->shown = status;
                preferences->choice = choice;
                preferences->tried = true;
                loginItem.model().configureDefault(atLogin);
                expectThisSystemOnly(*settings.window());
            }
        }
        // Turning it on and off again, which the service refuses both ways.
        service->shown = status;
        loginItem.model().setEnabled(true);
        expectThisSystemOnly(*settings.window());
        // The item must look enabled before it is turned off, whichever status this round is
        // about; otherwise there might be nothing to turn off.
        service->shown = LoginItemStatus::enabled;
        loginItem.model().setEnabled(false);
        expectThisSystemOnly(*settings.window());
    }

    // Built once, before the loops, as each of the 20 combinations of state, connection and
    // pending below goes through the whole list.
    const auto errors = accountErrors();
    for (const char* state : {"needsSetup", "needsRepair", "prepared", "signedOut", "bootstrapping"}) {
        for (const bool existing : {false, true}) {
            for (const bool pending : {false, true}) {
                for (const auto& error : errors) {
                    SCOPED_TRACE(testing::Message() << state << (existing ? ", existing" : "")
                                                    << (pending ? ", pending" : "") << ": " << error.value_or("no error"));
                    onboarding.stateWord = state;
                    onboarding.existing = existing;
                    onboarding.pending = pending;
                    onboarding.error = error;
                    // Changing the fields alone tells the window nothing. This call makes it take
                    // them up, so it has to follow all four assignments.
                    settings.preparationChanged();
                    expectThisSystemOnly(*settings.window());
                }
            }
        }
    }

    // The connection-start window: the wizard's first step as the desktop app shows it.
    onboarding.stateWord = "needsSetup";
    // The loops above end with an existing connection and the last error still set, which would
    // show in the window that comes next.
    onboarding.existing = false;
    onboarding.error.reset();
    for (const bool pending : {false, true}) {
        onboarding.pending = pending;
        // The window is asked for again with each pending value, and then told of the change, so
        // both ways of filling it are gone through.
        settings.showConnectionStart();
        settings.preparationChanged();
        ASSERT_NE(settings.wizardWindow(), nullptr);
        expectThisSystemOnly(*settings.wizardWindow());
    }
}

// Shows one panel in a window of its own and reads it. The window lives on the stack and is gone
// when the call returns, so the many panels of a test do not pile up.
void expectPanelSaysThisSystem(const ReceiverConnectionWizard::Panel& panel, const std::string& name)
{
    SCOPED_TRACE(name);
    auto* view = new ReceiverWizardPanel(panel, false, [](const ReceiverConnectionWizard::Action&) {});
    KitCardWindow window(view, QSize(560, static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight)));
    window.show();
    expectThisSystemOnly(window);
    // What the copy buttons put on the clipboard is not drawn: the panel's content.
    if (panel.content) expectThisSystemOnly(*panel.content, "the content a copy button copies");
}

// Makes a panel for the given preparation state by sending a made-up reply through the real query
// steps, so the words come from the code that reads such replies.
ReceiverConnectionWizard::Panel preparationPanel(const char* state, Json extra)
{
    // The same account generation goes into the selection, the reply and the end of the query. It
    // is what ties the reply to the account it was asked for.
    const std::optional<std::string> generation = "gen-1";
    // A reply in which all three required items are ready, so a difference in the panel comes from
    // the state and from what the caller adds.
    Json snapshot{{"host", "claude"}, {"accountGeneration", *generation}, {"observedAtMs", t0}, {"state", state},
                  {"phase", "checking"}, {"canPrepare", true},
                  {"items", Json::array({{{"kind", "desktopApplication"}, {"required", true}, {"state", "ready"}},
                                         {{"kind", "cli"}, {"required", true}, {"state", "ready"}},
                                         {{"kind", "sessionPlugin"}, {"required", true}, {"state", "ready"}}})}};
    // Keys of the addition replace those of the same name and new ones are added; an empty object
    // leaves the reply as it is.
    snapshot.update(extra);
    ReceiverHostPreparation preparation;
    preparation.select(Host::claude, generation);
    // The query has to begin before it can be finished, and its serial is handed back with the
    // reply.
    const std::int64_t serial = *preparation.beginQuery();
    preparation.finishQuery(&snapshot, serial, generation);
    return preparation.panel(true, std::nullopt, "/home/ann");
}

TEST_F(ShownWords, EveryWizardScreen)
{
    // The recorded steps come first; the loops after them build further combinations of inputs.
    for (const auto& record : WizardStepRecords::all()) expectPanelSaysThisSystem(record.panel, record.name);

    using namespace ReceiverConnectionWizard;
    // Five states and three switches give 40 panels. Cancelling is offered exactly while the panel
    // waits for a confirmation.
    for (const char* state : {"signedOut", "prepared", "needsSetup", "needsRepair", "preparing"}) {
        for (const bool existing : {false, true}) {
            for (const bool pending : {false, true}) {
                for (const bool waiting : {false, true}) {
                    MacPanelInput input{.state = state, .existing = existing, .pending = pending, .canStart = true,
                                        .canCancel = waiting,
                                        .explanation = ReceiverConnectionStartPolicy::explanation(existing),
                                        .error = std::nullopt, .waitingForConfirmation = waiting};
                    expectPanelSaysThisSystem(macPanel(input), std::string("first step, ") + state +
                                                                    (existing ? ", existing" : "") +
                                                                    (pending ? ", pending" : "") + (waiting ? ", waiting" : ""));
                }
            }
        }
    }
    // The same step put together the receiver's way, through assemblePanel, once with the machine
    // ready and once without.
    for (const bool ready : {false, true}) {
        PanelInputs in;
        in.wizard.presented = true;
        in.wizard.step = Step::mac;
        in.macReady = ready;
        in.endpoint = std::string(ReceiverWizardSettings::productionConnectEndpoint());
        in.environmentKnown = true;
        expectPanelSaysThisSystem(assemblePanel(in), ready ? "receiver's first step, ready" : "receiver's first step");
    }
    // No host, then each of the two, with four outcomes and both values of checked: 24 panels.
    for (const auto host : {std::optional<Host>(), std::optional<Host>(Host::claude), std::optional<Host>(Host::codex)}) {
        for (const auto outcome : {VerifyOutcome::waiting, VerifyOutcome::connected, VerifyOutcome::ready,
                                   VerifyOutcome::reconnect}) {
            for (const bool checked : {false, true}) {
                VerifyPanelInput input{.host = host, .outcome = outcome, .checked = checked,
                                       .rowDetail = "메시지를 자동으로 받을 수 있습니다.",
                                       .endpoint = std::string(ReceiverWizardSettings::productionConnectEndpoint()),
                                       .aiReady = true};
                expectPanelSaysThisSystem(verifyPanel(input),
                                          testing::PrintToString(static_cast<int>(outcome)) + " verify" +
                                              (host ? " of " + std::string(title(*host)) : "") + (checked ? ", checked" : ""));
            }
        }
    }
    expectPanelSaysThisSystem(preparationPanel("ready", Json::object()), "preparation ready");
    // The inner braces hold a name and a value, which the JSON library turns into an object with
    // one key, not into a list.
    expectPanelSaysThisSystem(preparationPanel("userAction", {{"userAction", "osApproval"}}), "system approval");
    // The last word is made up, so the panel for a failure without words of its own is checked
    // too.
    for (const char* failure : {"disabled", "sourceConflict", "policyBlocked", "userRequired", "cliSourceUnsupported",
                                "sourceUnsupported", "cleanupRequired", "cliInstallFailed", "cliUpdateFailed",
                                "cliTimedOut", "somethingElse"})
        expectPanelSaysThisSystem(preparationPanel("failed", {{"failure", failure}}), std::string("failure ") + failure);

    // Steps are counted as numbers from 0 up to verify, so a step added after it would be left
    // out.
    for (int step = 0; step <= static_cast<int>(Step::verify); ++step)
        expectThisSystemOnly(title(static_cast<Step>(step)), "a step's title");
    // The installed flag stays true throughout, even beside cliMissing, so the lines differ by the
    // state word and by whether the client has to load the plugin again.
    for (const char* state : {"preparing", "installed", "cliMissing", "cliUpdate", "disabled", "failed"}) {
        for (const bool reload : {false, true}) {
            const Json status{{"installationState", state}, {"installed", true}, {"requiresClientPluginLoad", reload}};
            expectThisSystemOnly(Plugin::read(&status).message, "the plugin's line");
        }
    }
}

TEST_F(ShownWords, EveryPromptAPersonPastes)
{
    using namespace ReceiverConnectionWizard;
    ChatConnections::Inbox inbox{"in-1", "#help", std::string("배포")};
    const std::vector<ChatConnections::Responsibility> responsibilities{{"#help", "배포", "배포 질문에 답합니다", true}};
    for (const std::string_view endpoint :
         {ReceiverWizardSettings::developmentEndpoint(), ReceiverWizardSettings::productionConnectEndpoint()}) {
        SCOPED_TRACE(std::string(endpoint));
        // Starts again for each endpoint, so the total below holds for one endpoint and not for
        // both.
        int prompts = 0;
        // A failed assertion leaves only this lambda and not the test. The missing prompt then
        // goes uncounted, and the total at the end fails as well.
        const auto check = [&prompts](const std::optional<std::string>& prompt) {
            ASSERT_TRUE(prompt);
            ++prompts;
            expectThisSystemOnly(*prompt, "a prompt");
        };
        for (const auto purpose : {CopyPurpose::newChat, CopyPurpose::mcp, CopyPurpose::updateProfile})
            check(copyRequest(purpose, endpoint));
        // An empty host asks for the wording that serves either of them.
        for (const auto host : {std::optional<Host>(), std::optional<Host>(Host::claude), std::optional<Host>(Host::codex)}) {
            check(sessionPrompt(host, endpoint));
            check(reconnectPrompt(host, endpoint));
            check(verificationPrompt(host, endpoint));
        }
        check(mcpPrompt(endpoint));
        check(connectInboxPrompt(inbox, responsibilities, endpoint));
        // The same inbox once more with no responsibilities, which is the other form of this
        // prompt.
        check(connectInboxPrompt(inbox, {}, endpoint));
        // Three copy requests, three prompts for each of three host choices, and three single
        // ones: 3 + 9 + 3 = 15.
        EXPECT_EQ(prompts, 15);
    }
}

// Sets what the tray tests have in common. The detail stays unset here, and callers fill it in
// when they want one host's page.
ReceiverTrayPanel::Values trayWith(const ReceiverHostPresentation::Snapshot& snapshot)
{
    ReceiverTrayPanel::Values values;
    values.snapshot = snapshot;
    values.copyEnabled = true;
    values.showSettings = true;
    values.environment = ReceiverHostPresentation::Environment::production;
    return values;
}

TEST_F(ShownWords, TheTrayPanelForEveryCodexStateAndWakeBlock)
{
    // Both hosts start from this healthy state, so that a change in the panel comes from the one
    // error put in below.
    const Json ready{{"receiving", true}, {"activeSubscriptions", 1}, {"verifiedRoutes", 1}, {"supported", true}};
    const Json installations{{"codex", {{"state", "installed"}}}, {"claude", {{"state", "installed"}}}};
    ReceiverTrayPanel::Closures closures;
    // One panel and one window serve all states of this test, so each new set of values also has
    // to replace the words of the one before.
    auto* panel = new ReceiverTrayPanel(std::move(closures));
    std::unique_ptr<QWidget> window(ReceiverScreenFit::scrollingWindow(Qt::Tool | Qt::FramelessWindowHint));
    ReceiverScreenFit::setScrolledContent(*window, panel);
    window->show();
    for (const char* code :
         {"CODEX_QUEUE_PREPARING", "CODEX_QUEUE_RECOVERING", "CODEX_HOME_MISMATCH", "HOST_IDENTITY",
          "CONTEXT_RECEIPT_INVALID", "ACCOUNT_POLICY_REQUIRED", "ACCOUNT_READ_AUTHORITY_REQUIRED", "SERVER_UNAVAILABLE",
          "DELIVERY_UNCERTAIN", "HOST_VERSION_UNSUPPORTED", "SERVER_REQUEST_REJECTED", "HOST_PROOF_UNAVAILABLE"}) {
        SCOPED_TRACE(code);
        // Made anew for each code, so no error is left over from the last round. The policy
        // carries the same account generation as the whole, which marks it as belonging to this
        // account.
        Json management{{"accountGeneration", "g-1"},
                        {"policy", {{"accountGeneration", "g-1"}, {"revision", 4}, {"automaticReplies", true}, {"paused", false}}},
                        {"hosts", {{"codex", ready}, {"claude", ready}}}};
        // Only Codex gets the error. The JSON value was copied in, so Claude and the shared ready
        // value keep their healthy state.
        management["hosts"]["codex"]["error"] = code;
        const auto snapshot = ReceiverHostPresentation::snapshot(&management, installations, nullptr, true, true,
                                                                 "connected", true, std::string("현재 웹 계정 로그인됨"));
        // First the panel without a chosen host, then Codex's own page, as the two can word the
        // same error differently.
        for (const auto detail : {std::optional<Host>(), std::optional<Host>(Host::codex)}) {
            auto values = trayWith(snapshot);
            values.detail = detail;
            panel->setValues(values);
            expectThisSystemOnly(*window);
        }
    }
    for (const char* reason : {"WAKE_HOST_VERSION", "WAKE_HOST_CLOSED", "WAKE_HOST_OTHER", "WAKE_HOST_SIGNATURE", ""}) {
        SCOPED_TRACE(reason);
        // This snapshot is filled in by hand, not read from a reply, so that the count and reason
        // of blocked wakes can be set directly.
        ReceiverHostPresentation::Snapshot snapshot;
        snapshot.codex = {Host::codex, ReceiverHostPresentation::State::ready, "메시지를 자동으로 받을 수 있습니다."};
        snapshot.claude = {Host::claude, ReceiverHostPresentation::State::ready, "메시지를 자동으로 받을 수 있습니다."};
        snapshot.codex.wakeBlocked = 2;
        // The empty entry of the list means that no reason is known: the field stays unset and
        // does not hold an empty text.
        if (*reason != '\0') snapshot.codex.wakeBlockedReason = reason;
        // The notice is checked on its own besides the drawn panel. A missing notice becomes an
        // empty text, which names nothing.
        expectThisSystemOnly(snapshot.codex.wakeNotice().value_or(""), "the wake notice");
        auto values = trayWith(snapshot);
        values.detail = Host::codex;
        panel->setValues(values);
        expectThisSystemOnly(*window);
    }
}

TEST_F(ShownWords, TheConnectedChatsWindows)
{
    // The list is built once for all hosts and once for Claude alone.
    for (const auto host : {std::optional<Host>(), std::optional<Host>(Host::claude)}) {
        // Holds the session's requests unanswered, so the test decides when a reply arrives. It is
        // declared before the session and window that can still refer to it.
        std::deque<ReceiverConnectionListSession::Completion> pending;
        ReceiverConnectionListSession::Services services;
        services.now = [] { return t0; };
        services.environmentName = ReceiverConnectionWizard::environmentName;
        services.connectInboxPrompt = ReceiverConnectionWizard::connectInboxPrompt;
        // The language and time zone are fixed here, so the dates do not depend on the machine's
        // settings.
        services.dateFormat = {"ko_KR", "UTC"};
        auto session = ReceiverConnectionListSession::create(
            host, [] { return std::optional<std::string>("gen-1"); },
            [] { return std::optional<std::string>(ReceiverWizardSettings::developmentEndpoint()); },
            [&pending](ReceiverConnectionListSession::Completion done) { pending.push_back(std::move(done)); },
            [](const std::string&) { return true; }, std::move(services));
        auto* panel = new ReceiverConnectionListPanel(session, [] { return std::optional<double>(768); }, [] { return t0; });
        KitCardWindow window(panel, QSize(ReceiverConnectionListPanel::width, 280));
        window.show();
        // The window is read once before the session opens and again after the reply, as it says
        // different things with no list to show.
        expectThisSystemOnly(window);
        session->open();
        // Opening must have asked for the list; without a request there would be no completion to
        // take from the front.
        ASSERT_FALSE(pending.empty());
        ReceiverConnectionWizard::ChatConnections chats;
        chats.available = true;
        chats.observedAtMs = static_cast<double>(t0);
        ReceiverConnectionWizard::ChatConnections::Connection chat;
        chat.id = 1;
        chat.host = Host::claude;
        chat.accountName = "모브라";
        chat.title = "배포 도우미";
        chat.receiving = true;
        chat.inbox = ReceiverConnectionWizard::ChatConnections::Inbox{"in-1", "#help", std::nullopt};
        chats.connections.push_back(chat);
        // The completion is taken out of the queue before it runs, so a further request made
        // during the call only adds to the queue and disturbs nothing in use.
        auto done = std::move(pending.front());
        pending.pop_front();
        // The reply bears the same account generation as the session's own source gives, so it
        // belongs to the current account.
        done(ReceiverConnectionListSession::Reply{chats, std::string("gen-1"), std::nullopt});
        expectThisSystemOnly(session->overview(), "the list's overview");
        expectThisSystemOnly(window);
    }
}

TEST_F(ShownWords, TheUpdateLocationNoticeAndTheTableOfTexts)
{
    // A combination of answers for which there must be a notice; without one there would be no
    // words to check.
    const auto notice = DesktopUpdateLocation::notice(true, false, true);
    ASSERT_TRUE(notice);
    expectThisSystemOnly(notice->title, "the notice's title");
    expectThisSystemOnly(notice->detail, "the notice's detail");
    // Goes through the whole table of shown texts, including those that none of the windows above
    // happened to show. The key serves as the place named in a failure.
    for (const auto& entry : ShownTexts::table) expectThisSystemOnly(entry.text, entry.key);
}

} // namespace
