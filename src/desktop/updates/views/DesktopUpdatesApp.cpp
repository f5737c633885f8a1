/*
 * Binds the self-update logic to Qt: timers, a worker thread, message boxes, menu items and the
 * ways the system can end the app. `wire` builds the object and fills the app's hooks before an
 * app exists; `attach` later supplies the app and connects the signal, session and focus events,
 * and until then the window callbacks answer false. Feed and archive work goes to the worker and
 * its answer returns through the main loop, guarded by a weak pointer to this object. Quit
 * requests from the hook, signals and session events meet in one `quit` call, differing only in
 * their origin.
 */
#include "desktop/updates/views/DesktopUpdatesApp.h"

#include "desktop/updates/views/DesktopNotice.h"

#include "desktop/shell/views/Shell.h"
#include "desktop/supervision/DesktopServices.h"
#include "desktop/supervision/ReceiverCoordinator.h"
#include "platform/UpdateLocation.h"

#include <QAction>
#include <QApplication>
#include <QDBusConnection>
#include <QDateTime>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>
#include <QWindow>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace {

// The quit signals reach the loop through a pipe: their handler only writes a byte.
int signalPipe[2] = {-1, -1};

void quitSignal(int)
{
    // A signal may interrupt any code, even an allocation or a held lock, so nothing here may log,
    // allocate or call Qt; `write` is among the few calls allowed. The result is dropped because a
    // full pipe already holds bytes that will wake the loop.
    const char byte = 1;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

void logLine(std::string_view text)
{
    // The precision bounds the print to the view's length, since a `string_view` need not end in a
    // null byte.
    std::fprintf(stderr, "MovraDesktop: %.*s\n", int(text.size()), text.data());
}

// The app's user defaults live under the configuration folder, named by its identifier.
std::string defaultsFolder(const Bundle& bundle)
{
    // The generic location carries no application name, so the identifier added below is the only
    // app-specific part: "/home/u/.config" becomes "/home/u/.config/<identifier>". Without a
    // location or an identifier the result is empty rather than a half-built path.
    const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (config.isEmpty() || !bundle.identifier()) return {};
    return config.toStdString() + "/" + *bundle.identifier();
}

} // namespace

std::unique_ptr<DesktopUpdatesApp> DesktopUpdatesApp::wire(DesktopApp::Hooks& hooks, const Bundle* bundle,
                                                           ReceiverCoordinator* coordinator, const ShellLaunch& launch)
{
    // The hooks and callbacks capture the raw pointer. Moving the `unique_ptr` out to the caller
    // leaves the object's address unchanged, but the hooks must not be called once the returned
    // object is destroyed.
    std::unique_ptr<DesktopUpdatesApp> self(new DesktopUpdatesApp());
    DesktopUpdatesApp* app = self.get();
    app->coordinator_ = coordinator;
    // Set before `makeUpdater`, which hands the raw pointer of this transport to the updater.
    app->client_ = DesktopServices::transport();
    std::vector<std::string> arguments;
    if (launch.updateRelaunch) arguments.emplace_back(DesktopUpdateRelaunch::argument);
    app->relaunchNotice_.launched(arguments);

    auto updater = bundle ? app->makeUpdater(*bundle) : nullptr;
    // No release key, or any other key not exactly right: no updates, said once.
    if (!updater) logLine("updates are off: the bundle's update configuration is missing or invalid");
    auto system = app->system(bundle ? defaultsFolder(*bundle) : std::string());
    auto ui = app->ui();
    app->updates_ = std::make_unique<DesktopUpdates>(std::move(system), std::move(ui), std::move(updater), coordinator);

    // Without an updater the menu gets no update items and the install hook stays unset. The start
    // and quit hooks are set regardless, because every quit goes through `updates_` and a relaunch
    // notice may still be due.
    if (app->updates_->hasUpdater()) {
        hooks.addUpdateMenu = [app](DesktopApp&, QMenu& menu) { app->addMenu(menu); };
        hooks.startUserUpdate = [app] { app->startUserUpdate(); };
    }
    hooks.startUpdater = [app](DesktopApp&) { app->startUpdater(); };
    hooks.quit = [app] { app->updates_->quit(DesktopUpdates::Origin::person); };
    return self;
}

std::unique_ptr<DesktopUpdaterController> DesktopUpdatesApp::makeUpdater(const Bundle& bundle)
{
    DesktopUpdaterController::Setup setup;
    setup.bundlePath = bundle.path();
    setup.helperPath = bundle.path() + "/Contents/MacOS/movra-update-helper";
    setup.executableName = bundle.executableName().value_or("MovraDesktop");
    // A plain pointer, so the updater does not keep the transport alive; `client_` and the copy
    // held by each background read do that.
    setup.transport = client_.get();
    setup.extract = &DesktopServices::extract;
    setup.cachesFolder = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation).toStdString();
    bundlePath_ = bundle.path();
    // Offers go where the receiver reads them: its state root.
    if (coordinator_) offerFolder_ = coordinator_->stateRoot();
    auto made = DesktopUpdaterController::create(bundle.information(), std::move(setup));
    if (!made) return nullptr;
    return std::move(*made);
}

DesktopUpdates::System DesktopUpdatesApp::system(std::string defaultsFolder)
{
    DesktopUpdates::System system;
    system.nowMs = [] { return QDateTime::currentMSecsSinceEpoch(); };
    system.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) -> DesktopUpdates::Cancel {
        // Owned by this object, so a timer still pending when it is destroyed never fires. It also
        // runs in the nested loop of a modal dialog, as `System::schedule` requires.
        auto* timer = new QTimer(this);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        QObject::connect(timer, &QTimer::timeout, this, [timer, fire = std::move(fire)] {
            // Deletion is deferred to the event loop, so the timer and the callback stored in its
            // connection stay valid while `fire` runs.
            timer->deleteLater();
            fire();
        });
        // `QTimer` takes an int of milliseconds. One hour, 3600000, passes unchanged; a delay
        // above 2147483647, about 24.8 days, is cut to that instead of wrapping to a negative
        // number.
        timer->start(int(std::min<std::int64_t>(delay.count(), std::numeric_limits<int>::max())));
        // The cancel function may outlive the timer. After the timer has fired and been deleted
        // the weak pointer is null, and cancelling does nothing.
        QPointer<QTimer> guard(timer);
        return [guard] {
            if (guard) {
                guard->stop();
                guard->deleteLater();
            }
        };
    };
    // One read at a time (the updates object sees to it). The read holds the
    // updater and its transport shared, so it outlives neither; its answer
    // reaches the app only while the app lives.
    system.background = [this](std::function<void()> work, std::function<void()> done) {
        QPointer<DesktopUpdatesApp> guard(this);
        // `client` is captured but not used in the body: it keeps the transport alive for a read
        // that goes on after this object is gone, as the workers detach a busy thread.
        workers_.run([work = std::move(work), client = client_] { work(); },
                     [done = std::move(done), guard]() mutable {
                         // This part still runs on the worker thread, so `done` is only moved into
                         // a queued call on the main thread.
                         QMetaObject::invokeMethod(
                             qApp, [done = std::move(done), guard] {
                                 // Tested on the main thread, where this object is destroyed, so
                                 // it cannot disappear between the test and the call.
                                 if (guard) done();
                             },
                             Qt::QueuedConnection);
                     });
    };
    // `environment` stays unset, which selects the default of `System`: this process's own
    // environment.
    system.pid = ::getpid();
    system.defaultsFolder = std::move(defaultsFolder);
    return system;
}

// The app's side of the updates: its window, its sheets and questions.
DesktopUpdates::Ui DesktopUpdatesApp::ui()
{
    DesktopUpdates::Ui ui;
    // Not the exact opposite of `regularActivation`: before `attach` both are false.
    ui.background = [this] { return desktop_ && desktop_->background(); };
    ui.regularActivation = [this] { return desktop_ && !desktop_->background(); };
    ui.showWindow = [this] {
        if (!desktop_ || !desktop_->shell()) return;
        desktop_->enablePresentation();
        desktop_->shell()->show(false);
    };
    ui.windowVisible = [this] {
        return desktop_ && desktop_->shell() && desktop_->shell()->window()->isVisible();
    };
    // `sheet_` clears itself when the announcement box is deleted on close. The second test counts
    // other modal dialogs too, such as the recording question or a notice.
    ui.sheetAttached = [this] { return !sheet_.isNull() || QApplication::activeModalWidget() != nullptr; };
    ui.recording = [this] {
        return desktop_ && desktop_->shell() && desktop_->shell()->microphoneCaptureActive();
    };
    ui.mayShowInterface = [this] {
        return desktop_ && desktop_->shell() && desktop_->shell()->allowsUserInterface;
    };
    ui.confirm = [this](std::string_view message, std::string_view detail) {
        QMessageBox box(desktop_ && desktop_->shell() ? desktop_->shell()->window() : nullptr);
        box.setText(QString::fromUtf8(message));
        box.setInformativeText(QString::fromUtf8(detail));
        QPushButton* go = box.addButton(QStringLiteral("계속"), QMessageBox::AcceptRole);
        box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
        // Runs a nested event loop, so timers, worker answers and quit signals can still arrive
        // before this returns.
        box.exec();
        return box.clickedButton() == go;
    };
    ui.announce = [this](const DesktopUpdateOffer::Announcement& announcement, bool required,
                         std::function<void(bool)> done) {
        QWidget* window = desktop_ && desktop_->shell() ? desktop_->shell()->window() : nullptr;
        auto* box = new QMessageBox(window);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::WindowModal);
        box->setIcon(required ? QMessageBox::Critical : QMessageBox::Information);
        box->setText(QString::fromUtf8(announcement.title));
        box->setInformativeText(QString::fromUtf8(announcement.detail));
        QPushButton* install = box->addButton(QString::fromUtf8(announcement.install), QMessageBox::AcceptRole);
        // An empty `later` text leaves the install button as the only one.
        if (!announcement.later.empty()) box->addButton(QString::fromUtf8(announcement.later), QMessageBox::RejectRole);
        QObject::connect(box, &QMessageBox::finished, this, [box, install, done = std::move(done)](int) {
            // The box closes by deleting itself later, so `install` is still valid for the
            // comparison. A close made from code, as in `startUserUpdate`, clicks no button and so
            // reports false.
            done(box->clickedButton() == install);
        });
        sheet_ = box;
        box->open();
    };
    ui.askQuitAnyway = [this](const std::string& title, const std::string& detail) {
        if (desktop_) desktop_->enablePresentation();
        QMessageBox box(desktop_ && desktop_->shell() ? desktop_->shell()->window() : nullptr);
        box.setText(QString::fromUtf8(title));
        box.setInformativeText(QString::fromUtf8(detail));
        QPushButton* now = box.addButton(QString::fromUtf8(DesktopUpdateQuitNotice::quitNow), QMessageBox::AcceptRole);
        box.addButton(QString::fromUtf8(DesktopUpdateQuitNotice::keepUsing), QMessageBox::RejectRole);
        box.exec();
        return box.clickedButton() == now;
    };
    ui.notice = [this](const std::string& title, const std::string& detail) {
        if (desktop_) desktop_->enablePresentation();
        if (desktop_ && desktop_->hooks().alert) desktop_->hooks().alert(QString::fromUtf8(title), QString::fromUtf8(detail));
    };
    ui.exit = [] { QCoreApplication::exit(0); };
    ui.log = logLine;
    return ui;
}

DesktopUpdatesApp::~DesktopUpdatesApp() = default;

void DesktopUpdatesApp::attach(DesktopApp& desktop)
{
    desktop_ = &desktop;
    watchSignals();
    // Whatever ends the loop, a prepared update still installs.
    connect(qApp, &QCoreApplication::aboutToQuit, this, [this] { updates_->ended(); });
    // The signal also comes with null when the focus leaves the app, and for dialogs; only the
    // main window's own handle counts. The relaunch notice goes first, so when it opens,
    // `sheetAttached` already reports it as `updates_` hears of the focus.
    connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
        if (!window || !desktop_ || !desktop_->shell() || window != desktop_->shell()->window()->windowHandle()) return;
        presentRelaunchNotice();
        updates_->windowBecameKey();
    });
}

void DesktopUpdatesApp::watchSignals()
{
    // Non-blocking at both ends: the handler can't hang on a full pipe, and the draining loop
    // below ends when the pipe is empty. Close-on-exec keeps the pipe out of programs this process
    // starts. It must exist before the handlers are installed, since they write to it.
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = quitSignal;
    ::sigemptyset(&action.sa_mask);
    // System calls interrupted by one of these signals resume where they can, instead of failing
    // with `EINTR` in code that does not expect it.
    action.sa_flags = SA_RESTART;
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
    signals_ = std::make_unique<QSocketNotifier>(signalPipe[0], QSocketNotifier::Read);
    connect(signals_.get(), &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        // The pipe must be emptied, or the notifier fires again at once. Three signals that arrive
        // before the loop gets here leave three bytes, read together, and ask for one quit.
        while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        updates_->quit(DesktopUpdates::Origin::system);
    });
    // Session end, and logind's shutdown announcement with its delay lock.
    connect(qApp, &QGuiApplication::commitDataRequest, this,
            [this](QSessionManager&) { updates_->quit(DesktopUpdates::Origin::system); }, Qt::DirectConnection);
    updates_->handOver.handedOver = [this] {
        // Null until the bus worker below has reported back, so a quit soon after the start may
        // have no lock to release.
        if (logind_) logind_->release();
    };
    // Reaching the system bus blocks until the bus answers; the lock only
    // matters at a shutdown, so the start (and the home page) does not wait for it.
    QPointer<DesktopUpdatesApp> self(this);
    // Only the connection is made on the pool thread. The weak pointer is read back on the main
    // thread, where the lock object is created and started.
    QThreadPool::globalInstance()->start([self] {
        QDBusConnection bus = QDBusConnection::systemBus();
        QMetaObject::invokeMethod(qApp, [self, bus = std::move(bus)] {
            DesktopUpdatesApp* const app = self.data();
            if (!app) return;
            app->logind_ = std::make_unique<LogindDelayLock>(bus, [app] { app->updates_->quit(DesktopUpdates::Origin::system); });
            app->logind_->start();
        });
    });
}

void DesktopUpdatesApp::exit(int status) const
{
    // The pool's workers (owner checks, the system bus, the desktop entry) use
    // Qt's and our static state as the reads do, and nothing on main's stack
    // is destroyed to wait for them.
    using Clock = DesktopUpdatesWorkers::Clock;
    // Pool and reads share one grace of 1000 ms. If the pool ends after 300 ms, the reads get the
    // remaining 700; if it uses up the whole grace, the rest is clamped to 0. A pool that has not
    // ended passes false, and the process then ends without waiting for reads or running the
    // static clean-up.
    const auto start = Clock::now();
    const bool poolEnded = QThreadPool::globalInstance()->waitForDone(int(DesktopUpdatesWorkers::endGrace.count()));
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    workers_.exitProcess(status, std::max(DesktopUpdatesWorkers::endGrace - spent, std::chrono::milliseconds(0)), poolEnded);
}

void DesktopUpdatesApp::addMenu(QMenu& menu)
{
    QAction* offer = menu.addAction(QString());
    offer->setVisible(false);
    connect(offer, &QAction::triggered, this, [this] { startUserUpdate(); });
    QAction* check = menu.addAction(QStringLiteral("업데이트 확인…"));
    connect(check, &QAction::triggered, this, [this] { updates_->personCheck(); });
    QMenu* settings = menu.addMenu(QStringLiteral("업데이트 설정"));
    QAction* automatic = settings->addAction(QStringLiteral("업데이트 자동 확인"));
    automatic->setCheckable(true);
    connect(automatic, &QAction::triggered, this, [this] { updates_->toggleChecks(); });
    // The items are refreshed each time the menu opens, so they need no updates when an offer or a
    // check changes state. `setChecked` emits `toggled`, not `triggered`, so showing the stored
    // setting does not flip it through `toggleChecks`.
    connect(&menu, &QMenu::aboutToShow, this, [this, offer, check, automatic] {
        const QString title = QString::fromUtf8(updates_->offerTitle());
        offer->setText(title);
        offer->setVisible(!title.isEmpty());
        offer->setEnabled(updates_->offerEnabled());
        check->setEnabled(updates_->canCheck());
        automatic->setChecked(updates_->automaticCheck());
    });
}

void DesktopUpdatesApp::startUserUpdate()
{
    // An announcement still up is closed as if "later" was chosen; the update starts now.
    if (QPointer<QMessageBox> sheet = sheet_; sheet) {
        // Cleared before the close, because `reject` reports the answer synchronously: the
        // announcement's callback gets false and finishes before the install starts below, and by
        // then `sheet_` no longer counts as an open sheet.
        sheet_ = nullptr;
        sheet->reject();
    }
    updates_->startUserUpdate();
}

void DesktopUpdatesApp::startUpdater()
{
    // A relaunch that shows its window (after the person's own install) says
    // why it came back once that window is up, whether or not the window
    // manager hands it the focus; a hidden one waits for its window.
    QTimer::singleShot(0, this, [this] { presentRelaunchNotice(); });
    if (!updates_->hasUpdater()) return;
    // Comes before `start`, whose first read may already find an offer to write there.
    if (!offerFolder_.empty()) updates_->setOfferFolder(offerFolder_);
    updates_->start();
    showLocationNotice();
}

void DesktopUpdatesApp::showLocationNotice()
{
    if (!desktop_ || !desktop_->shell() || bundlePath_.empty()) return;
    // The last argument tells whether the app runs with its window rather than in the background.
    // An empty result means there is nothing to say about this location.
    const auto notice = DesktopUpdateLocation::notice(DesktopUpdateLocation::readOnlyVolume(bundlePath_),
                                                      DesktopUpdateLocation::replaceable(bundlePath_),
                                                      !desktop_->background());
    if (!notice) return;
    DesktopNotice::open(desktop_->shell()->window(), notice->title, notice->detail, notice->button);
}

void DesktopUpdatesApp::presentRelaunchNotice()
{
    // Called both after the start and on each focus of the window. A hidden window returns before
    // `relaunchNotice_` is asked, so the notice is not used up unseen and a later focus can still
    // show it.
    if (!desktop_ || !desktop_->shell() || !desktop_->shell()->window()->isVisible()) return;
    const auto notice = relaunchNotice_.presented();
    if (!notice) return;
    DesktopNotice::open(desktop_->shell()->window(), notice->first, notice->second, DesktopUpdateRelaunchNotice::button);
}
