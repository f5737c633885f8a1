/*
 * Keeps the notification permission in a record file and sends notifications over D-Bus. The
 * permission is read from the file for each status, request and post, so no cached value can drift
 * from it. A post goes out asynchronously; the server's reply brings the identifier under which
 * the host is kept in hosts_, a later click looks it up there, and the close signal removes it. A
 * click goes on only after attach has supplied alerts that are still alive.
 */
#include "receiver/tray/ReceiverDesktopNotificationCenter.h"

#include "common/PrivateFiles.h"
#include "receiver/tray/ReceiverNotificationRecord.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace {

// A server that never answers must not keep a reply slot forever.
constexpr int notifyTimeoutMs = 5000;

} // namespace

std::shared_ptr<ReceiverDesktopNotificationCenter> ReceiverDesktopNotificationCenter::create(std::string configFolder,
                                                                                             QDBusConnection bus)
{
    // The constructor is private, which std::make_shared cannot call, hence the plain new.
    return std::shared_ptr<ReceiverDesktopNotificationCenter>(
        new ReceiverDesktopNotificationCenter(std::move(configFolder), std::move(bus)));
}

ReceiverDesktopNotificationCenter::ReceiverDesktopNotificationCenter(std::string configFolder, QDBusConnection bus)
    : configFolder_(std::move(configFolder)), bus_(std::move(bus))
{
    // The subscription is tried only here: a bus that is not connected at construction gets no
    // click or close signals later.
    if (bus_.isConnected()) {
        bus_.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
                     QStringLiteral("ActionInvoked"), this, SLOT(actionInvoked(uint, QString)));
        bus_.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(interface),
                     QStringLiteral("NotificationClosed"), this, SLOT(notificationClosed(uint, uint)));
    }
}

ReceiverDesktopNotificationCenter::~ReceiverDesktopNotificationCenter() = default;

ReceiverNotificationAuthorization ReceiverDesktopNotificationCenter::current() const
{
    const auto folder = PrivateFiles::openDirectoryPath(configFolder_, false);
    // No folder, no record and a record that does not parse all read as notDetermined, so a failed
    // read counts neither as a grant nor as a denial.
    if (!folder) return ReceiverNotificationAuthorization::notDetermined;
    const auto text = PrivateFiles::read(folder->get(), ReceiverNotificationRecord::name, ReceiverNotificationRecord::maxBytes);
    if (!text) return ReceiverNotificationAuthorization::notDetermined;
    return ReceiverNotificationRecord::parse(*text).value_or(ReceiverNotificationAuthorization::notDetermined);
}

bool ReceiverDesktopNotificationCenter::record(ReceiverNotificationAuthorization authorization)
{
    const auto folder = PrivateFiles::openDirectoryPath(configFolder_, true);
    if (!folder) return false;
    return static_cast<bool>(PrivateFiles::replace(folder->get(), ReceiverNotificationRecord::name,
                                                   ReceiverNotificationRecord::serialize(authorization)));
}

void ReceiverDesktopNotificationCenter::status(StatusAnswer done)
{
    done(current());
}

void ReceiverDesktopNotificationCenter::request(unsigned options, RequestAnswer done)
{
    const auto now = current();
    if (now == ReceiverNotificationAuthorization::denied) {
        done(false);
        return;
    }
    // Tested before alert, so a request with both bits on an undecided permission records
    // provisional, not authorized. A permission already decided is answered with true and not
    // rewritten, so a quiet request cannot lower an earlier banner grant.
    if (options & provisional) {
        // Quiet delivery needs no answer of the person, as on other systems.
        done(now != ReceiverNotificationAuthorization::notDetermined
             || record(ReceiverNotificationAuthorization::provisional));
        return;
    }
    // This can raise provisional to authorized. The answer is false when the record cannot be
    // written, because the next read would not find the grant.
    if (options & alert) {
        done(now == ReceiverNotificationAuthorization::authorized || record(ReceiverNotificationAuthorization::authorized));
        return;
    }
    done(false);
}

void ReceiverDesktopNotificationCenter::attach(std::weak_ptr<ReceiverAttentionAlerts> alerts)
{
    alerts_ = std::move(alerts);
}

bool ReceiverDesktopNotificationCenter::post(const QString& summary, const QString& body, std::optional<Host> host)
{
    const auto permission = current();
    const bool quiet = permission == ReceiverNotificationAuthorization::provisional
                       || permission == ReceiverNotificationAuthorization::ephemeral;
    if (!quiet && permission != ReceiverNotificationAuthorization::authorized) return false;
    if (!bus_.isConnected()) return false;
    QVariantMap hints;
    // The notification specification defines urgency as a byte, so the value must stay a uchar; a
    // plain int would travel as another D-Bus type. 0 is low and 1 is normal.
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(quiet ? 0 : 1)));
    if (quiet) hints.insert(QStringLiteral("suppress-sound"), true);
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                                                          QString::fromLatin1(interface), QStringLiteral("Notify"));
    // The argument order and types are those of Notify: uint 0 replaces no earlier notification,
    // actions are pairs of key and label, and -1 leaves the display time to the server.
    message << QString::fromLatin1(applicationName) << uint(0) << QString() << summary << body
            << QStringList{QStringLiteral("default"), QStringLiteral("열기")} << hints << int(-1);
    // The watcher is a child of this object and the lambda uses it as context, so the callback
    // cannot run after the center is gone.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, notifyTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, host](QDBusPendingCallWatcher* call) {
        const QDBusPendingReply<uint> reply = *call;
        // An entry is kept even for an absent host, so shown() counts it and a click on it is
        // still recognised. After an error there is no identifier to keep.
        if (!reply.isError()) hosts_[reply.value()] = host;
        call->deleteLater();
    });
    // True means the call was handed to the bus; a refusal by the server arrives later and does
    // not change this answer.
    return true;
}

void ReceiverDesktopNotificationCenter::actionInvoked(uint id, const QString& action)
{
    const auto found = hosts_.find(id);
    // Identifiers that are not in hosts_ are dropped here, so a click on a notification this
    // object has no entry for goes nowhere.
    if (found == hosts_.end() || action != QStringLiteral("default")) return;
    std::optional<std::string> host;
    if (found->second) host = *found->second == Host::codex ? "codex" : "claude";
    if (const auto alerts = alerts_.lock()) alerts->didReceive(host, [] {});
}

void ReceiverDesktopNotificationCenter::notificationClosed(uint id, uint)
{
    hosts_.erase(id);
}
