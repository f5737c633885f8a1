#pragma once

// The receiver app's one model object: it owns the receiver service child and
// the JSON-lines link to it, and holds the state the service reports. Main
// thread only. Every assignment to a published property is announced with
// willChange() just before it happens, also when the value stays the same;
// views redraw from the values once control returns to the event loop.

#include "handshakes/ReceiverLoginItem.h"
#include "common/ShownTexts.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/Workspace.h"
#include "receiver/core/ReceiverAccount.h"
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverLoginItemClient.h"
#include "handshakes/ReceiverCompleteQuit.h"
#include "handshakes/ReceiverGracefulStopPolicy.h"
#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/core/ReceiverPersonality.h"
#include "receiver/core/ReceiverServiceLink.h"
#include "receiver/core/ReceiverServiceRestartPolicy.h"
#include "receiver/core/ReceiverAttentionActions.h"
#include "receiver/core/ReceiverUpdateStopHandshake.h"
#include "receiver/core/ReceiverWizardSession.h"
#include "receiver/vocabulary/ReceiverChatConnections.h"
#include "receiver/connections/ReceiverConnectionListSession.h"
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"
#include "receiver/wizard/ReceiverWizardDriver.h"

#include <nlohmann/json.hpp>

#include <QObject>
#include <QString>

#include <any>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

class QSocketNotifier;

class ReceiverModel final : public QObject {
    Q_OBJECT

public:
    // The published properties.
    enum class Property {
        appAccountMatch, appAccountState, loginItemStatus, loginItemOwnerPID, loginItemChanging, signedIn,
        serviceReady, isPreview, isReview, errorMessage, busy, actionNotes, stoppingReceiver, quittingMain,
        management, hostInstallations, claudePluginDisplay, wizard, wizardPlugin, hostPreparation, wizardNotice,
        wizardChecking, chatConnections, selectedInvocation, quickCopyPurpose, quickCopyNotice, rewaking,
        rewakeResults, trayCard, reattaching, reattachResults, trayDetail, displayObservedAt,
    };
    Q_ENUM(Property)

    using Json = nlohmann::json;
    using Host = ReceiverConnectionWizard::Host;
    using Reply = std::expected<Json, ReceiverServiceLink::Error>;
    using ReplyHandler = std::function<void(Reply)>;
    // Runs `fire` once after `seconds`; the returned function cancels it.
    using Schedule = std::function<std::function<void()>(double seconds, std::function<void()> fire)>;

    static constexpr std::string_view failedToStartText =
        "수신 서비스를 시작하지 못했습니다. 기존 Receiver가 실행 중이면 먼저 종료한 뒤 다시 열어 주세요.";
    static constexpr std::string_view launchFailedText = ShownTexts::text("receiver.launchFailed");
    static constexpr std::string_view stopUnconfirmedText =
        "수신 서비스의 종료 완료를 확인하지 못했습니다. 다시 시도해 주세요.";
    static constexpr std::string_view loginElsewhereText = "Movra Desktop에서 연결 승인을 다시 시작해 주세요.";
    static constexpr std::string_view toggleFailedText = ReceiverAccount::toggleFailedText;

    // What the model needs of the system, replaceable in tests.
    struct System {
        ReceiverPersonality::Arguments arguments;
        std::string resources;                   // the receiver bundle's resource directory
        std::string home;
        ReceiverPersonality::EnvironmentLookup lookup;
        std::optional<std::string> executable;   // this app's executable
        std::optional<std::string> bundle;       // this app's bundle
        std::optional<std::string> bundleIdentifier;
        std::optional<std::string> desktopBuild; // the outer desktop app's build
        bool integratedMode = false;             // integratedReceiverMode()
        ReceiverHostPresentation::Environment displayEnvironment = ReceiverHostPresentation::Environment::unknown;
        std::optional<std::string> lockedRoot;   // the state root whose lock this process holds
        std::int32_t pid = 0;
        std::function<std::int64_t()> nowMs;
        Schedule schedule;                       // absent: Qt timers
        std::function<void()> requestTermination;
        // Opens URLs and applications. Absent: nothing is ever opened.
        std::shared_ptr<Platform::Workspace> workspace;
        // The general pasteboard: clear it, set plain text, true when the text
        // was set. Absent: every copy fails.
        std::function<bool(std::string_view)> copyText;
        // A request line must be taken by the child within this time.
        std::chrono::milliseconds writeDeadline{5000};
        // A graceful stop for a quit that the service leaves unanswered this
        // long no longer holds the quit back.
        std::chrono::milliseconds stopDeadline{10000};
        // The receiving toggle's answer; past it the toggle counts as failed.
        std::chrono::milliseconds toggleDeadline{10000};
        // The state root the update-stop files live in; set only for an
        // embedded receiver of a known environment.
        std::optional<std::string> updateStopRoot;
        // The check of the desktop process that wrote a request.
        ReceiverUpdateTermination::TrustCheck trust = ReceiverUpdateTermination::trusted;
        // Whether a process still exists (a signal 0 that fails with anything but ESRCH counts).
        std::function<bool(std::int32_t)> processAlive;
        // The running applications the complete quit looks through (absent: the /proc scan);
        // it answers none when they could not be listed.
        std::function<std::optional<std::vector<ReceiverCompleteQuit::Application>>()> runningApplications;
        // How long the complete quit waits for the desktop app to end.
        std::chrono::milliseconds completeQuitTimeout{30000};
        // Asks the desktop app over the login-item channel; runs off the main thread.
        std::function<std::optional<ReceiverLoginItem::State>(ReceiverLoginItem::Operation, std::int32_t pid,
                                                              const std::string& mainExecutable)>
            loginItemRequest;

        // The running app's own look-ups.
        static System live(ReceiverPersonality::Arguments arguments, std::optional<std::string> lockedRoot);
    };

    explicit ReceiverModel(System system, QObject* parent = nullptr);
    ~ReceiverModel() override;
    ReceiverModel(const ReceiverModel&) = delete;
    ReceiverModel& operator=(const ReceiverModel&) = delete;

    // The service link.
    void request(std::string_view method, Json params, ReplyHandler done);
    // The same for a tray action, whose success a reply must state: one whose
    // "error" is there but no object is a failure here, not an empty result.
    // The request's id while its answer is awaited.
    std::optional<std::int64_t> requestAction(std::string_view method, Json params, ReplyHandler done);
    // `aside`: what chatConnectionsAside read of the event's params, if anything.
    void handle(const std::string& event, const Json& params, std::any aside = {});
    void refresh();

    // The service child.
    void launchService();
    void shutdown();
    void notePersonStop(std::string_view reason);
    void recordPersonStop();

    // The graceful stop and whether a quit may finish now.
    void stopReceiver(bool forUpdate, std::string_view reason);
    bool canFinishTermination() const;
    bool receiverStopAcknowledged() const { return gracefulStop_.acknowledged; }
    // The service's stop went unanswered past its deadline during a quit.
    bool receiverStopUnanswered() const { return stopUnanswered_; }

    // The stop-for-update handshake with the desktop app (ReceiverUpdateStopHandshake).
    static constexpr std::string_view receiptNotSavedText = ReceiverUpdateStopHandshake::receiptNotSavedText;
    // One poll of the update-stop request.
    void pollUpdateStop() { updateStop_.poll(); }
    // Starts that poll, outside preview and review: every 0.2 seconds while a
    // request is on disk or a handshake is under way; otherwise the request's
    // appearance, told by inotify, runs it (the 0.2-second poll throughout
    // where the folder cannot be watched).
    void startUpdateStopPoll() { updateStop_.startPoll(); }
    // The 0.2-second poll runs now.
    bool updateStopPolling() const { return updateStop_.polling(); }
    // The person stops the receiver: a pending or held attempt is answered
    // with "userStopped". False only when that receipt could not be saved.
    bool noteExplicitReceiverStop() { return isPreview_ || updateStop_.noteExplicitStop(); }
    // Whether this quit is the expected one of a ready update attempt; clears the mark.
    bool consumeExpectedUpdateQuit() { return updateStop_.consumeExpectedQuit(); }
    // The tray's complete quit: in an embedded receiver the desktop app ends
    // first (awaited by 0.1-second polls), then the receiver stops.
    static constexpr std::string_view quitScopeUnknownText = "현재 설치본의 종료 범위를 확인하지 못했습니다.";
    static constexpr std::string_view outerAppMissingText = "모브라 앱의 설치 경로를 확인하지 못했습니다.";
    static constexpr std::string_view outerAppNotEndedText =
        "모브라 앱의 종료가 완료되지 않아 수신을 유지합니다. 녹음 확인 창을 확인한 뒤 다시 종료해 주세요.";
    void quitCompletely();
    // Asks the desktop app around this receiver for its login-item state; the
    // answer arrives in loginItemStatus and loginItemOwnerPID. At most one at a time.
    void updateLoginItem(ReceiverLoginItem::Operation operation) { loginItem_.update(operation); }
    // The tray panel's clock while it is shown: each new ten-second period
    // asks for the status once; the first tick after it is shown does not.
    void trayShownTick(std::int64_t nowMs) { loginItem_.trayShownTick(nowMs); }
    void trayHidden() { loginItem_.trayHidden(); }
    // The next "status" after `delayMs`, replacing one already due: the model
    // keeps asking while it runs embedded, so that the web-login line it holds
    // stays fresh whether the tray is shown or not.
    void askLoginItemIn(std::int64_t delayMs) { loginItem_.askIn(delayMs); }

    // The status snapshot and the Claude plugin status; `chatConnections`, when
    // given, is the snapshot's record already read (and is taken).
    void apply(const Json& snapshot, std::int64_t observedAtMs,
               ReceiverConnectionWizard::ChatConnections* chatConnections = nullptr);
    // The chat connections of a "profiles" event, read where they lie in the
    // line: the event can carry a megabyte of them.
    static constexpr std::string_view chatConnectionsPath[] = {"params", "chatConnections"};
    static std::any readChatConnections(const FastJsonView* value);
    static constexpr ReceiverServiceLink::ReadAside chatConnectionsAside{"profiles", chatConnectionsPath,
                                                                        &readChatConnections};
    void applyWizardPlugin(const Json& status);
    // What the tray and the wizard draw at `nowMs`.
    ReceiverHostPresentation::Snapshot displaySnapshot(std::int64_t nowMs) const;
    // The account's receiving policy can be changed from the tray.
    bool managedPolicyAvailable() const { return account_.policyAvailable(); }
    // The management object's "policy" object, or null; valid until the next apply.
    const Json* accountPolicy() const { return account_.policy(); }

    // The web-login line of the display snapshot: the login-item reply's state
    // counts only while the desktop app that answered still runs.
    static std::string webLoginLabel(const std::optional<ReceiverLoginItem::State>& status,
                                     std::optional<std::int32_t> ownerPID,
                                     const std::function<bool(std::int32_t)>& running, std::int64_t nowMs);

    // Account actions and the desktop app's pages.
    void toggleReceiving() { account_.toggleReceiving(); }
    void openMainPage(std::string_view page);
    void openReceiverSettings() { openMainPage("settings"); }
    void openMovra();
    // The service's web address from "receiver/service.json": its endpoint's
    // scheme and host; absent when the file or its endpoint is unusable.
    static std::optional<std::string> serviceWebAddress(std::string_view resources);

    // Published state.
    bool integrated() const { return integrated_; }
    bool appAccountMatch() const { return account_.appAccountMatch(); }
    const std::string& appAccountState() const { return account_.appAccountState(); }
    const std::optional<ReceiverLoginItem::State>& loginItemStatus() const { return loginItem_.status(); }
    std::optional<std::int32_t> loginItemOwnerPID() const { return loginItem_.ownerPID(); }
    bool loginItemChanging() const { return loginItem_.changing(); }
    bool signedIn() const { return account_.signedIn(); }
    bool serviceReady() const { return serviceReady_; }
    bool isPreview() const { return isPreview_; }
    bool isReview() const { return isReview_; }
    const std::optional<std::string>& errorMessage() const { return errorMessage_; }
    bool busy() const { return busy_; }
    const std::map<std::string, ReceiverTrayActionResult::Note>& actionNotes() const
    {
        return attention_.actionNotes();
    }
    bool stoppingReceiver() const { return stoppingReceiver_; }
    bool quittingMain() const { return quittingMain_; }
    // Every control that starts the complete quit follows this.
    bool canQuitCompletely() const { return !isPreview_ && !busy_ && !quittingMain_ && !stoppingReceiver_; }
    const std::optional<Json>& management() const { return account_.management(); }
    const Json& hostInstallations() const { return hostInstallations_; }
    const std::optional<Json>& claudePluginDisplay() const { return claudePluginDisplay_; }
    const std::set<Host>& rewaking() const { return attention_.rewaking(); }
    const std::map<Host, ReceiverRewake::Result>& rewakeResults() const { return attention_.rewakeResults(); }
    std::optional<Host> trayCard() const { return attention_.trayCard(); }
    // The tray opens on its first screen.
    void clearTrayCard() { attention_.setTrayCard(std::nullopt); }
    const std::set<Host>& reattaching() const { return attention_.reattaching(); }
    const std::map<Host, ReceiverReattach::Result>& reattachResults() const { return attention_.reattachResults(); }
    const std::optional<std::string>& trayDetail() const { return attention_.trayDetail(); }
    std::optional<std::int64_t> displayObservedAt() const { return displayObservedAt_; }
    ReceiverHostPresentation::Environment displayEnvironment() const { return displayEnvironment_; }
    const ReceiverUpdateTermination::StopState& updateStopState() const { return updateStop_.state(); }

    // The link's and the child's bookkeeping.
    std::int64_t sequence() const { return sequence_; }
    std::size_t waitingReplies() const { return callbacks_.size(); }
    const ReceiverServiceRestartPolicy& serviceRestart() const { return serviceRestart_; }
    const ReceiverGracefulStopPolicy& gracefulStop() const { return gracefulStop_; }
    bool restartScheduled() const { return static_cast<bool>(serviceRestartTask_); }
    bool serviceRunning() const;
    std::optional<pid_t> servicePid() const;
    bool leavingForLockLoss() const { return leavingForLockLoss_; }
    const std::optional<std::string>& personStopReason() const { return personStopReason_; }

    // The connection wizard (its session in ReceiverWizardSession, its
    // decisions in ReceiverWizardDriver).
    using WizardState = ReceiverWizardDriver::State;
    const WizardState& wizardState() const { return wizard_.state(); }
    const ReceiverConnectionWizard::Navigation& wizard() const { return wizard_.state().wizard; }
    const ReceiverConnectionWizard::Plugin& wizardPlugin() const { return wizard_.state().wizardPlugin; }
    const std::optional<std::string>& wizardNotice() const { return wizard_.state().wizardNotice; }
    const ReceiverHostPreparation& hostPreparation() const { return wizard_.state().hostPreparation; }
    bool wizardChecking() const { return wizard_.state().wizardChecking; }
    const std::optional<std::string>& selectedInvocation() const { return wizard_.state().selectedInvocation; }
    const std::optional<std::string>& wizardGeneration() const { return wizard_.generation(); }
    const ReceiverConnectionWizard::ChatConnections& chatConnections() const { return chatConnections_; }
    const std::optional<std::string>& quickCopyNotice() const { return quickCopyNotice_; }

    void openWizard(bool additional) { wizard_.open(additional); }
    // The wizard window was closed: the wizard no longer counts as presented.
    void wizardWindowClosed() { wizard_.windowClosed(); }
    void wizardAction(const ReceiverConnectionWizard::Action& action) { wizard_.act(action); }
    void wizardRefresh(bool check) { wizard_.refresh(check); }
    bool wizardMacReady(std::int64_t nowMs) const;
    bool wizardAIReady(std::int64_t nowMs) const { return wizard_.aiReady(nowMs); }
    bool wizardNeedsPreparation(std::int64_t) const { return wizard_.needsPreparation(); }
    void openOfficialGuide(ReceiverConnectionWizard::Host host) { wizard_.openOfficialGuide(host); }
    bool copyReloadCommand() { return wizard_.copyReloadCommand(); }
    // The wizard window's screen at `nowMs`; reads the model, writes nothing.
    ReceiverConnectionWizard::Panel wizardPanel(std::int64_t nowMs) const;

    // What the wizard needs of the account and of the chat connections.
    std::optional<std::string> connectionListScope() const { return account_.listScope(); }
    ReceiverConnectionWizard::ChatConnections visibleChatConnections(std::int64_t nowMs) const;
    bool copyInvocation(const std::string& text, std::int64_t nowMs);
    void openConnectionList(std::optional<ReceiverConnectionWizard::Host> host);
    // The list session of a key ("all" for no host), made and kept on first use.
    std::shared_ptr<ReceiverConnectionListSession> connectionList(std::optional<ReceiverConnectionWizard::Host> host);
    const std::map<std::string, std::shared_ptr<ReceiverConnectionListSession>>& connectionLists() const
    {
        return connectionLists_;
    }
    // The tray's actions on chats that need attention (ReceiverAttentionActions);
    // each leaves a timed result line.
    void acknowledgeAttention(Host host) { attention_.acknowledgeAttention(host); }
    void dismissEndedChats() { attention_.dismissEndedChats(); }
    bool copyReconnectRequest(Host host) { return attention_.copyReconnectRequest(host); }
    void rewakeAttention(Host host) { attention_.rewakeAttention(host); }
    void reattach(Host host) { attention_.reattach(host); }
    void setTrayCard(std::optional<Host> host) { attention_.setTrayCard(host); }
    void showTrayDetail(const std::string& text) { attention_.showTrayDetail(text); }
    bool copyTrayDetail() { return attention_.copyTrayDetail(); }
    // The app delegate's alert for `trayDetail`; absent: nothing is shown.
    std::function<void()> presentTrayDetail;
    std::map<std::string, ReceiverTrayActionResult::Note> actionNotesShown(std::int64_t nowMs) const
    {
        return attention_.actionNotesShown(nowMs);
    }
    std::map<Host, ReceiverRewake::Result> rewakeShown(std::int64_t nowMs) const
    {
        return attention_.rewakeShown(nowMs);
    }
    std::map<Host, ReceiverReattach::Result> reattachShown(std::int64_t nowMs) const
    {
        return attention_.reattachShown(nowMs);
    }
    // Seconds a wake-again or reconnect request waits for its answer.
    void setRewakeAnswerWithin(double seconds) { attention_.setRewakeAnswerWithin(seconds); }
    // The tray's quick copy of a connection request.
    ReceiverConnectionWizard::CopyPurpose quickCopyPurpose() const { return quickCopyPurpose_; }
    void setQuickCopyPurpose(ReceiverConnectionWizard::CopyPurpose purpose);
    bool copyQuickConnectionRequest();
    // The error a list read fails with when the account scope does not hold.
    static constexpr std::string_view listScopeErrorText = "Movra error 1";

signals:
    void willChange(ReceiverModel::Property property);
    // The chat connections read so far no longer count (a status refresh failed).
    void chatConnectionsInvalidated();
    // "MovraConnectionWizardRequested" and "MovraConnectionWizardClosed".
    void wizardRequested();
    void wizardClosed();
    // "MovraConnectionListRequested": "all" or a host's raw value.
    void connectionListRequested(const QString& host);
    // The service answered "receiver/stop" without confirming it, or the
    // request failed; the app keeps running unless the system asks it to end.
    void stopUnconfirmed();

private:
    struct Service;

    std::int64_t now() const;
    // The last status snapshot was applied close enough to `nowMs` to count.
    bool snapshotRecent(std::int64_t nowMs) const;
    // Announces the change, then assigns: every published assignment goes through here.
    template <class Field, class Value>
    void set(Property property, Field& field, Value&& value)
    {
        emit willChange(property);
        field = std::forward<Value>(value);
    }
    void setError(std::optional<std::string> text) { set(Property::errorMessage, errorMessage_, std::move(text)); }
    void setBusy(bool busy) { set(Property::busy, busy_, busy); }
    // The graceful stop did not complete: the held attempt learns it and the flags clear.
    void stopFailed(std::string text);
    // One poll of the complete quit's wait for the desktop app.
    void pollCompleteQuit();
    void endCompleteQuit(std::optional<std::string> failure);
    std::optional<std::int64_t> send(std::string_view method, Json params, ReplyHandler done);
    void failAllWaiting(const std::string& description);
    // Stops awaiting a reply: false when it came already.
    bool forgetReply(std::int64_t id);
    // A line the child did not take whole cannot be followed by another: the
    // child counts as failed, ends, and is restarted like any other end.
    void breakLink();
    void boot();
    void serviceAnsweredReady();
    void serviceEnded(pid_t pid);
    void scheduleRestart(double seconds);
    void cancelRestart();
    void readOutput();
    void drainErrors();
    void onLine(std::string_view line);
    void invalidateChatConnections();
    // Hands the current reading and scope to every list session.
    void notifyConnectionLists(bool scopeChanged, std::int64_t observedAtMs);
    void readConnectionList(const std::string& key, std::optional<ReceiverConnectionWizard::Host> host,
                            ReceiverConnectionListSession::Completion done);
    bool writeConnectPhrase(const std::string& text);
    std::optional<std::string> listEndpoint() const;
    // The endpoint the prompts name, and whether the environment is known.
    std::string wizardEndpoint() const;
    std::function<void()> schedule(double seconds, std::function<void()> fire);
    // The same for the deadlines of the wizard and the lists, whose timer may
    // fire after the model is gone (a test's timer): then `fire` does not run.
    std::function<void()> scheduleWhileAlive(std::chrono::milliseconds delay, std::function<void()> fire);

    System system_;
    const bool integrated_;
    bool serviceReady_ = false;
    bool isPreview_ = false;
    bool isReview_ = false;
    std::optional<std::string> errorMessage_;
    bool busy_ = false;
    bool stoppingReceiver_ = false;
    ReceiverGracefulStopPolicy gracefulStop_;
    bool quittingMain_ = false;
    Json hostInstallations_ = Json::object();
    std::optional<Json> claudePluginDisplay_;
    std::optional<std::int64_t> displayObservedAt_;
    ReceiverHostPresentation::Environment displayEnvironment_;

    std::unique_ptr<Service> process_;
    UniqueFd stdin_;
    std::string buffer_;
    std::int64_t sequence_ = 0;
    std::map<std::int64_t, ReplyHandler> callbacks_;
    std::set<std::int64_t> actionReplies_;
    std::optional<std::string> restartErrorMessage_;
    std::optional<std::string> refreshErrorMessage_;
    ReceiverServiceRestartPolicy serviceRestart_;
    std::function<void()> serviceRestartTask_;
    bool serviceStopping_ = false;
    bool leavingForLockLoss_ = false;
    std::optional<std::string> personStopReason_;
    std::function<void()> stopDeadlineTask_;
    bool stopUnanswered_ = false;
    std::optional<ReceiverCompleteQuit::Run> completeQuit_;
    class QTimer* completeQuitTimer_ = nullptr;
    // What the wizard driver reads of the model and asks of it.
    class WizardPort final : public ReceiverWizardDriver::Port {
    public:
        explicit WizardPort(ReceiverModel& model) : model_(model) {}

        ReceiverWizardDriver::State& wizardState() override;
        std::int64_t now() const override;
        bool busy() const override;
        void setBusy(bool busy) override;
        void clearError() override;
        bool preview() const override;
        bool macReady(std::int64_t now) const override;
        std::optional<std::string> connectionListScope() const override;
        std::optional<std::string> wizardGeneration() const override;
        bool signedIn() const override;
        bool appAccountMatch() const override;
        std::string endpoint() const override;
        bool environmentKnown() const override;
        std::vector<std::string> offeredInvocations(std::int64_t now) const override;
        std::optional<ReceiverOfficialGuide::Link> rowGuide(ReceiverConnectionWizard::Host host,
                                                            std::int64_t now) const override;
        void request(std::string_view method, Json params,
                     std::function<void(ReceiverWizardDriver::Reply)> done) override;
        std::function<void()> schedule(std::chrono::milliseconds delay, std::function<void()> fire) override;
        bool copy(std::string_view text) override;
        void openURL(const std::string& url) override;
        void openMainPage(std::string_view page) override;
        void post(std::string_view notification) override;
        void openConnectionList(std::optional<ReceiverConnectionWizard::Host> host) override;
        void copyInvocation(const std::string& text, std::int64_t now) override;
        void applyStatus(const Json& snapshot, std::int64_t observedAt) override;
        void applyWizardPlugin(const Json& status) override;
        void invalidateChatConnections() override;
        void setQuickCopyNotice(std::string notice) override;

    private:
        ReceiverModel& model_;
    };

    ReceiverConnectionWizard::ChatConnections chatConnections_;
    std::optional<std::string> quickCopyNotice_;
    ReceiverConnectionWizard::CopyPurpose quickCopyPurpose_ = ReceiverConnectionWizard::CopyPurpose::newChat;
    std::map<std::string, std::shared_ptr<ReceiverConnectionListSession>> connectionLists_;
    WizardPort wizardPort_{*this};
    // Announces every published part of the wizard's state.
    void wizardWillChange();
    ReceiverWizardSession wizard_{wizardPort_, [this] { wizardWillChange(); }};
    ReceiverAccount::Services accountServices();
    ReceiverAccount account_{accountServices()};
    ReceiverAttentionActions::Services attentionServices();
    ReceiverAttentionActions attention_{attentionServices()};
    ReceiverLoginItemClient::Services loginItemServices();
    ReceiverLoginItemClient loginItem_{loginItemServices()};
    ReceiverUpdateStopHandshake::Setup updateStopSetup() const;
    ReceiverUpdateStopHandshake::Services updateStopServices();
    ReceiverUpdateStopHandshake updateStop_{updateStopSetup(), updateStopServices()};

    // Cleared when the model goes, so callbacks that outlive it do nothing.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
