#pragma once

// Binds `DesktopUpdates` to the desktop app: Qt timers, a worker thread for
// the feed and archive reads, the app menu's update items, the announcement
// sheets and quit questions as message boxes, and the quit gate every path
// passes (the menu, SIGTERM/SIGINT/SIGHUP, session end, logind's
// PrepareForShutdown with the shutdown delay lock).
//
//   auto updates = DesktopUpdatesApp::wire(hooks, bundle, coordinator, launch);  // before DesktopApp
//   DesktopApp desktop(..., std::move(hooks));
//   updates->attach(desktop);
//   account.installHandOver(updates->updates());   // the onboarding side

#include "desktop/quit/LogindDelayLock.h"
#include "desktop/shell/DesktopApp.h"
#include "desktop/updates/DesktopUpdates.h"
#include "desktop/updates/DesktopUpdatesWorkers.h"
#include "platform/Bundle.h"
#include "platform/HttpsClient.h"
#include "platform/UpdateRelaunch.h"

#include <QObject>
#include <QPointer>

#include <memory>

class QMessageBox;
class QSocketNotifier;

class DesktopUpdatesApp final : public QObject {
    Q_OBJECT
public:
    static std::unique_ptr<DesktopUpdatesApp> wire(DesktopApp::Hooks& hooks, const Bundle* bundle,
                                                   ReceiverCoordinator* coordinator, const ShellLaunch& launch);
    ~DesktopUpdatesApp() override;

    void attach(DesktopApp& desktop);
    DesktopUpdates& updates() { return *updates_; }
    // The end of the process once the loop has ended: a read or a worker of
    // the thread pool still running gets a short while, then the process ends
    // without static clean-up.
    [[noreturn]] void exit(int status) const;

private:
    DesktopUpdatesApp() = default;
    std::unique_ptr<DesktopUpdaterController> makeUpdater(const Bundle& bundle);
    DesktopUpdates::System system(std::string defaultsFolder);
    DesktopUpdates::Ui ui();
    void addMenu(QMenu& menu);
    void startUpdater();
    void startUserUpdate();
    void showLocationNotice();
    void watchSignals();
    void presentRelaunchNotice();

    std::shared_ptr<Https::Transport> client_;
    DesktopUpdatesWorkers workers_;
    std::unique_ptr<DesktopUpdates> updates_;
    DesktopApp* desktop_ = nullptr;
    ReceiverCoordinator* coordinator_ = nullptr;
    std::string offerFolder_;
    std::string bundlePath_;
    QPointer<QMessageBox> sheet_;
    std::unique_ptr<LogindDelayLock> logind_;
    std::unique_ptr<QSocketNotifier> signals_;
    DesktopUpdateRelaunchNotice relaunchNotice_;
};
