#pragma once

// The settings window "모브라 설정": the connection check, the account
// connection with its buttons, the inbox-check row, the start-at-login
// section, the receiver's notification setting and the entries that open the
// connected-chat lists and the version window. It also hosts the
// connection-start window "모브라 연결 시작" with the wizard's Mac step.
// The app's delegate creates it when the embedded receiver is enabled and
// wires its callbacks; it talks to the onboarding directly. Main thread only.

#include "desktop/shell/views/LoginItemController.h"
#include "desktop/shell/ReceiverNotificationRow.h"
#include "desktop/shell/ReceiverSettingsDiagnosis.h"
#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/supervision/ReceiverConsentStore.h"
#include "handshakes/ReceiverWebAuthentication.h"
#include "receiver/vocabulary/ReceiverConnectionWizard.h"
#include "receiver/wizard/ReceiverConnectionWizardNavigation.h"
#include "receiver/wizard/ReceiverConnectionWizardPanel.h"

#include <QObject>
#include <QPointer>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;
class ReceiverInboxCheckSetting;
class ReceiverWizardPanel;
class KitCardWindow;
class QScrollArea;

class ReceiverAccountSettings final : public QObject {
public:
    // What the window reads from and asks of the account onboarding.
    class Onboarding {
    public:
        virtual ~Onboarding() = default;
        virtual std::string state() const = 0; // "prepared", "signedOut", "needsSetup", "needsRepair", ...
        virtual bool identityPending() const = 0;
        virtual bool hasExistingConnection() const = 0;
        virtual bool canRepair() const = 0;
        virtual bool canCancelPreparation() const = 0;
        virtual std::string connectionExplanation() const = 0;
        virtual std::optional<std::string> lastError() const = 0;
        virtual std::string connectionActionTitle() const = 0;
        virtual bool showsConnectionProgress() const = 0;
        // The progress text of the recorded diagnostic stage, if any.
        virtual std::optional<std::string> progress() const = 0;
        virtual void retry() = 0;
        virtual void cancelPreparation() = 0;
        virtual void showLogin() = 0;
    };

    using Clock = std::function<std::int64_t()>; // milliseconds since 1970
    using Host = ReceiverConnectionWizard::Host;

    static constexpr int width = 460;
    // A web-login result stands until the next regular account check is due
    // and has had its time to answer; the receiver's report holds it as long.
    static constexpr std::int64_t webLoginStandsForMs =
        std::chrono::milliseconds(ReceiverAccountContinuity::checkInterval).count()
        + ReceiverWebAuthentication::answersWithinMs;

    ReceiverAccountSettings(Onboarding& onboarding, LoginItemController& loginItem, ReceiverConsentStore store,
                            Clock clock, QObject* parent = nullptr);
    ~ReceiverAccountSettings() override;

    // Wired by the app.
    std::function<std::optional<std::string>()> readNotificationState;
    std::function<void()> requestNotificationBanner;
    std::function<void()> openNotificationSettings;
    // Runs one check and calls back with its result (ReceiverSettingsDiagnosis::observe).
    std::function<void(std::function<void(ReceiverSettingsDiagnosis)>)> checkConnection;
    std::function<bool(Host)> openChatList;
    std::function<void()> continueConnectionWizard;
    std::function<void()> refreshAuthentication;
    std::function<void()> openVersionInfo;
    // The app's main window, which the connection-start window stays with.
    std::function<QWidget*()> mainWindow;

    void show();
    void showConnectionStart();
    bool isVisible() const;

    // From the onboarding and the web window.
    void invalidate();
    void preparationChanged();
    void observedAuthentication(const ReceiverWebAuthentication& authentication);
    // The page changed: its last web-login result no longer stands.
    void voidedAuthentication();
    // The receiver app started, was taken over or ended: the rows may no longer say what runs.
    void receiverChanged();
    void preparedConnection();
    // The consent window, a sheet of the main window, has gone. The main
    // window came forward with it; the connection-start window that led to
    // it comes back in front once the sheet's close has been handled.
    void consentEnded();

    // Window delegate.
    void windowDidBecomeKey(QWidget* window);
    void windowWillClose(QWidget* window);

    // Control actions.
    void repairConnection();
    void cancelPreparation();
    void openWebAccount();
    void checkNow() { startCheck(); }
    void notificationActionPressed();
    void showCodex() { showChatList(Host::codex); }
    void showClaude() { showChatList(Host::claude); }
    void showVersionInfo();
    // The one-second tick while the window is open.
    void tick();

    QWidget* window() const { return window_; }
    KitCardWindow* wizardWindow() const { return wizardWindow_; }
    const ReceiverSettingsDiagnosis& diagnosis() const { return diagnosis_; }
    bool checkRunning() const { return checkRunning_; }
    bool authenticationTimerRunning() const { return authenticationTimer_.isActive(); }
    const ReceiverConnectionWizard::MacHandoff& handoff() const { return wizardHandoff_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void build();
    void fit();
    void updateCheckLabel();
    void startCheck();
    void cancelCheck();
    void showAuthentication();
    void checkAutomatically(bool due = false);
    void refreshNotifications();
    void showChatList(Host host);
    void finishConnectionStart();
    void closeConnectionStart();
    ReceiverConnectionWizard::Panel makeWizardPanel() const;
    void wizardAction(const ReceiverConnectionWizard::Action& action);

    Onboarding& onboarding_;
    LoginItemController& loginItem_;
    Clock clock_;
    ReceiverInboxCheckSetting* inboxCheck_ = nullptr;
    ReceiverSettingsDiagnosis diagnosis_;
    bool checkRunning_ = false;
    std::uint64_t checkID_ = 0;
    std::optional<ReceiverNotificationRow::Action> notificationAction_;
    ReceiverWebAuthentication authentication_;
    ReceiverWebAuthenticationReport webLogin_{webLoginStandsForMs};
    QTimer authenticationTimer_;
    ReceiverConnectionWizard::MacHandoff wizardHandoff_;

    QWidget* window_ = nullptr; // ours; closing only hides it
    QWidget* stash_ = nullptr;  // the controls' parent until the window is built
    QScrollArea* scroller_ = nullptr;
    QWidget* content_ = nullptr;
    QVBoxLayout* contentStack_ = nullptr;
    QLabel* listNotice_ = nullptr;
    QLabel* notificationState_ = nullptr;
    QPushButton* notificationButton_ = nullptr;
    QLabel* checkResult_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QLabel* authenticationNote_ = nullptr;
    QLabel* heading_ = nullptr;
    QLabel* connectionNote_ = nullptr;
    QPushButton* repair_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* webAccount_ = nullptr;
    KitCardWindow* wizardWindow_ = nullptr;
    ReceiverWizardPanel* wizardHosting_ = nullptr;
};
