#include "desktop/shell/DesktopApp.h"

#include "common/ShownTexts.h"
#include "common/UniqueFd.h"
#include "desktop/shell/views/Shell.h"
#include "desktop/shell/views/ShellParts.h"
#include "desktop/shell/ShellReloadShortcut.h"
#include "desktop/shell/ShellRoutes.h"
#include "desktop/shell/views/WindowChrome.h"
#include "platform/Bundle.h"
#include "platform/XdgAutostart.h"
#include "platform/XdgDesktopEntry.h"
#include "receiver/core/views/ReceiverVersionInfoWindow.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QThreadPool>
#include <QWebEngineHistory>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <fcntl.h>

#include <cstdio>
#include <utility>

namespace {

// A URL from another process, quoted for one log line: control bytes escaped, its length capped.
std::string loggable(std::string_view url)
{
    constexpr std::size_t shownBytes = 512;
    std::string text = "\"";
    for (const char c : url.substr(0, shownBytes)) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || c == '"' || c == '\\') {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            text += escaped;
        } else {
            text += c;
        }
    }
    text += url.size() > shownBytes ? "\"..." : "\"";
    return text;
}

// The embedded receiver's entry as its bundle carries it, placed beside ours
// so that a desktop ties the receiver's windows and scheme to it. Plain file
// work: off the event loop.
std::optional<XdgApplications::Application> receiverEntry(const std::string& desktopExecutable)
{
    const auto desktop = Bundle::containing(desktopExecutable);
    if (!desktop) return std::nullopt;
    const auto receiver = Bundle::open(desktop->helpersPath() + "/Movra Desktop Receiver.app");
    if (!receiver) return std::nullopt;
    const auto identifier = receiver->identifier();
    const auto executable = receiver->executablePath();
    if (!identifier || !executable) return std::nullopt;
    const UniqueFd resources(::open(receiver->resourcesPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!resources) return std::nullopt;
    const auto file = XdgDesktopEntry::readEntryFile(resources.get(), *identifier + ".desktop", XdgDesktopEntry::maxFileBytes);
    if (!file || !*file) return std::nullopt;
    return XdgApplications::bundled((*file)->bytes, *identifier, receiver->text("CFBundleName").value_or(*identifier),
                                    *executable);
}

} // namespace

DesktopApp::DesktopApp(PropertyList::Dictionary information, ShellLaunch launch, Hooks hooks)
    : information_(std::move(information)), launch_(std::move(launch)), hooks_(std::move(hooks))
{
    if (!hooks_.alert) {
        hooks_.alert = [this](const QString& message, const QString& detail) {
            // With the main window as its parent, so that the desktop places it there.
            QMessageBox box(shell_ ? shell_->window() : nullptr);
            box.setText(message);
            box.setInformativeText(detail);
            box.addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
            box.exec();
        };
    }
    if (!hooks_.quit) hooks_.quit = [] { QCoreApplication::quit(); };
    if (!hooks_.showVersionInfo) {
        if (!hooks_.readVersions) hooks_.readVersions = [] { return ReceiverProductVersions::read(); };
        hooks_.showVersionInfo = [this] {
            // Built on first use and kept: closing it only hides it.
            if (!versionInfo_) versionInfo_ = std::make_unique<ReceiverVersionInfoWindow>(hooks_.readVersions);
            versionInfo_->present();
        };
    }
    // Before launching finishes: a login launch or a relaunch runs in the background.
    background_ = launch_.background();
    // Before any window: they name the desktop entry the app writes
    // (registerApplication), whose name is their Wayland app id.
    if (const auto identifier = PropertyList::text(information_, "CFBundleIdentifier"))
        QGuiApplication::setDesktopFileName(QString::fromStdString(*identifier));
}

DesktopApp::~DesktopApp()
{
    qApp->removeEventFilter(this);
    versionInfo_.reset();
    menu_.reset();
    shell_.reset();
}

DesktopApp::Start DesktopApp::start()
{
    // 1. Configuration.
    auto configuration = ShellConfiguration::make(information_);
    if (!configuration) {
        if (!background_) {
            hooks_.alert(QStringLiteral("모브라 앱 설정을 확인할 수 없습니다"),
                         QStringLiteral("원래 설치 파일로 앱을 다시 복사해 주세요."));
        }
        return Start::quit;
    }
    configuration_ = *configuration;
    // 2 to 4. Login item; a background login launch nobody asked for ends here.
    if (hooks_.configureLoginItem) hooks_.configureLoginItem(launch_.atLogin);
    if (background_ && !launch_.updateRelaunch && hooks_.loginItemShouldStart && !hooks_.loginItemShouldStart()) {
        return Start::quit;
    }
    // 5. The web-app window.
    shell_ = std::make_unique<Shell>(*configuration_, hooks_.profile);
    shell_->allowsUserInterface = !background_;
    // Queued: the engine hands the request on once the task that reports the start has returned.
    connect(shell_->page(), &QWebEnginePage::loadStarted, this, &DesktopApp::homeRequested,
            static_cast<Qt::ConnectionType>(Qt::QueuedConnection | Qt::SingleShotConnection));
    // 6 to 8. Receiver, consent, onboarding, settings; opening the receiver.
    const bool receiverEnabled = static_cast<bool>(hooks_.startReceiver);
    QApplication::setQuitOnLastWindowClosed(!receiverEnabled);
    if (receiverEnabled) hooks_.startReceiver(*this);
    // 9. No dock badge on Linux: the title already names the environment.
    // 10 to 12. Updater, menus, reload key.
    makeMenu();
    qApp->installEventFilter(this);
    // 13 to 15.
    if (hooks_.startUpdater) hooks_.startUpdater(*this);
    // 16. First load of the home page.
    const QUrl home(QString::fromStdString(configuration_->home().text));
    if (background_) {
        shell_->load(home);
    } else {
        shell_->show(true);
    }
    // Linux learns the app and its scheme only from the app's own desktop entry.
    registerApplication();
    return Start::running;
}

void DesktopApp::registerApplication()
{
    const auto identifier = PropertyList::text(information_, "CFBundleIdentifier");
    if (!identifier) return;
    std::vector<std::string> schemes;
    // The app's scheme takes part in routing only with the receiver's coordinator.
    if (hooks_.startReceiver && hooks_.callbackScheme && !hooks_.callbackScheme->empty()) {
        schemes.push_back(*hooks_.callbackScheme);
    }
    const auto environment = [](const char* name) -> std::optional<std::string> {
        if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
        return qEnvironmentVariable(name).toStdString();
    };
    // The app's X11 windows carry its application name as their class.
    auto app = XdgApplications::make(*identifier, PropertyList::text(information_, "CFBundleName").value_or("Movra Desktop"),
                                     QCoreApplication::applicationFilePath().toStdString(), std::move(schemes),
                                     QCoreApplication::applicationName().toStdString());
    const auto data = XdgApplications::dataHome(environment("XDG_DATA_HOME"), environment("HOME"));
    const auto config = XdgAutostart::configHome(environment("XDG_CONFIG_HOME"), environment("HOME"));
    if (!app || !data || !config) return;
    // File work stays off the event loop; the outcome comes back to the main thread.
    QPointer<DesktopApp> self(this);
    const bool withReceiver = static_cast<bool>(hooks_.startReceiver);
    QThreadPool::globalInstance()->start([self, app = std::move(*app), data = *data, config = *config, withReceiver] {
        const auto outcome = XdgApplications::install(app, data, config);
        // The receiver's entry goes where ours went, and only then.
        if (withReceiver && outcome.entry != XdgApplications::Step::unusable) {
            const auto receiver = receiverEntry(app.executable);
            const auto installed = receiver ? XdgApplications::install(*receiver, data, config).entry
                                            : XdgApplications::Step::unusable;
            if (installed != XdgApplications::Step::written && installed != XdgApplications::Step::unchanged) {
                std::fprintf(stderr, "MovraDesktop: the embedded receiver's desktop entry was not installed (%s)\n",
                             !receiver ? "no entry in its bundle"
                             : installed == XdgApplications::Step::foreign ? "another file holds its name"
                                                                           : "the folder could not be written");
            }
        }
        QMetaObject::invokeMethod(qApp, [self, outcome] {
            DesktopApp* const desktop = self.data();
            if (!desktop) return;
            desktop->registration_ = outcome;
            emit desktop->applicationRegistered();
        });
    });
}

void DesktopApp::afterHomeRequested(std::function<void()> work)
{
    if (homeRequested_) work();
    else afterHome_.push_back(std::move(work));
}

void DesktopApp::homeRequested()
{
    homeRequested_ = true;
    // Each may add more; those run at once.
    auto pending = std::exchange(afterHome_, {});
    for (auto& work : pending) work();
}

void DesktopApp::enablePresentation()
{
    background_ = false;
    if (shell_) shell_->allowsUserInterface = true;
}

void DesktopApp::makeMenu()
{
    QWidget* window = shell_->window();
    menu_ = std::make_unique<QMenu>();
    // Every item's slot works on this app object, which is therefore its context.
    auto add = [this, window](QMenu* menu, const QString& title, const QKeySequence& key, auto slot) {
        QAction* action = menu->addAction(title);
        if (!key.isEmpty()) {
            action->setShortcut(key);
            action->setShortcutContext(Qt::WindowShortcut);
            window->addAction(action);
        }
        QObject::connect(action, &QAction::triggered, this, slot);
        return action;
    };
    QMenu* app = menu_->addMenu(QStringLiteral("Movra Desktop"));
    add(app, QStringLiteral("Movra Desktop 정보"), {}, [this] {
        enablePresentation();
        hooks_.showVersionInfo();
    });
    app->addSeparator();
    if (hooks_.addUpdateMenu) {
        hooks_.addUpdateMenu(*this, *app);
    } else {
        app->addAction(QStringLiteral("업데이트 설정 확인 필요"))->setEnabled(false);
    }
    app->addSeparator();
    add(app, QStringLiteral("Movra Desktop 종료"), QKeySequence(Qt::CTRL | Qt::Key_Q), [this] { hooks_.quit(); });

    // The engine handles the editing keys itself; the items only mirror them.
    QMenu* edit = menu_->addMenu(QStringLiteral("편집"));
    const std::pair<const char*, QWebEnginePage::WebAction> edits[] = {
        {"실행 취소", QWebEnginePage::Undo}, {"잘라내기", QWebEnginePage::Cut}, {"복사", QWebEnginePage::Copy},
        {"붙여넣기", QWebEnginePage::Paste}, {"모두 선택", QWebEnginePage::SelectAll}};
    for (const auto& [title, action] : edits) {
        add(edit, QString::fromUtf8(title), {}, [this, webAction = action] {
            if (shell_) shell_->page()->triggerAction(webAction);
        });
    }

    QMenu* view = menu_->addMenu(QStringLiteral("보기"));
    // The reload key is matched by key in the event filter, not as a shortcut.
    add(view, QString::fromUtf8(ShellReloadShortcut::menuTitle.data(), qsizetype(ShellReloadShortcut::menuTitle.size()))
                  + QStringLiteral("\tCtrl+R"),
        {}, [this] { reload(); });
    add(view, QStringLiteral("뒤로"), QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), [this] { back(); });
    add(view, QStringLiteral("모브라 홈"), QKeySequence(Qt::CTRL | Qt::Key_0), [this] { home(); });
    if (hooks_.startReceiver) {
        view->addSeparator();
        add(view, QStringLiteral("모브라 설정…"), QKeySequence(Qt::CTRL | Qt::Key_Comma), [this] {
            enablePresentation();
            if (hooks_.showSettings) hooks_.showSettings();
        });
    }

    QMenu* windows = menu_->addMenu(QStringLiteral("윈도우"));
    add(windows, QStringLiteral("최소화"), QKeySequence(Qt::CTRL | Qt::Key_M), [this] {
        if (shell_) shell_->window()->showMinimized();
    });
    QMenu* help = menu_->addMenu(QStringLiteral("도움말"));
    add(help, QStringLiteral("마이크 권한"), {}, [this] { microphoneSettings(); });
    if (shell_->chrome()) shell_->chrome()->setMenu(menu_.get());
}

void DesktopApp::reload()
{
    if (shell_) shell_->page()->triggerAction(QWebEnginePage::Reload);
}

void DesktopApp::back()
{
    if (shell_ && shell_->page()->history()->canGoBack()) shell_->page()->triggerAction(QWebEnginePage::Back);
}

void DesktopApp::home()
{
    if (shell_ && configuration_) shell_->load(QUrl(QString::fromStdString(configuration_->home().text)));
}

void DesktopApp::microphoneSettings()
{
    // No settings page of the desktop holds this app's microphone permission
    // (the app asks itself), so no button opens one and only "닫기" remains.
    QMessageBox box(shell_ ? shell_->window() : nullptr);
    box.setText(QStringLiteral("모브라의 마이크 권한"));
    const std::string_view detail = ShownTexts::text("microphone.detail");
    box.setInformativeText(QString::fromUtf8(detail.data(), qsizetype(detail.size())));
    box.addButton(QStringLiteral("닫기"), QMessageBox::RejectRole);
    box.exec();
}

void DesktopApp::openUrls(const std::vector<std::string>& urls)
{
    using ShellRoutes::Route;
    homeRequested();
    const auto scheme = hooks_.startReceiver ? hooks_.callbackScheme : std::nullopt;
    const auto route = ShellRoutes::route(urls, scheme, shell_ != nullptr);
    // A page that shows nothing says why in the log.
    for (const auto& url : urls) {
        if (const auto why = ShellRoutes::refusal(url, scheme, shell_ != nullptr)) {
            std::fprintf(stderr, "MovraDesktop: dropped the URL %s: %s\n", loggable(url).c_str(), why->c_str());
        }
    }
    if (!route) return;
    switch (*route) {
    case Route::startupSettings:
    case Route::settings:
        enablePresentation();
        if (hooks_.showSettings) hooks_.showSettings();
        break;
    case Route::onboarding:
        enablePresentation();
        if (hooks_.showConnectionStart) hooks_.showConnectionStart();
        break;
    case Route::integrations:
        enablePresentation();
        shell_->load(QUrl(QString::fromStdString(configuration_->externalConnections())));
        shell_->show(false);
        break;
    case Route::update:
        if (hooks_.startUserUpdate) hooks_.startUserUpdate();
        else std::fputs("MovraDesktop: dropped the update page: updates are off in this build\n", stderr);
        break;
    case Route::receiver:
        enablePresentation();
        if (shell_) shell_->show(false);
        if (hooks_.openReceiver) hooks_.openReceiver(false, false);
        break;
    }
}

void DesktopApp::reopen()
{
    homeRequested();
    enablePresentation();
    if (shell_) shell_->show(shell_->page()->url().isEmpty());
    if (hooks_.openReceiver) hooks_.openReceiver(false, true);
    if (hooks_.resumeOnboarding) hooks_.resumeOnboarding();
}

bool DesktopApp::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress || !shell_) return QObject::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    const ShellReloadShortcut::Modifiers held{modifiers.testFlag(Qt::ControlModifier), modifiers.testFlag(Qt::ShiftModifier),
                                              modifiers.testFlag(Qt::AltModifier), modifiers.testFlag(Qt::MetaModifier)};
    const QByteArray typed = key->text().toUtf8();
    const bool matched = ShellReloadShortcut::matches(std::string_view(typed.constData(), std::size_t(typed.size())),
                                                      key->key() == Qt::Key_R, held);
    if (!matched) return false;
    const bool keyWindowIsShell = QApplication::activeWindow() == shell_->window();
    if (!ShellReloadShortcut::shouldReload(true, keyWindowIsShell, QApplication::activeModalWidget() != nullptr)) {
        return false;
    }
    reload();
    return true;
}
