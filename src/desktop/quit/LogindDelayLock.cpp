#include "desktop/quit/LogindDelayLock.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

namespace {

const QString service = QStringLiteral("org.freedesktop.login1");
const QString path = QStringLiteral("/org/freedesktop/login1");
const QString manager = QStringLiteral("org.freedesktop.login1.Manager");

// A bus call that hangs must not keep the request open for ever.
constexpr int callTimeoutMs = 2000;

} // namespace

LogindDelayLock::LogindDelayLock(QDBusConnection bus, std::function<void()> systemQuit, int limitMs, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), systemQuit_(std::move(systemQuit))
{
    limit_.setSingleShot(true);
    limit_.setInterval(limitMs);
    connect(&limit_, &QTimer::timeout, this, &LogindDelayLock::release);
}

void LogindDelayLock::start()
{
    if (!bus_.isConnected()) return;
    bus_.connect(service, path, manager, QStringLiteral("PrepareForShutdown"), this, SLOT(prepareForShutdown(bool)));
    take();
}

void LogindDelayLock::take()
{
    if (taking_ || held() || !bus_.isConnected()) return;
    taking_ = true;
    QDBusMessage call = QDBusMessage::createMethodCall(service, path, manager, QStringLiteral("Inhibit"));
    call << QStringLiteral("shutdown") << QStringLiteral("모브라") << QStringLiteral("수신기 계정을 넘겨주는 중")
         << QStringLiteral("delay");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* finished) {
        finished->deleteLater();
        taking_ = false;
        const QDBusPendingReply<QDBusUnixFileDescriptor> reply = *finished;
        // A lock that arrives after the shutdown was announced would only
        // hold the shutdown up: drop it.
        if (reply.isError() || shuttingDown_) return;
        lock_ = reply.value();
    });
}

void LogindDelayLock::release()
{
    limit_.stop();
    // Closing our descriptor is the release; logind watches for it.
    lock_ = QDBusUnixFileDescriptor();
}

void LogindDelayLock::prepareForShutdown(bool active)
{
    if (!active) {
        // The shutdown was called off: be ready for the next one.
        shuttingDown_ = false;
        take();
        return;
    }
    if (shuttingDown_) return;
    shuttingDown_ = true;
    if (held()) limit_.start();
    if (systemQuit_) systemQuit_();
}
