/*
 * Joins the web shell, the consent bridge, the account onboarding, the settings window and the
 * login item of the desktop app. install() wraps the app's hooks, and the receiver parts are made
 * only when the startReceiver hook runs: bridge, then onboarding, then settings, as each later
 * part refers to an earlier one. Account changes and web-login results travel from the shell and
 * the onboarding to the settings window, while the bridge gets refresh requests from a timer, the
 * shell and the settings. Callbacks that may outlive a window or this object hold a QPointer and
 * answer with an empty or cancelled result once it is gone. stop() ends the activity and may run
 * several times; the destructor then frees the parts in reverse order of dependence.
 */
#include "desktop/app/DesktopAccountWiring.h"

#include "desktop/app/ReceiverConsentWatch.h"
#include "desktop/login-item/DesktopLoginItemChannel.h"
#include "desktop/login-item/LoginItemLaunchPolicy.h"
#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/onboarding/ReceiverAccountOnboarding.h"
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverConsentBridge.h"
#include "desktop/onboarding/ReceiverOnboardingHooks.h"
#include "desktop/shell/views/LoginItemController.h"
#include "desktop/shell/views/ReceiverAccountSettings.h"
#include "desktop/shell/views/Shell.h"
#include "desktop/supervision/DesktopServices.h"
#include "desktop/supervision/ReceiverConsentOwner.h"
#include "desktop/supervision/ReceiverConsentStore.h"
#include "desktop/supervision/ReceiverCoordinator.h"
#include "desktop/supervision/ReceiverPrivateFiles.h"
#include "desktop/supervision/ReceiverTerminationAttempt.h"
#include "desktop/updates/DesktopUpdates.h"
#include "handshakes/ReceiverLoginItem.h"
#include "platform/Bundle.h"
#include "platform/DesktopSettings.h"
#include "platform/Keychain.h"
#include "platform/XdgAutostart.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QEvent>
#include <QThread>
#include <QThreadPool>
#include <QTimer>
#include <QWidget>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace {

// Milliseconds since the Unix epoch, from the system clock: a change of the computer's time moves
// it, so a difference of two readings can be negative.
std::int64_t wallClockMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Tells an unset variable (absent) from one set to nothing (an empty view). The view points into
// the process environment, so it must be used before anything changes that variable.
std::optional<std::string_view> environmentVariable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::optional<std::string_view>(value) : std::nullopt;
}

// Folds the shell's four failures into three kinds. Only an HTTP failure keeps its status: http
// with 503 becomes {http, 503}, while a timeout becomes {script, 0}, the same as a script error.
ReceiverWebFailure webFailure(const Shell::BootstrapError& error)
{
    switch (error.failure) {
    case Shell::BootstrapRequestFailure::http: return {ReceiverWebFailure::Kind::http, error.status};
    case Shell::BootstrapRequestFailure::script:
    case Shell::BootstrapRequestFailure::timeout: return {ReceiverWebFailure::Kind::script, 0};
    // Leaves the switch for the return below it, which also serves a value outside the
    // enumeration.
    case Shell::BootstrapRequestFailure::unavailable: break;
    }
    return {ReceiverWebFailure::Kind::unavailable, 0};
}

// The bridge's hand-over attempt as the quit flow polls it.
class TerminationAttempt final : public DesktopQuitFlow::HandOver {
public:
    explicit TerminationAttempt(std::unique_ptr<ReceiverTerminationAttempt> attempt) : attempt_(std::move(attempt)) {}
    void start() override { attempt_->start(); }
    bool hasResult() const override { return attempt_->result().has_value(); }
    // Lets finish hand the bridge the very attempt that begin got from it.
    const ReceiverTerminationAttempt& attempt() const { return *attempt_; }

private:
    std::unique_ptr<ReceiverTerminationAttempt> attempt_;
};

} // namespace

// What the app knows about itself, read once from its bundle.
struct DesktopAccountWiring::Identity {
    // Stays default-made without a bundle; install() takes an empty executable to mean that there
    // is no login item to offer.
    LoginItemController::App loginItem;
    ReceiverCoordinator::Configuration receiver;
    std::string desktopBuild;
};

// The onboarding as the settings window reads it; the policy sync's lasting
// failure shows where a preparation error would.
class DesktopAccountWiring::SettingsOnboarding final : public ReceiverAccountSettings::Onboarding {
public:
    // Keeps a reference, not ownership: the onboarding must outlive this adapter, which is why the
    // destructor resets the adapter first.
    SettingsOnboarding(ReceiverAccountOnboarding& onboarding, std::function<void()> showLogin)
        : onboarding_(onboarding), showLogin_(std::move(showLogin)) {}

    std::string state() const override { return std::string(onboarding_.state()); }
    bool identityPending() const override { return onboarding_.identityPending(); }
    bool hasExistingConnection() const override { return onboarding_.hasExistingConnection(); }
    bool canRepair() const override { return onboarding_.canRepair(); }
    bool canCancelPreparation() const override { return onboarding_.canCancelPreparation(); }
    std::string connectionExplanation() const override { return onboarding_.connectionExplanation(); }
    std::optional<std::string> lastError() const override
    {
        // The onboarding's own error wins; the policy sync's message is read only when there is
        // none, and may itself be absent.
        if (onboarding_.lastError()) return onboarding_.lastError();
        return onboarding_.policySyncStatus().message();
    }
    std::string connectionActionTitle() const override { return onboarding_.connectionActionTitle(); }
    bool showsConnectionProgress() const override { return onboarding_.showsConnectionProgress(); }
    std::optional<std::string> progress() const override
    {
        const auto stage = onboarding_.diagnostic().stage;
        // Idle means no preparation is running, so there is no progress text at all rather than an
        // empty one.
        if (stage == ReceiverPreparationDiagnostic::Stage::idle) return std::nullopt;
        return ReceiverPreparationDiagnostic::progress(stage);
    }
    void retry() override { onboarding_.retry(); }
    void cancelPreparation() override { onboarding_.cancelPreparation(); }
    void showLogin() override { showLogin_(); }

private:
    ReceiverAccountOnboarding& onboarding_;
    std::function<void()> showLogin_;
};

// Reads the bundle and arms nothing yet: the shell, the bridge and the rest arrive with
// wireReceiver(). A null bundle leaves the identity at its defaults, and a null coordinator leaves
// the receiver hooks untouched in install().
DesktopAccountWiring::DesktopAccountWiring(const Bundle* bundle, ReceiverCoordinator* coordinator)
    : identity_(std::make_unique<Identity>()), posts_(std::make_shared<Posts>()),
      coordinator_(coordinator), webLoginReport_(ReceiverAccountSettings::webLoginStandsForMs)
{
    // The box is shared with the loop's callbacks, so a worker can still lock its mutex after this
    // object is gone and find out there that the target is null.
    posts_->target = this;
    posts_->thread = thread();
    if (bundle) {
        auto& item = identity_->loginItem;
        item.identifier = bundle->identifier();
        item.environment = bundle->text("MovraEnvironment");
        item.endpoint = bundle->text("MovraReceiverEndpoint");
        // An absent flag counts as no embedded receiver.
        item.receiver = bundle->boolean("MovraEmbeddedReceiver").value_or(false);
        item.version = bundle->integer("MovraLoginItemVersion");
        item.displayName = bundle->text("CFBundleName").value_or("Movra Desktop");
        item.executable = bundle->executablePath().value_or(std::string());
        item.configHome = XdgAutostart::configHome(environmentVariable("XDG_CONFIG_HOME"), environmentVariable("HOME"));
        identity_->receiver = ReceiverCoordinator::Configuration::from(*bundle);
        identity_->desktopBuild = bundle->text("CFBundleVersion").value_or(std::string());
    }
    // Sets the interval only; wireReceiver() starts the timer once there is a bridge to refresh.
    identityTimer_.setInterval(ReceiverAccountContinuity::checkInterval);
    // The lease names this process; a quit lets it go at once instead of leaving it to expire.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { stop(); });
}

// Cuts off the ways in before freeing what they lead to: first the workers' posts, then the
// running parts, then the coordinator's callback, and last the objects themselves.
DesktopAccountWiring::~DesktopAccountWiring()
{
    {
        // Waits for a worker that is posting at this moment. Whoever takes the lock later sees a
        // null target and drops its post. The lock ends with this block, so stop() runs without
        // it.
        std::lock_guard lock(posts_->mutex);
        posts_->target = nullptr;
    }
    stop();
    // This callback holds a plain pointer to the settings window, so it must be cleared before
    // settings_ is reset.
    if (coordinator_ != nullptr) coordinator_->didChange = nullptr;
    // The window reads the onboarding and the login item; it goes first.
    settings_.reset();
    // The adapter refers to the onboarding, and the onboarding's ports were built on the bridge;
    // each user goes before what it uses.
    settingsOnboarding_.reset();
    onboarding_.reset();
    bridge_.reset();
    listener_.reset();
}

// Must run before the app calls its hooks. The login item hooks need only an executable path; the
// receiver hooks also need an enabled coordinator and an existing startReceiver. Otherwise the
// hooks stay as they came.
void DesktopAccountWiring::install(DesktopApp::Hooks& hooks)
{
    if (!identity_->loginItem.executable.empty()) {
        hooks.configureLoginItem = [this](bool atLogin) { configureLoginItem(atLogin); };
        hooks.loginItemShouldStart = [this] { return loginItemShouldStart(); };
    }
    if (!coordinator_ || !coordinator_->enabled() || !hooks.startReceiver) return;
    // The previous hook is moved into the lambda before the assignment replaces it. Wiring comes
    // first, so the bridge, onboarding and settings exist by the time the wrapped hook opens the
    // receiver.
    hooks.startReceiver = [this, open = std::move(hooks.startReceiver)](DesktopApp& app) {
        wireReceiver(app);
        open(app);
    };
    hooks.showSettings = [this] { showSettings(); };
    // The choice is made at each call, not here: settings_ is still null until wireReceiver() has
    // run, and until then the earlier hook answers, if there was one.
    hooks.showConnectionStart = [this, fallback = std::move(hooks.showConnectionStart)] {
        if (settings_) showConnectionStart();
        else if (fallback) fallback();
    };
    hooks.resumeOnboarding = [this] { resume(); };
}

// Gives the quit flow access to the bridge and the onboarding without owning either. Each callback
// looks its object up anew, so it stays valid before wireReceiver(), after stop() and after this
// object's end.
void DesktopAccountWiring::installHandOver(DesktopUpdates& updates)
{
    QPointer<DesktopAccountWiring> self(this);
    // Null once stop() has run, even though the bridge object still exists: from then on
    // bridgeExists says false, begin gives no attempt and finish does nothing.
    auto bridge = [self]() -> ReceiverConsentBridge* {
        const DesktopAccountWiring* wiring = self.data();
        return wiring != nullptr && !wiring->stopped_ ? wiring->bridge_.get() : nullptr;
    };
    // Unlike the bridge, the onboarding can still be reached after stop(), so the paused state
    // remains readable late in a quit.
    auto onboarding = [self]() -> ReceiverAccountOnboarding* {
        const DesktopAccountWiring* wiring = self.data();
        return wiring != nullptr ? wiring->onboarding_.get() : nullptr;
    };
    auto& handOver = updates.handOver;
    handOver.bridgeExists = [bridge] { return bridge() != nullptr; };
    handOver.begin = [bridge]() -> std::unique_ptr<DesktopQuitFlow::HandOver> {
        ReceiverConsentBridge* consent = bridge();
        auto attempt = consent != nullptr ? consent->beginTermination() : nullptr;
        if (!attempt) return nullptr;
        return std::make_unique<TerminationAttempt>(std::move(attempt));
    };
    // The downcast relies on the quit flow passing back what begin made, since begin returns no
    // other type than TerminationAttempt.
    handOver.finish = [bridge](DesktopQuitFlow::HandOver& attempt) {
        // A system quit's limit may end the wait first: no result counts as not handed over.
        if (ReceiverConsentBridge* consent = bridge())
            consent->finishTermination(static_cast<TerminationAttempt&>(attempt).attempt());
    };
    // Also what the loop's end runs; once is enough, whichever comes first.
    handOver.stopBridge = [self] {
        if (DesktopAccountWiring* wiring = self.data()) wiring->stop();
    };
    handOver.stopIdentityTimer = [self] {
        if (DesktopAccountWiring* wiring = self.data()) wiring->identityTimer_.stop();
    };
    handOver.stopOnboarding = [onboarding] {
        if (ReceiverAccountOnboarding* receiver = onboarding()) receiver->stop();
    };
    // Three answers: paused, not paused, or unknown when there is no onboarding or it has no local
    // policy. The caller must not read unknown as false.
    handOver.paused = [onboarding]() -> std::optional<bool> {
        const ReceiverAccountOnboarding* receiver = onboarding();
        if (receiver == nullptr) return std::nullopt;
        const auto local = receiver->localPolicy();
        if (!local) return std::nullopt;
        return local->paused;
    };
}

// May run before wireReceiver(); the controller made here is then reused there, so both work on
// the same login item model.
void DesktopAccountWiring::configureLoginItem(bool atLogin)
{
    if (!loginItem_) loginItem_ = LoginItemController::forApp(identity_->loginItem);
    loginItem_->configureDefault(atLogin);
}

bool DesktopAccountWiring::loginItemShouldStart() const
{
    // False until configureLoginItem() or wireReceiver() has made the controller: with no model
    // there is no request or status to judge by.
    if (!loginItem_) return false;
    auto& model = loginItem_->model();
    return LoginItemLaunchPolicy::shouldStart(true, model.requested(), model.status());
}

// Builds everything that needs the shell, in a fixed order: make the parts, connect their
// callbacks, start them, then watch for requests and wire the shell. Without a shell or a
// coordinator it does nothing, and settings_ stays null, which the hooks take as not wired.
void DesktopAccountWiring::wireReceiver(DesktopApp& app)
{
    Shell* shell = app.shell();
    if (!shell || !coordinator_) return;
    app_ = &app;
    // Needed even where login items are unsupported, because makeSettings() dereferences
    // loginItem_.
    if (!loginItem_) loginItem_ = LoginItemController::forApp(identity_->loginItem);
    if (loginItem_->model().supported()) startListener(app);

    const auto loop = onboardingLoop();
    // The bridge must exist before the onboarding, whose refreshIdentity port dereferences it, and
    // the onboarding before the settings, whose adapter refers to it.
    makeBridge(app, *shell, loop);
    makeOnboarding(*shell, loop);
    makeSettings(*shell);
    // Comes before the two starts below, so that a change reported during start() already finds
    // its listener.
    connectOnboarding();
    // The settings window's connection rows follow the receiver's starts and ends.
    coordinator_->didChange = [settings = settings_.get()] { settings->receiverChanged(); };

    onboarding_->start();
    // watchRequests() asks whether the bridge has started, so it has to follow this call.
    bridge_->start();
    watchRequests();
    wireShell(app, *shell);
    shell->installConnectionHelp();
    // The empty callback drops the direct answer to this refresh; the timer has no use for it.
    connect(&identityTimer_, &QTimer::timeout, this, [this] {
        if (bridge_) bridge_->refreshAccount([](auto) {});
    });
    identityTimer_.start();
}

// The loop of the bridge and the onboarding: timers on this thread; the
// keychain worker and the owner check post with a delay of 0.
ReceiverOnboardingLoop DesktopAccountWiring::onboardingLoop()
{
    ReceiverOnboardingLoop loop;
    loop.nowMs = wallClockMs;
    // Callable from any thread. On this object's thread the timer is set at once; from a worker,
    // the arming itself is queued to this thread, since a QTimer needs the event loop of the
    // thread it is set on.
    loop.after = [this, box = posts_](std::chrono::milliseconds delay, std::function<void()> fire) {
        auto arm = [this, delay, fire = std::move(fire)]() mutable {
            // A negative delay counts as none: -5 ms becomes 0 and fires on the next pass of the
            // event loop. With this object as context, Qt drops a pending shot when the object is
            // destroyed.
            QTimer::singleShot(std::max(delay, std::chrono::milliseconds(0)), this, std::move(fire));
        };
        if (QThread::currentThread() == box->thread) return arm();
        // A worker may finish after this object is gone: its post then goes nowhere.
        std::lock_guard lock(box->mutex);
        // The lock is held across the post, so the destructor cannot clear the target between the
        // check and the call. Posts still queued when the object dies are removed by Qt, so the
        // captured this is not used afterwards.
        if (box->target != nullptr) QMetaObject::invokeMethod(box->target, std::move(arm), Qt::QueuedConnection);
    };
    // The application waits for the pool's workers before it ends.
    loop.work = [](std::function<void()> job) { QThreadPool::globalInstance()->start(std::move(job)); };
    return loop;
}

// Called once for the bridge and once for the onboarding, so each gets ports of its own, built
// from the same state root and endpoint. Needs a coordinator, which wireReceiver() has checked.
ReceiverCoordinatorPorts DesktopAccountWiring::coordinatorPorts() const
{
    const auto& configuration = identity_->receiver;
    ReceiverConsentOwner owner({.enabled = configuration.enabled,
                                .desktopBundlePath = configuration.bundlePath,
                                .desktopIdentifier = configuration.desktopIdentifier,
                                .embeddedReceiverPath = coordinator_->embeddedPath(),
                                .receiverIdentifier = configuration.identifier,
                                .records = {}},
                               ReceiverPrivateFiles(coordinator_->stateRoot(), configuration.endpoint));
    return ReceiverCoordinatorPorts::from(std::move(owner),
                                          ReceiverPrivateFiles(coordinator_->stateRoot(), configuration.endpoint));
}

// Gives the bridge its ports to the shell. The page is held weakly, because the bridge may ask
// after the window has closed.
void DesktopAccountWiring::makeBridge(const DesktopApp& app, Shell& shell, const ReceiverOnboardingLoop& loop)
{
    QPointer<Shell> page(&shell);
    ReceiverConsentBridge::Ports ports;
    ports.loop = loop;
    ports.receiver = coordinatorPorts();
    ports.home = app.configuration()->home().text;
    ports.pid = ::getpid();
    ports.accountCheck = [page](std::function<void(ReceiverConsentBridge::AccountCheck)> done) {
        Shell* window = page.data();
        // Still calls done, with a default check, so the bridge does not wait for a window that is
        // gone.
        if (window == nullptr) return done({});
        window->accountCheck([done = std::move(done)](const ShellAccountCheck& check) {
            using Kind = ReceiverConsentBridge::AccountCheck::Kind;
            // Translates the shell's variant into the bridge's kinds. An account carries its id
            // and label, a sign-out carries nothing, and every other alternative becomes unknown,
            // so a failed check is not mistaken for a sign-out.
            done(std::visit(
                [](const auto& value) -> ReceiverConsentBridge::AccountCheck {
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, ShellAccount>) return {Kind::account, {value.id, value.label}};
                    else if constexpr (std::is_same_v<T, ShellAccountCheck::SignedOut>) return {Kind::signedOut, {}};
                    else return {Kind::unknown, {}};
                },
                check.value));
        });
    };
    ports.presentConsent = [this, page](const ReceiverConsentRequest& request, const ReceiverShellAccount& account,
                                        ReceiverConsentBridge::ConsentWindow window) {
        Shell* root = page.data();
        // Reports a cancelled consent at once, as no window will ever call ended.
        if (root == nullptr) return window.ended(ReceiverConsentOutcome::cancelled);
        Shell* consent = root->presentReceiverConsent(request, ShellAccount{account.id, account.label});
        consent->receiverConsentCanReturn = std::move(window.canReturn);
        consent->receiverConsentEnded = std::move(window.ended);
        // Remembered so that closeConsent can find the window; data() gives null once it is gone,
        // and closing then does nothing.
        consent_ = consent;
    };
    ports.closeConsent = [this] {
        if (Shell* consent = consent_.data()) consent->closeConsent(ReceiverConsentOutcome::cancelled);
    };
    ports.showHome = [this, page] {
        if (DesktopApp* owner = app_.data()) present(*owner);
        if (Shell* window = page.data()) window->show(true);
    };
    bridge_ = std::make_unique<ReceiverConsentBridge>(std::move(ports));
    // An app started in the background may not show the consent window yet; present(), the
    // settings hooks, resume() or the web window's Show event can allow it later.
    bridge_->setAllowsPresentation(!app.background());
}

void DesktopAccountWiring::makeOnboarding(Shell& shell, const ReceiverOnboardingLoop& loop)
{
    QPointer<Shell> page(&shell);
    // Shared because the readIdentity port below captures it in a std::function, which must be
    // copyable; that capture keeps the keychain reader alive after this function returns.
    auto keychain = std::make_shared<ReceiverBootstrapKeychain>(
        std::shared_ptr<Platform::Keychain>(DesktopServices::keychain()), identity_->receiver.desktopIdentifier);
    ReceiverAccountOnboarding::Ports ports;
    ports.loop = loop;
    ports.receiver = coordinatorPorts();
    // Sends the onboarding's requests through the web page. The build string is copied into the
    // port, and a closed page yields a default failure instead of silence.
    ports.web = [page, build = identity_->desktopBuild](
                    const std::string& path, const std::string& method, const nlohmann::json& payload,
                    std::function<void(std::expected<std::string, ReceiverWebFailure>)> done) {
        Shell* window = page.data();
        if (window == nullptr) return done(std::unexpected(ReceiverWebFailure{}));
        window->receiverBootstrapRequest(path, method, payload.dump(), build,
                                       [done = std::move(done)](Shell::BootstrapResult result) {
                                           if (result) done(std::move(*result));
                                           else done(std::unexpected(webFailure(result.error())));
                                       });
    };
    // Binds to the bridge itself, so the bridge has to outlive the onboarding.
    ports.refreshIdentity = ReceiverOnboardingHooks::refreshIdentity(*bridge_);
    ports.readIdentity = [keychain](const std::optional<std::string>& expected, bool interactive) {
        return keychain->identity(expected, interactive);
    };
    ports.pid = ::getpid();
    onboarding_ = std::make_unique<ReceiverAccountOnboarding>(std::move(ports));
}

void DesktopAccountWiring::makeSettings(Shell& shell)
{
    QPointer<Shell> page(&shell);
    // Brings a background app to the foreground before showing the page, so that the login window
    // can appear.
    settingsOnboarding_ = std::make_unique<SettingsOnboarding>(*onboarding_, [this, page] {
        if (DesktopApp* owner = app_.data()) present(*owner);
        if (Shell* window = page.data()) window->show(false);
    });
    // The settings window refers to the adapter and to the login item controller; both must be in
    // place now and stay until it is destroyed.
    settings_ = std::make_unique<ReceiverAccountSettings>(*settingsOnboarding_, *loginItem_,
                                                          ReceiverConsentStore(coordinator_->stateRoot()), wallClockMs);

    settings_->mainWindow = [page]() -> QWidget* { return page ? page->window() : nullptr; };
    auto* coordinator = coordinator_;
    settings_->openChatList = [coordinator](ReceiverAccountSettings::Host host) {
        return coordinator->openConnectionList(host);
    };
    settings_->checkConnection = [this, page](std::function<void(ReceiverSettingsDiagnosis)> done) {
        checkConnection(page, std::move(done));
    };
    settings_->openVersionInfo = [this] {
        DesktopApp* owner = app_.data();
        if (owner == nullptr) return;
        present(*owner);
        if (const auto& show = owner->hooks().showVersionInfo) show();
    };
    // The state root is copied and the file read anew at each call, so the window sees the latest
    // state. A file that cannot be read gives no state.
    settings_->readNotificationState = [root = coordinator_->stateRoot()]() -> std::optional<std::string> {
        const auto bytes = ReceiverConsentStore(root).read("notification-status.json");
        if (!bytes) return std::nullopt;
        return *bytes;
    };
    settings_->requestNotificationBanner = [coordinator] { coordinator->requestNotificationBanner(); };
    // The desktop's own notification settings, where this session's desktop has them.
    if (auto notifications = DesktopSettings::find(DesktopSettings::Page::notifications))
        settings_->openNotificationSettings = [command = std::move(*notifications)] { DesktopSettings::open(command); };
    settings_->refreshAuthentication = [this] {
        if (bridge_) bridge_->refreshAccount([](auto) {});
    };
    settings_->continueConnectionWizard = [coordinator] { coordinator->openConnectionWizard(); };
}

// The settings window's connection check: the account's scope, the receiver's
// processes and the service's view, each read when the check asks.
void DesktopAccountWiring::checkConnection(const QPointer<Shell>& page, std::function<void(ReceiverSettingsDiagnosis)> done)
{
    // Without an onboarding there is no scope to check against, so the answer comes at once and no
    // request is sent.
    if (!onboarding_) return done(ReceiverSettingsDiagnosis::unobserved());
    QPointer<DesktopAccountWiring> self(this);
    // Takes a fresh snapshot at each call. The epoch exposes an account change between two
    // snapshots, such as "2" before and "3" after, even if the same account id returns. The paused
    // flag is filled in only for a known account with a local policy.
    auto scope = [self] {
        ReceiverSettingsDiagnosis::Scope now;
        const DesktopAccountWiring* wiring = self.data();
        if (wiring == nullptr || !wiring->onboarding_ || !wiring->bridge_) return now;
        now.epoch = std::to_string(wiring->accountEpoch_);
        if (const auto& account = wiring->bridge_->account()) {
            now.account = account->id;
            if (const auto local = wiring->onboarding_->localPolicy()) now.paused = local->paused;
        }
        return now;
    };
    auto processes = [coordinator = coordinator_] {
        const auto found = coordinator->diagnosticProcesses();
        return ReceiverSettingsDiagnosis::Processes{found.helper, found.worker};
    };
    auto get = [page, build = identity_->desktopBuild](std::string_view path,
                                                       std::function<void(std::optional<std::string>)> answer) {
        Shell* window = page.data();
        if (window == nullptr) return answer(std::nullopt);
        window->receiverBootstrapRequest(std::string(path), "GET", "{}", build,
                                       [answer = std::move(answer)](Shell::BootstrapResult result) {
                                           // The reason for a failure is dropped here: an HTTP
                                           // error, a timeout and a closed page all read as no
                                           // answer.
                                           answer(result ? std::optional(std::move(*result)) : std::nullopt);
                                       });
    };
    // The window drops a result that arrives after it cancelled the check.
    ReceiverSettingsDiagnosis::observe(scope, processes, get, [self] { return !self; }, wallClockMs, std::move(done));
}

void DesktopAccountWiring::connectOnboarding()
{
    ReceiverAccountSettings* settings = settings_.get();
    onboarding_->accountDidChange = [this, settings] {
        // Counted up before the settings are invalidated, so a check started in answer to that
        // already reads the new epoch.
        ++accountEpoch_;
        settings->invalidate();
    };
    onboarding_->preparationDidChange = [settings] { settings->preparationChanged(); };
    onboarding_->policySyncDidChange = [settings] { settings->preparationChanged(); };
    onboarding_->connectionHelpNeeded = [this, settings] {
        const DesktopApp* owner = app_.data();
        // A background app must not raise a window by itself. In the foreground, a settings window
        // already on screen is only refreshed; otherwise the connection start opens.
        if (owner == nullptr || owner->background()) return;
        if (settings->isVisible()) settings->preparationChanged();
        else settings->showConnectionStart();
    };
    onboarding_->didPrepare = [settings] { settings->preparedConnection(); };
    ReceiverOnboardingHooks::connect(*bridge_, *onboarding_);
    // Keeps the handler already on the bridge and runs it first, then tells the settings. This has
    // to follow the hooks' connect() above: a handler set on the bridge later would replace this
    // one.
    bridge_->consentDidEnd = [settings, resume = std::move(bridge_->consentDidEnd)] {
        if (resume) resume();
        settings->consentEnded();
    };
}

void DesktopAccountWiring::watchRequests()
{
    // A bridge that did not start leaves no folder to rely on, so no watch is made.
    if (!bridge_->started()) return;
    // Made by start(): the folder exists to be watched.
    const auto folder = coordinator_->stateRoot() + "/" + std::string(ReceiverConsentStore::directoryName);
    requestWatch_ = std::make_unique<ReceiverConsentWatch>(folder, std::string(ReceiverConsentEnvelope::file),
                                                           [this](bool watching) {
                                                               if (bridge_) bridge_->requestMayHaveChanged(watching);
                                                           });
    // A request written before the watch began may cause no event, so the bridge is told once
    // directly, and learns whether the watch took hold.
    bridge_->requestMayHaveChanged(requestWatch_->watching());
}

// Answers the receiver's questions about the login item and the web login. Both are looked up at
// each question, so a closed shell or a missing controller gives no answer rather than an old one.
void DesktopAccountWiring::startListener(DesktopApp& app)
{
    QPointer<DesktopApp> owner(&app);
    // Without a listener the receiver finds no desktop app to answer; nothing else changes.
    auto listener = DesktopLoginItemChannel::listen(
        coordinator_->embeddedPath() + "/Contents/MacOS/MovraDesktopReceiver",
        [this]() -> LoginItemModel* {
            LoginItemController* item = loginItem_.get();
            return item != nullptr ? &item->model() : nullptr;
        },
        // Asked on this object's thread while it exists (the listener's context).
        [this, owner]() -> std::optional<ReceiverWebAuthentication> {
            const DesktopApp* desktop = owner.data();
            const Shell* window = desktop != nullptr ? desktop->shell() : nullptr;
            if (window == nullptr) return std::nullopt;
            // The stored report decides what the page's state is worth at this moment; the time is
            // in epoch milliseconds, the same measure as wallClockMs().
            return webLoginReport_.at(window->webAuthentication(), QDateTime::currentMSecsSinceEpoch());
        },
        this);
    if (listener) listener_ = std::move(listener);
}

void DesktopAccountWiring::wireShell(DesktopApp& app, Shell& shell)
{
    ReceiverAccountSettings* settings = settings_.get();
    // The report takes in the change before the settings window hears of it, so both work from the
    // same result.
    shell.webAuthenticationDidChange = [this, settings](const ReceiverWebAuthentication& authentication) {
        webLoginReport_.changed(authentication);
        settings->observedAuthentication(authentication);
    };
    shell.identityInvalidated = [this, settings] {
        // The page changed: its last web-login result no longer stands.
        webLoginReport_.voided();
        settings->voidedAuthentication();
        if (bridge_) bridge_->accountUncertain();
    };
    shell.identityNeedsRefresh = [this] {
        if (bridge_) bridge_->refreshAccount([](auto) {});
    };
    QPointer<DesktopApp> owner(&app);
    shell.receiverOpen = [this, owner, settings] {
        if (owner) present(*owner);
        settings->show();
    };
    shell.connectionHelpOpen = [coordinator = coordinator_] { coordinator->openConnectionWizard(); };
    // The app's own ways to the foreground (the Dock, routes, menus) all show
    // the web window; from then on the consent window may show too.
    if (QWidget* window = shell.window()) window->installEventFilter(this);
}

// Only watches: the base class returns false, so the Show event still reaches the window. The
// background check matters because a window shown by a background app must not release the consent
// window.
bool DesktopAccountWiring::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && bridge_) {
        if (const DesktopApp* owner = app_.data(); owner != nullptr && !owner->background()) bridge_->setAllowsPresentation(true);
    }
    return QObject::eventFilter(watched, event);
}

// Moves the app to the foreground and then lets the bridge show its consent window. Callers show
// their own window afterwards.
void DesktopAccountWiring::present(DesktopApp& app)
{
    app.enablePresentation();
    if (bridge_) bridge_->setAllowsPresentation(true);
}

void DesktopAccountWiring::showSettings()
{
    // The hook is installed before the window exists, so an early call is ignored.
    if (!settings_) return;
    // The app already came to the foreground; the consent window may show now too.
    if (bridge_) bridge_->setAllowsPresentation(true);
    settings_->show();
}

// Needs settings_; the hook in install() checks it and uses the fallback otherwise.
void DesktopAccountWiring::showConnectionStart()
{
    if (bridge_) bridge_->setAllowsPresentation(true);
    settings_->showConnectionStart();
}

void DesktopAccountWiring::resume()
{
    // Follows the app's current state both ways: a background app also takes the permission back.
    if (const DesktopApp* owner = app_.data(); bridge_ && owner != nullptr) bridge_->setAllowsPresentation(!owner->background());
    if (onboarding_) onboarding_->resume();
}

// Reached from aboutToQuit, from the quit flow's stopBridge and from the destructor, in whichever
// order they come. It ends activity but keeps the onboarding, the bridge and the settings alive,
// since other callbacks still point to them until the destructor runs.
void DesktopAccountWiring::stop()
{
    if (stopped_) return;
    // Set before anything is stopped, so a call that comes back here during the shutdown returns
    // at once and the quit flow no longer gets the bridge.
    stopped_ = true;
    identityTimer_.stop();
    listener_.reset();
    if (onboarding_) onboarding_->stop();
    if (bridge_) bridge_->stop();
    requestWatch_.reset();
}
