#pragma once

// One desktop app per user: the first launch holds a lock and listens on a
// local socket in the runtime folder; a later launch hands its URLs, or a
// reopen, to it and exits. Both ends check that the peer runs as the same user.

#include "desktop/shell/ShellLaunch.h"

#include <QLocalSocket>
#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>
#include <optional>

class ShellSingleInstance final : public QObject {
    Q_OBJECT

public:
    enum class Role : std::uint8_t { primary, handedOver, alreadyRunning, failed };

    // `directory` is the per-user runtime folder; `name` the app's identifier.
    ShellSingleInstance(QString directory, QString name);
    ~ShellSingleInstance() override;

    // Becomes the primary instance, or hands `message` to the running one;
    // without a message the running one is left alone (alreadyRunning).
    Role claim(const std::optional<ShellHandOver::Message>& message, int timeoutMs = 3000);
    // Messages from later launches, on the main thread.
    std::function<void(const ShellHandOver::Message&)> received;

    static bool samePeerUser(qintptr descriptor);

private:
    bool listen();
    void accept();
    void serve(QLocalSocket* socket);

    bool lock();

    QString socketPath_;
    QString lockPath_;
    // Held with flock for the life of the process: the kernel lets it go when
    // the process ends however it ends, so no lock is ever stale, and taking it
    // writes nothing (QLockFile syncs its file to disk, tens of milliseconds
    // of the start under load).
    int lock_ = -1;
    // The listening socket is our own: Qt's local server closes itself, and
    // removes its socket file, at the first failed accept (no descriptor
    // left), after which every later launch would fail.
    int listener_ = -1;
    QSocketNotifier* readable_ = nullptr;
    // The pause after a failed accept, doubling up to a limit.
    int pauseMs_ = 0;
};
