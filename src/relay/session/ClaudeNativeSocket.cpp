/*
 * Sends bytes on one shared stream socket, starting each send with a non-blocking attempt under
 * the writer lock. send() passes what did not fit to a write that waits up to the timeout, while
 * sendNow() and sendSome() report the count and leave the rest to the caller. stop() takes no
 * lock, so it can shut the connection down while another thread is waiting inside send().
 */
#include "relay/session/ClaudeNativeSocket.h"

#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

ClaudeNativeSocket::~ClaudeNativeSocket()
{
    stop();
    if (fd_ >= 0) ::close(fd_);
}

bool ClaudeNativeSocket::closed() const { return ended_.load(); }

void ClaudeNativeSocket::stop()
{
    // Only the first caller gets past the exchange, so the shutdown happens once, and later sends
    // see the flag and write nothing.
    if (ended_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, ClaudeNativeFailure> ClaudeNativeSocket::send(std::string_view bytes, double timeout,
                                                                   ClaudeNativeIO::Bound bound)
{
    std::lock_guard writing(writer_);
    if (closed()) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    // Most lines fit the socket buffer at once; only the rest waits for room.
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    if (bytes.empty()) return {};
    // A full buffer or an interrupted call is no failure: nothing was written, and the waiting
    // write below takes all the bytes.
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }
    if (!ClaudeNativeIO::write(fd_, bytes, ClaudeNativeIO::Seconds{timeout}, bound)) {
        return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }
    return {};
}

std::size_t ClaudeNativeSocket::sendNow(std::string_view bytes)
{
    std::lock_guard writing(writer_);
    if (closed()) return 0;
    const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent > 0 ? static_cast<std::size_t>(sent) : 0;
}

std::expected<std::size_t, ClaudeNativeFailure> ClaudeNativeSocket::sendSome(std::string_view bytes)
{
    std::lock_guard writing(writer_);
    if (closed()) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    // Only an interrupted call is repeated; a full buffer returns 0 so that the caller can decide
    // when to try again.
    for (;;) {
        const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent >= 0) return static_cast<std::size_t>(sent);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno != EINTR) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }
}

std::expected<void, ClaudeNativeError> ClaudeNativeSocket::sendObject(const nlohmann::json& object, double timeout)
{
    const auto line = ClaudeSessionWire::encode(object, ClaudeSessionWire::defaultMax);
    if (!line) return std::unexpected(line.error());
    if (auto sent = send(*line, timeout); !sent) return std::unexpected(sent.error());
    return {};
}
