#pragma once

// logind's shutdown delay lock: while the app holds it, a shutdown or reboot
// first announces itself with PrepareForShutdown(true) and waits until the
// lock is released or logind's InhibitDelayMaxSec (5 s by default) passes.
// That window covers the account hand-over of a system quit. The lock is
// taken at start, so that it is already held when the announcement comes,
// and taken again when a shutdown is called off.
//
// Every D-Bus call is asynchronous: nothing here waits on the bus.

#include <QDBusConnection>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QTimer>

#include <functional>

class LogindDelayLock final : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultLimitMs = 5000;

    // `systemQuit` runs when a shutdown is announced; it should ask the app's
    // quit gate for a system quit. The lock is released at the latest
    // `limitMs` after the announcement.
    LogindDelayLock(QDBusConnection bus, std::function<void()> systemQuit, int limitMs = defaultLimitMs,
                    QObject* parent = nullptr);

    // Subscribes to PrepareForShutdown and asks for the lock.
    void start();
    // The hand-over is over (or the app ends): let the shutdown go on.
    void release();
    bool held() const { return lock_.isValid(); }

private slots:
    void prepareForShutdown(bool active);

private:
    void take();

    QDBusConnection bus_;
    std::function<void()> systemQuit_;
    QDBusUnixFileDescriptor lock_;
    QTimer limit_;
    bool taking_ = false;
    bool shuttingDown_ = false;
};
