#pragma once

// The receiver app's notification permission with its status file, owned by
// the application delegate beside the receiver model (main thread).
//
// Entry points for the app delegate:
//   ReceiverNotifications notifications(context, ReceiverDesktopNotificationCenter::create(...),
//                                       [&model](auto host) { model.openConnectionList(host); });
//   notifications.prepareNotifications();       once at launch
//   notifications.refreshNotifications();       the desktop app became active
//   notifications.trayOpened();                 the tray panel is shown
//   notifications.requestNotificationBanner(openSettings);   the "notifications" URL page
//
// Linux has no sign that the desktop app became active, so a status file that
// could not be written because "integrated-auth" did not exist yet would wait
// for a report that never comes. The permission is therefore reported again
// when that folder appears in the state root (inotify) and whenever the tray opens.

#include "common/UniqueFd.h"
#include "receiver/tray/ReceiverAttentionAlerts.h"
#include "receiver/tray/ReceiverHostPresentation.h"
#include "receiver/tray/ReceiverNotificationStatusFile.h"

#include <QObject>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSocketNotifier;

class ReceiverNotifications final : public QObject {
    Q_OBJECT

public:
    struct Context {
        bool integrated = false; // ReceiverModel::integrated()
        bool preview = false;    // ReceiverModel::isPreview()
        bool review = false;     // ReceiverModel::isReview()
        ReceiverHostPresentation::Environment environment = ReceiverHostPresentation::Environment::unknown;
        std::string home;        // the user's home directory
        std::function<std::int64_t()> nowMs; // absent: the system clock
    };

    // `center` may be null (no notification system): nothing is asked or reported.
    ReceiverNotifications(Context context, std::shared_ptr<ReceiverNotificationCenter> center,
                          ReceiverAttentionAlerts::Open open, QObject* parent = nullptr);
    ~ReceiverNotifications() override;

    void prepareNotifications();
    void refreshNotifications();
    void requestNotificationBanner(std::function<void()> openSettings);
    // The tray panel was shown: the permission is reported again.
    void trayOpened() { refreshNotifications(); }
    // Writes the status file for a reported state (when embedded and the environment is known).
    void recordNotificationState(ReceiverNotificationState state);

    // The state root the file lives under, when this receiver writes one.
    std::optional<std::string> statusRoot() const;
    // Whether the state root is watched for "integrated-auth" to appear.
    bool watchingForFolder() const { return watch_ >= 0; }
    const std::shared_ptr<ReceiverAttentionAlerts>& alerts() const { return alerts_; }

signals:
    // A status file was written (for tests and logs).
    void statusWritten(ReceiverNotificationState state);

private:
    bool enabled() const;
    std::int64_t now() const;
    void watchForFolder(const std::string& root);
    void stopWatching();
    void folderEvents();

    Context context_;
    std::shared_ptr<ReceiverAttentionAlerts> alerts_;
    UniqueFd inotify_;
    int watch_ = -1;
    QSocketNotifier* notifier_ = nullptr;
};
