#pragma once

// The desktop app's account side, as its delegate wires it at start-up: the
// start-at-login item (always), and with the embedded receiver the login-item
// channel listener, the consent bridge, the account onboarding and the
// settings window, connected to the web-app window and the receiver
// coordinator through their callbacks, with the 60-second account check.
// `install` puts it into `DesktopApp::Hooks`; everything runs on the main thread.

#include "desktop/onboarding/ReceiverOnboardingPorts.h"
#include "desktop/shell/DesktopApp.h"
#include "handshakes/ReceiverWebAuthentication.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class Bundle;
class DesktopUpdates;
class LoginItemController;
class ReceiverAccountOnboarding;
class ReceiverAccountSettings;
class ReceiverConsentBridge;
class ReceiverConsentWatch;
class ReceiverCoordinator;
class Shell;
class QThread;
struct ReceiverSettingsDiagnosis;
namespace ReceiverLoginItem {
class Listener;
}

class DesktopAccountWiring final : public QObject {
public:
    // `bundle` absent: no login item. `coordinator` absent or disabled: no receiver objects.
    DesktopAccountWiring(const Bundle* bundle, ReceiverCoordinator* coordinator);
    ~DesktopAccountWiring() override;
    DesktopAccountWiring(const DesktopAccountWiring&) = delete;
    DesktopAccountWiring& operator=(const DesktopAccountWiring&) = delete;

    // Sets the login-item hooks and, with an enabled coordinator, wraps
    // `startReceiver` so that the receiver objects are wired before it runs.
    void install(DesktopApp::Hooks& hooks);
    // Gives the quit flow the account hand-over and the objects that stop at
    // quit. The objects may come later (at `startReceiver`); each closure
    // looks at what exists when the quit asks.
    void installHandOver(DesktopUpdates& updates);

    LoginItemController* loginItem() const { return loginItem_.get(); }
    ReceiverConsentBridge* bridge() const { return bridge_.get(); }
    ReceiverAccountOnboarding* onboarding() const { return onboarding_.get(); }
    ReceiverAccountSettings* settings() const { return settings_.get(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class SettingsOnboarding;

    void configureLoginItem(bool atLogin);
    bool loginItemShouldStart() const;
    void wireReceiver(DesktopApp& app);
    ReceiverOnboardingLoop onboardingLoop();
    ReceiverCoordinatorPorts coordinatorPorts() const;
    void makeBridge(const DesktopApp& app, Shell& shell, const ReceiverOnboardingLoop& loop);
    void makeOnboarding(Shell& shell, const ReceiverOnboardingLoop& loop);
    void makeSettings(Shell& shell);
    void checkConnection(const QPointer<Shell>& page, std::function<void(ReceiverSettingsDiagnosis)> done);
    void connectOnboarding();
    void watchRequests();
    void startListener(DesktopApp& app);
    void wireShell(DesktopApp& app, Shell& shell);
    void present(DesktopApp& app);
    void showSettings();
    void showConnectionStart();
    void resume();
    void stop();

    // Where workers post: this object while it lives, nothing once it is gone.
    struct Posts {
        std::mutex mutex;
        DesktopAccountWiring* target = nullptr;
        QThread* thread = nullptr;
    };

    struct Identity;
    std::unique_ptr<Identity> identity_;
    std::shared_ptr<Posts> posts_;
    ReceiverCoordinator* coordinator_ = nullptr;
    QPointer<DesktopApp> app_;
    std::unique_ptr<LoginItemController> loginItem_;
    std::unique_ptr<ReceiverLoginItem::Listener> listener_;
    std::unique_ptr<ReceiverConsentBridge> bridge_;
    std::unique_ptr<ReceiverConsentWatch> requestWatch_;
    std::unique_ptr<ReceiverAccountOnboarding> onboarding_;
    std::unique_ptr<SettingsOnboarding> settingsOnboarding_;
    std::unique_ptr<ReceiverAccountSettings> settings_;
    QPointer<Shell> consent_;
    QTimer identityTimer_;
    // Moves with every account change, as the onboarding's own epoch does: a
    // connection check that saw another value is void.
    std::uint64_t accountEpoch_ = 1;
    // What the login-item replies carry of the web window's web login.
    ReceiverWebAuthenticationReport webLoginReport_;
    bool stopped_ = false;
};
