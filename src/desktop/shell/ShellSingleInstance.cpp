/*
 * Decides by a file lock which process is the primary, then carries one line from a later launch
 * to it over a Unix socket. claim takes the lock and listens, or else connects and writes. On the
 * primary's side the notifier calls accept, which passes each checked connection to serve, and
 * serve decodes the line and calls received. All of that runs from the event loop, so nothing is
 * delivered until the loop turns.
 */
#include "desktop/shell/ShellSingleInstance.h"

#include <QDir>
#include <QFile>
#include <QTimer>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

constexpr int backlog = 8;
constexpr int firstAcceptPauseMs = 10;
constexpr int lastAcceptPauseMs = 500;

} // namespace

ShellSingleInstance::ShellSingleInstance(QString directory, QString name)
    : socketPath_(QDir(directory).filePath(name + QStringLiteral(".sock"))),
      lockPath_(QDir(directory).filePath(name + QStringLiteral(".lock")))
{
}

ShellSingleInstance::~ShellSingleInstance()
{
    if (listener_ >= 0) {
        // The notifier must go before its descriptor is closed, or it would watch a number that is
        // no longer open or already belongs to something else.
        delete readable_;
        ::close(listener_);
        ::unlink(QFile::encodeName(socketPath_).constData());
    }
    // The socket file goes first: a launch that then takes the lock binds anew.
    if (lock_ >= 0) ::close(lock_);
}

bool ShellSingleInstance::lock()
{
    // O_CLOEXEC matters for the lock: flock belongs to the open file, so a started program that
    // inherited the descriptor would keep the lock after this process ended.
    const int fd = ::open(QFile::encodeName(lockPath_).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    // LOCK_NB makes a held lock fail at once instead of waiting for the running app to quit.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    lock_ = fd;
    return true;
}

bool ShellSingleInstance::samePeerUser(qintptr descriptor)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    // The kernel supplies these credentials, so the peer cannot state a user of its own choosing.
    if (getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
    return size == sizeof credentials && credentials.uid == getuid();
}

ShellSingleInstance::Role ShellSingleInstance::claim(const std::optional<ShellHandOver::Message>& message, int timeoutMs)
{
    if (lock()) return listen() ? Role::primary : Role::failed;
    if (!message) return Role::alreadyRunning;
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    // The peer's user is checked before anything is written, so the URLs do not reach a socket
    // served by another user.
    if (!socket.waitForConnected(timeoutMs) || !samePeerUser(socket.socketDescriptor())) return Role::failed;
    socket.write(QByteArray::fromStdString(ShellHandOver::encode(*message)));
    if (!socket.waitForBytesWritten(timeoutMs)) return Role::failed;
    // The running app closes the connection once it took the line.
    socket.waitForDisconnected(timeoutMs);
    // The result of the last wait is not used: once the bytes are written, a slow close still
    // counts as handed over. Each of the three waits has its own timeoutMs, so with the default of
    // 3000 a launch may take about nine seconds.
    return Role::handedOver;
}

bool ShellSingleInstance::listen()
{
    const QByteArray path = QFile::encodeName(socketPath_);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Equality is refused too, because the path needs a terminating zero; the zeroed address
    // supplies it after the copy.
    if (std::size_t(path.size()) >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.constData(), std::size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    // The lock is ours: a socket file left by an earlier run is stale.
    ::unlink(path.constData());
    // bind creates the socket file with the mode the umask leaves, so group and others get no
    // access from the first moment. The umask belongs to the whole process and is therefore
    // restored right after.
    const mode_t previous = ::umask(0077);
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::umask(previous);
    if (!bound || ::listen(fd, backlog) != 0) {
        ::close(fd);
        return false;
    }
    listener_ = fd;
    readable_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(readable_, &QSocketNotifier::activated, this, &ShellSingleInstance::accept);
    return true;
}

void ShellSingleInstance::accept()
{
    // Takes every queued connection in one go; the non-blocking listener ends the loop with
    // EAGAIN.
    for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (connection < 0) {
            // Nothing left to take, or a peer that gave up: wait for the next.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) return;
            // No descriptor or memory left: the connection stays queued and the
            // socket readable, so pause (doubling) before the next try instead
            // of spinning; the listener itself stays.
            pauseMs_ = std::clamp(pauseMs_ * 2, firstAcceptPauseMs, lastAcceptPauseMs);
            readable_->setEnabled(false);
            // From a pause of 0 the waits run 10, 20, 40 and so on to 320, then stay at 500 ms.
            // With this object as context, the timer does nothing once the object is gone.
            QTimer::singleShot(pauseMs_, this, [this] {
                readable_->setEnabled(true);
                accept();
            });
            return;
        }
        pauseMs_ = 0;
        if (!samePeerUser(connection)) {
            ::close(connection);
            continue;
        }
        auto* socket = new QLocalSocket(this);
        // On success the socket owns the descriptor; on failure it is still ours to close.
        if (!socket->setSocketDescriptor(connection, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(connection);
            delete socket;
            continue;
        }
        serve(socket);
    }
}

void ShellSingleInstance::serve(QLocalSocket* socket)
{
    // Room for the longest line and its newline. If more than maxLineBytes are waiting without a
    // newline, the line can only be too long and the connection is dropped.
    socket->setReadBufferSize(qint64(ShellHandOver::maxLineBytes) + 1);
    auto* deadline = new QTimer(socket);
    deadline->setSingleShot(true);
    // The timer is a child of the socket and ends with it. An abort leads to disconnected, which
    // frees the socket.
    connect(deadline, &QTimer::timeout, socket, [socket] { socket->abort(); });
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > qint64(ShellHandOver::maxLineBytes)) socket->abort();
            return;
        }
        QByteArray line = socket->readLine(qint64(ShellHandOver::maxLineBytes) + 2);
        line.chop(1);
        // Closing before decoding releases the waiting launch without making it sit through the
        // handler. A line that does not decode is dropped, and the sender is not told.
        socket->disconnectFromServer();
        const auto message = ShellHandOver::decode(std::string_view(line.constData(), std::size_t(line.size())));
        if (message && received) received(*message);
    });
    // One limit of two seconds for the whole exchange; arriving bytes do not extend it.
    deadline->start(2000);
}
