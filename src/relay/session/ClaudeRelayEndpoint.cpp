#include "relay/session/ClaudeRelayEndpoint.h"

#include "relay/wire/ClaudeNativeIO.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool sameFile(const std::string& path, dev_t device, ino_t inode)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && status.st_dev == device && status.st_ino == inode;
}

} // namespace

std::expected<ClaudeRelayEndpoint, ClaudeNativeFailure> ClaudeRelayEndpoint::create(const std::string& path)
{
    const auto failed = std::unexpected(ClaudeNativeFailure::protocolFailure);
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!listener) return failed;
    const auto address = ClaudeNativeIO::socketPath(path);
    if (!address) return failed;
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        return failed;
    }
    struct stat status {};
    // Left on disk: without its identity the file cannot be told from another's.
    if (::lstat(path.c_str(), &status) != 0) return failed;
    ClaudeRelayEndpoint endpoint(std::move(listener), path, status.st_dev, status.st_ino);
    // chmod, not the creation mask: the mode must not depend on the caller's umask.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(endpoint.fd(), 16) != 0
        || !ClaudeNativeIO::nonblocking(endpoint.fd())) {
        endpoint.remove();
        return failed;
    }
    return endpoint;
}

std::expected<std::shared_ptr<ClaudeNativeSocket>, ClaudeRelayEndpoint::AcceptError> ClaudeRelayEndpoint::accept() const
{
    const int accepted = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return std::unexpected(AcceptError::retry);
        // A peer that gave up before we took its connection is not the listener's fault.
        if (errno == ECONNABORTED) return std::unexpected(AcceptError::retry);
        return std::unexpected(AcceptError::fatal);
    }
    if (!ClaudeNativeIO::nonblocking(accepted)) {
        ::close(accepted);
        return std::unexpected(AcceptError::retry);
    }
    return std::make_shared<ClaudeNativeSocket>(accepted);
}

void ClaudeRelayEndpoint::remove() const
{
    if (sameFile(path_, device_, inode_)) ::unlink(path_.c_str());
}
