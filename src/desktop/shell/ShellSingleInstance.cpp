#include "desktop/shell/ShellSingleInstance.h"

#include <QDir>
#include <QLocalSocket>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

ShellSingleInstance::ShellSingleInstance(QString directory, QString name)
    : socketPath_(QDir(directory).filePath(name + QStringLiteral(".sock"))),
      lock_(std::make_unique<QLockFile>(QDir(directory).filePath(name + QStringLiteral(".lock"))))
{
    lock_->setStaleLockTime(0);
}

ShellSingleInstance::~ShellSingleInstance() { server_.close(); }

bool ShellSingleInstance::samePeerUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == getuid();
}

ShellSingleInstance::Role ShellSingleInstance::claim(const std::optional<ShellHandOver::Message>& message, int timeoutMs)
{
    if (lock_->tryLock(0)) {
        QLocalServer::removeServer(socketPath_);
        server_.setSocketOptions(QLocalServer::UserAccessOption);
        if (!server_.listen(socketPath_)) return Role::failed;
        connect(&server_, &QLocalServer::newConnection, this, &ShellSingleInstance::accept);
        return Role::primary;
    }
    if (!message) return Role::alreadyRunning;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(timeoutMs) || !samePeerUser(socket.socketDescriptor())) return Role::failed;
    socket.write(QByteArray::fromStdString(ShellHandOver::encode(*message)));
    if (!socket.waitForBytesWritten(timeoutMs)) return Role::failed;
    // The running app closes the connection once it took the line.
    socket.waitForDisconnected(timeoutMs);
    return Role::handedOver;
}

void ShellSingleInstance::accept()
{
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        if (!samePeerUser(socket->socketDescriptor())) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        socket->setReadBufferSize(qint64(ShellHandOver::maxLineBytes) + 1);
        auto* deadline = new QTimer(socket);
        deadline->setSingleShot(true);
        connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > qint64(ShellHandOver::maxLineBytes)) socket->abort();
                return;
            }
            QByteArray line = socket->readLine(qint64(ShellHandOver::maxLineBytes) + 2);
            line.chop(1);
            socket->disconnectFromServer();
            const auto message = ShellHandOver::decode(std::string_view(line.constData(), std::size_t(line.size())));
            if (message && received) received(*message);
        });
        deadline->start(2000);
    }
}
