#pragma once

// The notification center of the Linux desktop: the permission is the app's
// own record (ReceiverNotificationRecord) in its configuration folder, and
// notifications go to org.freedesktop.Notifications on the session bus. A
// click ("default" action) on a notification of a host reaches the attached
// alerts as a click with that host.
//
// Asking for quiet delivery records it at once; asking for banners is done
// only on the person's request (the desktop app's settings), so it records
// the banners as granted. A recorded denial is kept and never overridden here.
//
// The app delegate makes one with create(configFolder) and hands it to
// ReceiverNotifications; post() shows a notification when the permission allows.

#include "receiver/tray/ReceiverAttentionAlerts.h"

#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class ReceiverDesktopNotificationCenter final : public QObject, public ReceiverNotificationCenter {
    Q_OBJECT

public:
    using Host = ReceiverConnectionWizard::Host;
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";
    static constexpr const char* interface = "org.freedesktop.Notifications";
    static constexpr const char* applicationName = "Movra Desktop Receiver";

    // `configFolder`: the app's own folder under $XDG_CONFIG_HOME (made 0700 when missing).
    static std::shared_ptr<ReceiverDesktopNotificationCenter> create(
        std::string configFolder, QDBusConnection bus = QDBusConnection::sessionBus());
    ~ReceiverDesktopNotificationCenter() override;

    void status(StatusAnswer done) override;
    void request(unsigned options, RequestAnswer done) override;
    void attach(std::weak_ptr<ReceiverAttentionAlerts> alerts) override;

    // Sends a notification when the permission is quiet or banner; quiet ones
    // go with low urgency and no sound. False when nothing was sent.
    bool post(const QString& summary, const QString& body, std::optional<Host> host);
    // Notifications still shown, by the server's identifier.
    std::size_t shown() const { return hosts_.size(); }

private slots:
    void actionInvoked(uint id, const QString& action);
    void notificationClosed(uint id, uint reason);

private:
    ReceiverDesktopNotificationCenter(std::string configFolder, QDBusConnection bus);
    ReceiverNotificationAuthorization current() const;
    bool record(ReceiverNotificationAuthorization authorization);

    std::string configFolder_;
    QDBusConnection bus_;
    std::weak_ptr<ReceiverAttentionAlerts> alerts_;
    std::map<uint, std::optional<Host>> hosts_;
};
