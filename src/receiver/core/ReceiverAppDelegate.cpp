#include "receiver/core/ReceiverAppDelegate.h"

#include "receiver/connections/views/ReceiverConnectionListWindows.h"
#include "receiver/core/ReceiverServiceDescription.h"
#include "receiver/core/ReceiverUrlRoutes.h"
#include "receiver/core/views/ReceiverVersionInfoWindow.h"
#include "receiver/core/views/ReceiverWizardRootView.h"
#include "receiver/tray/ReceiverDesktopNotificationCenter.h"
#include "receiver/tray/ReceiverNotifications.h"
#include "receiver/tray/ReceiverStatusSymbol.h"
#include "receiver/core/ReceiverDesktopUpdate.h"
#include "receiver/core/views/ReceiverView.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverScreenFit.h"
#include "ui-kit/KitTextMeasureRules.h"
#include "ui-kit/ReceiverWindowRoles.h"
#include "ui-kit/KitCardWindow.h"
#include "ui-kit/KitWindowFront.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDir>
#include <QEvent>
#include <QImageWriter>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>

#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace {

// A top-level widget holding one hosted view, scrolled where the screen is
// shorter than the view.
QWidget* hostWindow(Qt::WindowFlags flags, const std::function<QWidget*(QWidget*)>& content)
{
    auto* window = ReceiverScreenFit::scrollingWindow(flags);
    ReceiverScreenFit::setScrolledContent(*window, content(window));
    return window;
}

void fitHost(QWidget& window) { ReceiverScreenFit::fitScrollingWindow(window); }

// Whether the tray is a StatusNotifierItem host, which takes icons by name.
// Asked once, with a short deadline: a stuck bus must not hold the start.
bool statusNotifierHost()
{
    QDBusMessage ask = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
                                                      QStringLiteral("/org/freedesktop/DBus"),
                                                      QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    ask << QStringLiteral("org.kde.StatusNotifierWatcher");
    const QDBusMessage answer = QDBusConnection::sessionBus().call(ask, QDBus::Block, 500);
    return answer.type() == QDBusMessage::ReplyMessage && !answer.arguments().isEmpty()
        && answer.arguments().constFirst().toBool();
}

// The panel's colour around the icon's place: the corners of the icon's
// square, which the symbol leaves clear. Absent when the place is unknown.
std::optional<QColor> panelBehind(QRect icon)
{
    if (!icon.isValid() || icon.width() < 2 || icon.height() < 2) return std::nullopt;
    QScreen* screen = QGuiApplication::screenAt(icon.center());
    if (screen == nullptr) return std::nullopt;
    const QPoint origin = icon.topLeft() - screen->geometry().topLeft();
    const QImage grab = screen->grabWindow(0, origin.x(), origin.y(), icon.width(), icon.height()).toImage();
    if (grab.width() < 2 || grab.height() < 2) return std::nullopt;
    const QColor left = grab.pixelColor(0, 0);
    const QColor right = grab.pixelColor(grab.width() - 1, 0);
    return QColor((left.red() + right.red()) / 2, (left.green() + right.green()) / 2, (left.blue() + right.blue()) / 2);
}

} // namespace

ReceiverAppDelegate::ReceiverAppDelegate(Options options, ReceiverModel::System system)
    : options_(std::move(options))
    , resources_(system.resources)
    , bundleIdentifier_(system.bundleIdentifier)
{
    // The model asks again once the service confirmed its stop (or left).
    system.requestTermination = [this] {
        QMetaObject::invokeMethod(
            this, [this] { gate_->request(ReceiverTerminationGate::Origin::person); }, Qt::QueuedConnection);
    };
    model_ = std::make_unique<ReceiverModel>(std::move(system));
    gate_ = std::make_unique<ReceiverTerminationGate>(*model_, [this] { QCoreApplication::exit(exitStatus_); });
    qApp->installEventFilter(gate_.get());
    // A loop ended some other way still stops the service and writes the record.
    connect(qApp, &QCoreApplication::aboutToQuit, gate_.get(), &ReceiverTerminationGate::finish);
    // The session's end is a quit the system asks for.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this] { gate_->request(ReceiverTerminationGate::Origin::system); });
}

ReceiverAppDelegate::~ReceiverAppDelegate()
{
    gate_->finish();
    // The windows read the model; they go first.
    delete popup_;
    delete previewWindow_;
    delete wizardWindow_;
    connectionLists_.reset();
    delete versionWindow_;
    notifications_.reset();
    delete item_;
    channelNotifier_.reset();
    signalNotifier_.reset();
    qApp->removeEventFilter(gate_.get());
    gate_.reset();
    model_.reset();
}

void ReceiverAppDelegate::launch()
{
    const auto& arguments = options_.arguments;
    // The design tokens ship in the bundle's resources; read before any view draws.
    if (!resources_.empty()) ReceiverDesign::useBundle(std::filesystem::path(resources_).parent_path().parent_path());
    connect(model_.get(), &ReceiverModel::wizardRequested, this, &ReceiverAppDelegate::showWizardWindow);
    connect(model_.get(), &ReceiverModel::wizardClosed, this, &ReceiverAppDelegate::closeWizardWindow);
    connect(model_.get(), &ReceiverModel::connectionListRequested, this,
            &ReceiverAppDelegate::showConnectionListWindow);
    model_->presentTrayDetail = [this] { presentTrayDetail(); };
    connectionLists_ = std::make_unique<ReceiverConnectionListWindows>(
        [this](std::optional<ReceiverConnectionWizard::Host> host) { return model_->connectionList(host); });

    const QString configHome = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    std::shared_ptr<ReceiverNotificationCenter> center;
    if (bundleIdentifier_ && !configHome.isEmpty()) {
        center = ReceiverDesktopNotificationCenter::create(configHome.toStdString() + "/" + *bundleIdentifier_);
    }
    notifications_ = std::make_unique<ReceiverNotifications>(
        ReceiverNotifications::Context{model_->integrated(), model_->isPreview(), model_->isReview(),
                                       model_->displayEnvironment(), QDir::homePath().toStdString(), {}},
        std::move(center),
        [this](ReceiverConnectionWizard::Host host) { model_->openConnectionList(host); });
    notifications_->prepareNotifications();
    desktopUpdate_ = std::make_unique<ReceiverDesktopUpdate>(ReceiverDesktopUpdate::Context{
        model_->integrated(), model_->isPreview(), model_->isReview(), model_->displayEnvironment(),
        QDir::homePath().toStdString(),
        resources_.empty() ? std::string() : std::filesystem::path(resources_).parent_path().parent_path().string()});

    if (options_.quitSignals >= 0) {
        signalNotifier_ = std::make_unique<QSocketNotifier>(options_.quitSignals, QSocketNotifier::Read);
        connect(signalNotifier_.get(), &QSocketNotifier::activated, this, [this] {
            signalfd_siginfo info{};
            while (::read(options_.quitSignals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            gate_->request(ReceiverTerminationGate::Origin::system);
        });
    }

    if (ReceiverPersonality::contains(arguments, "--preview")
        && ReceiverPersonality::optionValue(arguments, "--render-preview")) {
        // A PNG that cannot be written fails the run, as the status-symbol check does.
        exitStatus_ = renderPreview() ? 0 : 2;
        QMetaObject::invokeMethod(
            this, [this] { gate_->request(ReceiverTerminationGate::Origin::person); }, Qt::QueuedConnection);
        return;
    }

    waylandSession_ = ReceiverScreenFit::waylandSession();
    createTrayIcon();
    if (options_.lockedRoot && !model_->isPreview()) listen();
    // The desktop app's stop-for-update request, read five times a second.
    if (!model_->isPreview() && !model_->isReview()) model_->startUpdateStopPoll();

    // Asked once here, where a slow bus may hold the start but no click waits on it.
    trayAvailable_ = QSystemTrayIcon::isSystemTrayAvailable();
    if (ReceiverPersonality::contains(arguments, "--preview") || ReceiverPersonality::contains(arguments, "--show")
        || !trayAvailable_) {
        // With no tray to click the panel would be out of reach: it opens as a window.
        showConnectionWindow();
    } else {
        // Built while nobody waits, rather than inside the first click: its
        // first build takes a good part of a second.
        QTimer::singleShot(0, this, &ReceiverAppDelegate::preparePanel);
    }
    // The URLs this launch was started with take the same road as a later
    // launch's, once the service has told the account they are read for (a
    // list opened before that fails its read), or after a bound without it.
    if (auto urls = ReceiverUrlRoutes::launchURLs(arguments); !urls.empty()) {
        launchURLs_ = std::move(urls);
        if (model_->displayObservedAt() || model_->isPreview()) {
            QMetaObject::invokeMethod(this, &ReceiverAppDelegate::openLaunchURLs, Qt::QueuedConnection);
        } else {
            connect(model_.get(), &ReceiverModel::willChange, this, [this](ReceiverModel::Property property) {
                if (property == ReceiverModel::Property::displayObservedAt) {
                    QMetaObject::invokeMethod(this, &ReceiverAppDelegate::openLaunchURLs, Qt::QueuedConnection);
                }
            });
            QTimer::singleShot(launchURLWait, this, &ReceiverAppDelegate::openLaunchURLs);
        }
    }
}

void ReceiverAppDelegate::openLaunchURLs()
{
    if (launchURLs_.empty()) return;
    openURLs(std::exchange(launchURLs_, {}));
}

bool ReceiverAppDelegate::renderPreview()
{
    const auto path = ReceiverPersonality::optionValue(options_.arguments, "--render-preview");
    std::unique_ptr<QWidget> host(panelWindow(Qt::Window));
    host->setAttribute(Qt::WA_DontShowOnScreen);
    auto* view = host->findChild<ReceiverView*>();
    if (view == nullptr) return false;
    // The whole panel, whatever the screen's height.
    view->rebuild();
    const QImage image = view->grab().toImage();
    if (image.isNull()) return false;
    QImageWriter writer(QString::fromStdString(*path), "png");
    return writer.write(image);
}

void ReceiverAppDelegate::createTrayIcon()
{
    const bool development = model_->displayEnvironment() == ReceiverHostPresentation::Environment::dev;
    // Hosts that take icons by theme name can recolour the symbolic one.
    const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (!dataHome.isEmpty()) (void)ReceiverStatusSymbol::installSymbolicIcon(dataHome.toStdString(), development);
    item_ = new QSystemTrayIcon(this);
    trayHostRecolours_ = statusNotifierHost();
    recolourTrayIcon();
    item_->setToolTip(ReceiverStatusSymbol::toolTip(development));
    // Queued: a tray host that waits for the click's answer (a StatusNotifierItem
    // Activate) gets it at once, not after the panel is built and shown.
    connect(
        item_, &QSystemTrayIcon::activated, this,
        [this](QSystemTrayIcon::ActivationReason reason) {
            // A click came through a tray, whatever was known of it before.
            trayAvailable_ = true;
            recolourTrayIcon();
            if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) toggle();
        },
        Qt::QueuedConnection);
    // Some tray hosts show only a menu; it offers the panel and the quit.
    auto* menu = new QMenu();
    menu->setParent(nullptr);
    menu->addAction(development ? "MOVRA DEV 트레이 열기" : "모브라 트레이 열기", this, &ReceiverAppDelegate::show);
    QAction* quit = menu->addAction("모브라 종료", this, [this] {
        if (model_->canQuitCompletely()) model_->quitCompletely();
    });
    // Like the panel's control: no second quit while a stop is under way or the service waits to end.
    // Bound to the delegate, whose model it reads: the menu outlives both (it
    // goes later), so a queued call bound to the item would run on neither.
    // The model announces each change before it makes it, a status snapshot a
    // score of them: one queued update after the burst, not one each.
    connect(model_.get(), &ReceiverModel::willChange, this, [this, quit = QPointer<QAction>(quit)] {
        if (std::exchange(quitUpdateQueued_, true)) return;
        QMetaObject::invokeMethod(
            this,
            [this, quit] {
                quitUpdateQueued_ = false;
                if (quit) quit->setEnabled(model_->canQuitCompletely());
            },
            Qt::QueuedConnection);
    });
    quit->setEnabled(model_->canQuitCompletely());
    connect(this, &QObject::destroyed, menu, &QObject::deleteLater);
    item_->setContextMenu(menu);
    item_->show();
    // An embedding tray tells where the icon sits only once it has taken it,
    // and paints its panel behind the icon later still (a slow start reads an
    // unpainted, black square): a few looks, the last one seconds later.
    lookAtTrayPanel(trayEmbedWait, trayEmbedLooks);
}

void ReceiverAppDelegate::lookAtTrayPanel(int waitMs, int looks)
{
    if (looks <= 0) return;
    QTimer::singleShot(waitMs, this, [this, waitMs, looks] {
        recolourTrayIcon();
        lookAtTrayPanel(waitMs * 2, looks - 1);
    });
}

void ReceiverAppDelegate::recolourTrayIcon()
{
    if (item_ == nullptr) return;
    const bool development = model_->displayEnvironment() == ReceiverHostPresentation::Environment::dev;
    const QColor panel = panelBehind(item_->geometry()).value_or(QGuiApplication::palette().color(QPalette::Window));
    const QColor colour = ReceiverStatusSymbol::symbolColour(panel);
    if (trayColour_ == colour) return;
    trayColour_ = colour;
    // Inside a Wayland session the screen behind the icon cannot be looked at
    // (an embedding tray there is a proxy for the desktop's own host).
    item_->setIcon(ReceiverStatusSymbol::trayIcon(development, trayHostRecolours_ || waylandSession_, panel));
}

void ReceiverAppDelegate::listen()
{
    channel_ = ReceiverOpenChannel::listen(*options_.lockedRoot);
    if (!channel_) return;
    channelDeadline_ = new QTimer(this);
    channelDeadline_->setSingleShot(true);
    channelNotifier_ = std::make_unique<QSocketNotifier>(channel_->fd(), QSocketNotifier::Read);
    connect(channelNotifier_.get(), &QSocketNotifier::activated, this, &ReceiverAppDelegate::serveChannel);
    connect(channelDeadline_, &QTimer::timeout, this, &ReceiverAppDelegate::serveChannel);
}

// Peers are read as their bytes arrive, each within its own deadline, so none can hold the loop.
void ReceiverAppDelegate::serveChannel()
{
    const auto messages = channel_->serve(ReceiverOpenChannel::Clock::now());
    if (const auto next = channel_->nextDeadline()) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - ReceiverOpenChannel::Clock::now());
        channelDeadline_->start(std::max(left, std::chrono::milliseconds(0)));
    } else {
        channelDeadline_->stop();
    }
    for (const auto& message : messages) {
        if (message.root != *options_.lockedRoot) continue;
        if (message.kind == ReceiverOpenChannel::Message::Kind::open) show();
        else openURLs(message.urls);
    }
}

void ReceiverAppDelegate::toggle()
{
    if (popup_ != nullptr && popup_->isVisible()) {
        popup_->hide();
        return;
    }
    // A press on the icon first takes the activation from the open panel, which
    // closes it; that press closes the panel rather than opening it again.
    if (popupHiddenAt_.isValid() && popupHiddenAt_.elapsed() < deactivationGrace) return;
    // The panel's window in front closes as the popup does; anywhere else the
    // click brings it to the front.
    if (!popupPlaceable() && previewWindow_ != nullptr && KitWindowFront::inFront(*previewWindow_)) {
        previewWindow_->hide();
        return;
    }
    show();
}

bool ReceiverAppDelegate::popupPlaceable() const
{
    // Inside a Wayland session no client places a popup without a parent, not
    // even an X one: XWayland's pointer is stale over the desktop's panel.
    return item_ != nullptr && item_->isVisible() && trayAvailable_ && !waylandSession_;
}

void ReceiverAppDelegate::show()
{
    if (!popupPlaceable()) {
        showConnectionWindow();
        return;
    }
    model_->updateLoginItem(ReceiverLoginItem::Operation::status);
    model_->clearTrayCard();
    makePopup();
    // A hidden panel is not kept current: brought up to date before it is sized and placed.
    if (auto* view = popup_->findChild<ReceiverView*>()) view->rebuild();
    fitHost(*popup_);
    placePopup(*popup_);
    popup_->show();
    popup_->raise();
    popup_->activateWindow();
}

void ReceiverAppDelegate::makePopup()
{
    if (popup_ != nullptr) return;
    // A frameless tool window rather than a Qt popup: Qt leaves popups out of the
    // accessibility tree, and the panel must be there as it is when opened as a
    // window. It closes as a popup does, when it loses activation or on Escape.
    popup_ = panelWindow(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    popup_->setObjectName("movra-tray-popup");
    popup_->setAccessibleName("모브라 트레이");
    // A panel of the tray icon, not a task: no taskbar entry, no Alt+Tab stop.
    ReceiverWindowRoles::dropDownFromTray(*popup_);
    popup_->installEventFilter(this);
}

void ReceiverAppDelegate::makeConnectionWindow()
{
    if (previewWindow_ != nullptr) return;
    previewWindow_ = panelWindow(Qt::Window);
    const bool designPreview = model_->isPreview() && ReceiverPersonality::contains(options_.arguments, "--preview");
    previewWindow_->setWindowTitle(designPreview ? "모브라 · 합성 미리보기" : "모브라");
    previewWindow_->setObjectName("movra-tray-window");
    previewWindow_->installEventFilter(this);
    fitHost(*previewWindow_);
    ReceiverScreenFit::centre(*previewWindow_);
}

void ReceiverAppDelegate::preparePanel()
{
    if (popupPlaceable()) makePopup();
    else makeConnectionWindow();
}

void ReceiverAppDelegate::placePopup(QWidget& popup)
{
    const QRect icon = item_->geometry();
    const QPoint anchor = icon.isValid() ? icon.center() : QCursor::pos();
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (screen == nullptr) screen = QGuiApplication::primaryScreen();
    const QRect area = screen != nullptr ? screen->availableGeometry() : QRect(QPoint(0, 0), popup.size());
    popup.move(ReceiverScreenFit::atIcon(icon, QCursor::pos(), popup.size(), area).topLeft());
}

void ReceiverAppDelegate::refit(QWidget* window)
{
    if (window == nullptr) return;
    fitHost(*window);
    if (!window->isVisible()) return;
    if (window == popup_ && item_ != nullptr) placePopup(*window);
    else ReceiverScreenFit::keepOnScreen(*window);
}

void ReceiverAppDelegate::showConnectionWindow()
{
    if (popup_ != nullptr) popup_->hide();
    // The panel opened as a window is the tray opening too (no tray host, Wayland, --show).
    model_->updateLoginItem(ReceiverLoginItem::Operation::status);
    makeConnectionWindow();
    fitHost(*previewWindow_);
    KitWindowFront::bringToFront(*previewWindow_);
    ReceiverScreenFit::keepOnScreen(*previewWindow_);
}

void ReceiverAppDelegate::showWizardWindow()
{
    if (popup_ != nullptr) popup_->hide();
    if (wizardWindow_ == nullptr) {
        const int height = static_cast<int>(ReceiverConnectionWizard::Panel::preferredHeight);
        wizardWindow_ = new KitCardWindow(new ReceiverWizardRootView(*model_), QSize(560, height));
        wizardWindow_->setWindowTitle("모브라 연결");
        wizardWindow_->installEventFilter(this);
        ReceiverScreenFit::centre(*wizardWindow_);
    }
    KitWindowFront::bringToFront(*wizardWindow_);
}

void ReceiverAppDelegate::closeWizardWindow()
{
    if (wizardWindow_ != nullptr && wizardWindow_->isVisible()) wizardWindow_->close();
}

void ReceiverAppDelegate::showConnectionListWindow(const QString& key)
{
    if (key != "all" && key != "codex" && key != "claude") return;
    if (popup_ != nullptr) popup_->hide();
    connectionLists_->show(key);
}

void ReceiverAppDelegate::showVersionWindow()
{
    if (versionWindow_ == nullptr) {
        versionWindow_ = new ReceiverVersionInfoWindow();
        ReceiverScreenFit::centre(*versionWindow_);
    }
    versionWindow_->present();
}

void ReceiverAppDelegate::openURLs(const std::vector<std::string>& urls)
{
    // Read again for every hand-over: the description decides the scheme.
    const auto description = ReceiverServiceDescription::read(resources_);
    if (!description) return;
    const auto schemes = ReceiverUrlRoutes::schemes(*description);
    if (!schemes) return;
    const auto route = ReceiverUrlRoutes::route(*schemes, urls);
    if (!route) return;
    switch (route->page) {
    case ReceiverUrlRoutes::Page::onboarding: model_->openWizard(false); break;
    case ReceiverUrlRoutes::Page::notifications: requestNotificationBanner(); break;
    case ReceiverUrlRoutes::Page::connectionList: model_->openConnectionList(route->host); break;
    case ReceiverUrlRoutes::Page::open: showConnectionWindow(); break;
    }
}

QWidget* ReceiverAppDelegate::panelWindow(Qt::WindowFlags flags)
{
    ReceiverView* view = nullptr;
    QWidget* window = hostWindow(flags, [this, &view](QWidget* parent) {
        ReceiverView::Hooks hooks;
        hooks.updateTitle = [this](std::int64_t nowMs) {
            return desktopUpdate_ ? desktopUpdate_->title(nowMs) : std::nullopt;
        };
        // Opening the offer asks the desktop app to install it.
        hooks.openUpdate = [this] { model_->openMainPage("update"); };
        view = new ReceiverView(*model_, std::move(hooks), parent);
        return view;
    });
    // The panel grows and shrinks with its content (a detail screen, an update row):
    // the window follows it and stays on the screen.
    connect(view, &ReceiverView::preferredSizeChanged, window, [this, window] { refit(window); });
    return window;
}

// Linux has no per-app notification page; the desktop app's settings hold the
// receiver's notification row.
void ReceiverAppDelegate::requestNotificationBanner()
{
    notifications_->requestNotificationBanner([this] { model_->openReceiverSettings(); });
}

void ReceiverAppDelegate::presentTrayDetail()
{
    const auto& text = model_->trayDetail();
    if (!text || text->empty()) return;
    if (popup_ != nullptr) popup_->hide();
    // Over the panel's window when the press came from there, so that the desktop places it with it.
    QMessageBox alert(previewWindow_ != nullptr && previewWindow_->isVisible() ? previewWindow_ : nullptr);
    const QString title = QString::fromUtf8(KitTextMeasure::detailTitle.data(),
                                            static_cast<qsizetype>(KitTextMeasure::detailTitle.size()));
    alert.setWindowTitle(title);
    alert.setText(title);
    alert.setInformativeText(QString::fromStdString(*text));
    QPushButton* copy = alert.addButton("복사", QMessageBox::ActionRole);
    alert.addButton("닫기", QMessageBox::RejectRole);
    alert.exec();
    if (alert.clickedButton() == copy) model_->copyTrayDetail();
}

bool ReceiverAppDelegate::eventFilter(QObject* watched, QEvent* event)
{
    const auto type = event->type();
    if (watched == popup_ && popup_ != nullptr) {
        if (type == QEvent::WindowDeactivate) {
            popup_->hide();
            popupHiddenAt_.start();
        } else if (type == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
            popup_->hide();
            return true;
        }
    }
    // The panel's window closes on Escape as its popup does.
    if (watched == previewWindow_ && previewWindow_ != nullptr && type == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        previewWindow_->hide();
        return true;
    }
    if ((watched == popup_ || watched == previewWindow_) && type == QEvent::Show) {
        notifications_->trayOpened();
    } else if (type == QEvent::Close && watched == wizardWindow_) {
        model_->wizardWindowClosed();
    }
    return QObject::eventFilter(watched, event);
}
