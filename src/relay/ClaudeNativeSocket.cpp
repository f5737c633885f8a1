/*
 * Sends bytes or encoded JSON over one descriptor and lets another thread end the connection.
 * Sends take turns on writer_, while the ended flag has its own lock, state_, so stop can shut the
 * socket down under a write in progress. The descriptor itself is closed only on destruction.
 */
#include "relay/ClaudeNativeSocket.h"

#include "relay/ClaudeNativeIO.h"
#include "relay/ClaudeSessionWire.h"

#include <sys/socket.h>
#include <unistd.h>

ClaudeNativeSocket::~ClaudeNativeSocket()
{
    stop();
    if (fd_ >= 0) ::close(fd_);
}

bool ClaudeNativeSocket::closed() const
{
    std::lock_guard lock(state_);
    return ended_;
}

void ClaudeNativeSocket::stop()
{
    std::lock_guard lock(state_);
    if (ended_) return;
    // Set before the shutdown and under the lock, so a second stop returns early.
    ended_ = true;
    ::shutdown(fd_, SHUT_RDWR);
}

std::expected<void, ClaudeNativeFailure> ClaudeNativeSocket::send(std::string_view bytes, double timeout)
{
    std::lock_guard writing(writer_);
    if (closed()) return std::unexpected(ClaudeNativeFailure::protocolFailure);
    if (!ClaudeNativeIO::write(fd_, bytes, ClaudeNativeIO::Seconds{timeout})) {
        return std::unexpected(ClaudeNativeFailure::protocolFailure);
    }
    return {};
}

std::expected<void, ClaudeNativeError> ClaudeNativeSocket::sendObject(const nlohmann::json& object, double timeout)
{
    const auto line = ClaudeSessionWire::encode(object, ClaudeSessionWire::defaultMax);
    if (!line) return std::unexpected(line.error());
    if (auto sent = send(*line, timeout); !sent) return std::unexpected(sent.error());
    return {};
}
