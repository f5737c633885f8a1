#pragma once

// The desktop app object: owns the configuration and the root web-app
// window, runs the start-up in its fixed order, builds the window's menu,
// routes URLs of the app's own scheme, handles reopening, and watches the
// reload key. The other desktop parts plug in through `Hooks`; every hook may
// stay empty, and the app then skips that step.

#include "desktop/shell/ShellConfiguration.h"
#include "desktop/shell/ShellLaunch.h"
#include "platform/PropertyList.h"
#include "platform/XdgApplications.h"
#include "receiver/core/ReceiverProductVersions.h"

#include <QObject>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QWebEngineProfile;
class ReceiverVersionInfoWindow;
class Shell;

class DesktopApp final : public QObject {
    Q_OBJECT

public:
    struct Hooks {
        // Shows an alert; the default is a modal message box.
        std::function<void(const QString& message, const QString& detail)> alert;
        // Login item (start-up step 3 and 4): configured with the login-launch
        // flag; asked whether a background login launch may go on.
        std::function<void(bool atLogin)> configureLoginItem;
        std::function<bool()> loginItemShouldStart;
        // Receiver and everything that exists only with it (step 7 and 8): the
        // coordinator, consent bridge, onboarding and settings window wire
        // themselves to the shell here (its callbacks, `installConnectionHelp`,
        // the 60-second account check). Present only when the embedded receiver is enabled.
        std::function<void(DesktopApp&)> startReceiver;
        std::optional<std::string> callbackScheme; // the receiver coordinator's scheme
        std::function<void(bool show, bool userInitiated)> openReceiver;
        std::function<void()> resumeOnboarding;
        std::function<void()> showSettings;
        std::function<void()> showConnectionStart;
        // Shows the version window; the default is the app's own, whose lines
        // come from `readVersions` (default: the bundle pair on disk).
        std::function<void()> showVersionInfo;
        std::function<ReceiverProductVersions()> readVersions;
        // Updater (step 10, 13 to 15, 17): adds its menu items, starts its checks.
        std::function<void(DesktopApp&, QMenu& appMenu)> addUpdateMenu;
        std::function<void(DesktopApp&)> startUpdater;
        std::function<void()> startUserUpdate;
        // Quit through the app's termination gate (the quit flow); default: quit the loop.
        std::function<void()> quit;
        // The web profile; absent: the persistent one.
        QWebEngineProfile* profile = nullptr;
    };

    enum class Start : std::uint8_t { running, quit };

    DesktopApp(PropertyList::Dictionary information, ShellLaunch launch, Hooks hooks);
    ~DesktopApp() override;

    Start start();
    Shell* shell() const { return shell_.get(); }
    const std::optional<ShellConfiguration>& configuration() const { return configuration_; }
    bool background() const { return background_; }
    QMenu* menu() const { return menu_.get(); }
    // Absent until the version window is first shown.
    ReceiverVersionInfoWindow* versionInfo() const { return versionInfo_.get(); }
    const Hooks& hooks() const { return hooks_; }

    // Runs `work` once the home page has been asked for (the root window's
    // first load started), or before a route or a reopen that comes first:
    // start-up work whose effect the page does not need waits behind it.
    void afterHomeRequested(std::function<void()> work);

    void enablePresentation();
    void openUrls(const std::vector<std::string>& urls);
    void reopen();
    void reload();
    void back();
    void home();
    void microphoneSettings();

    // The desktop entry and the default handler of the app's scheme, written
    // off the main thread at start-up; absent until that work has ended (or
    // when the bundle names no identifier).
    const std::optional<XdgApplications::Outcome>& applicationRegistration() const { return registration_; }

signals:
    void applicationRegistered();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void makeMenu();
    void registerApplication();
    void homeRequested();

    PropertyList::Dictionary information_;
    ShellLaunch launch_;
    Hooks hooks_;
    bool background_ = false;
    std::optional<ShellConfiguration> configuration_;
    std::unique_ptr<Shell> shell_;
    std::unique_ptr<QMenu> menu_;
    std::unique_ptr<ReceiverVersionInfoWindow> versionInfo_;
    std::optional<XdgApplications::Outcome> registration_;
    bool homeRequested_ = false;
    std::vector<std::function<void()>> afterHome_;
};
