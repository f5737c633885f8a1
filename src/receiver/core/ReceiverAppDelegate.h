#pragma once

// The receiver app around its model: the tray icon and the panel it opens,
// the wizard, connected-chats, standalone and version windows, the URLs of the
// receiver's scheme, the second launch's requests, the update-stop poll and
// the one termination gate every quit passes. Main thread only.

#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverOpenChannel.h"
#include "receiver/core/ReceiverPersonality.h"
#include "receiver/core/ReceiverTerminationGate.h"

#include <QColor>
#include <QElapsedTimer>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QSocketNotifier;
class QSystemTrayIcon;
class QTimer;
class QWidget;
class ReceiverConnectionListWindows;
class ReceiverDesktopUpdate;
class ReceiverNotifications;
class ReceiverVersionInfoWindow;

class ReceiverAppDelegate final : public QObject {
    Q_OBJECT
public:
    struct Options {
        ReceiverPersonality::Arguments arguments;
        std::optional<std::string> lockedRoot;
        // SIGTERM, SIGINT and SIGHUP, read from a signalfd; -1 without one.
        int quitSignals = -1;
    };

    ReceiverAppDelegate(Options options, ReceiverModel::System system);
    ~ReceiverAppDelegate() override;

    // The launch, in its order; the app's exit status is exitStatus() once the loop ends.
    void launch();
    int exitStatus() const { return exitStatus_; }

    // The tray icon's click; shows or hides the panel.
    void toggle();
    void show();
    void showConnectionWindow();
    void showWizardWindow();
    void closeWizardWindow();
    void showConnectionListWindow(const QString& key);
    void showVersionWindow();
    void openURLs(const std::vector<std::string>& urls);

    ReceiverModel& model() { return *model_; }
    ReceiverTerminationGate& gate() { return *gate_; }

private:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool renderPreview();
    void createTrayIcon();
    void listen();
    void serveChannel();
    void placePopup(QWidget& popup);
    // Sizes a panel window to its view and keeps it on the screen (the popup at its icon).
    void refit(QWidget* window);
    // Draws the tray symbol in the colour that reads on the panel behind it.
    void recolourTrayIcon();
    // Looks at the panel again after `waitMs`, then `looks - 1` more times, each wait doubled.
    void lookAtTrayPanel(int waitMs, int looks);
    QWidget* panelWindow(Qt::WindowFlags flags);
    // The panel's popup and its window, made once and kept.
    void makePopup();
    void makeConnectionWindow();
    // Makes the panel the next click opens.
    void preparePanel();
    void presentTrayDetail();
    void requestNotificationBanner();
    bool popupPlaceable() const;
    void openLaunchURLs();

    Options options_;
    std::string resources_;
    std::unique_ptr<ReceiverModel> model_;
    std::unique_ptr<ReceiverTerminationGate> gate_;
    int exitStatus_ = 0;

    // The windows are made on first use, kept, and deleted with the delegate.
    QSystemTrayIcon* item_ = nullptr;
    QWidget* popup_ = nullptr;
    QElapsedTimer popupHiddenAt_;
    QColor trayColour_;
    bool trayHostRecolours_ = false; // asked once, when the icon is made
    // Known at launch; a click on the icon proves a tray later. A click never asks the bus.
    bool trayAvailable_ = false;
    // An update of the tray menu's quit item waits in the event queue.
    bool quitUpdateQueued_ = false;
    bool waylandSession_ = false;
    static constexpr int trayEmbedWait = 1000; // ms, doubled for each later look
    static constexpr int trayEmbedLooks = 4;
    static constexpr qint64 deactivationGrace = 250; // ms
    QWidget* previewWindow_ = nullptr;
    QWidget* wizardWindow_ = nullptr;
    std::unique_ptr<ReceiverConnectionListWindows> connectionLists_;
    ReceiverVersionInfoWindow* versionWindow_ = nullptr;
    std::optional<std::string> bundleIdentifier_;
    std::unique_ptr<ReceiverNotifications> notifications_;
    std::unique_ptr<ReceiverDesktopUpdate> desktopUpdate_;

    // The first launch's URLs, held until the first status snapshot.
    static constexpr std::chrono::milliseconds launchURLWait{5000};
    std::vector<std::string> launchURLs_;

    std::optional<ReceiverOpenChannel> channel_;
    std::unique_ptr<QSocketNotifier> channelNotifier_;
    QTimer* channelDeadline_ = nullptr;
    std::unique_ptr<QSocketNotifier> signalNotifier_;
};
