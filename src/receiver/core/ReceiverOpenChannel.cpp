/*
 * Runs the listening end of a local stream socket without ever blocking the event loop it serves.
 * listen binds the socket and puts it in an epoll set whose descriptor fd() hands out; when that
 * turns readable, serve accepts connections, reads each one and returns the parsed messages. A
 * connection lives in peers_, keyed by its descriptor, until its line is complete, it fails or its
 * deadline passes. The destructor removes the socket file.
 */
#include "receiver/core/ReceiverOpenChannel.h"

#include "common/StrictJson.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "receiver/core/ReceiverOpenChannelAddress.h"

using ReceiverOpenChannelAddress::addressIn;
using ReceiverOpenChannelAddress::openDirectory;

std::optional<ReceiverOpenChannel::Message> ReceiverOpenChannel::parse(std::string_view line)
{
    const auto object = StrictJson::parseObject(line);
    if (!object || StrictJson::exactInteger(StrictJson::member(*object, "version")) != 1) return std::nullopt;
    const auto kind = StrictJson::text(StrictJson::member(*object, "kind"), 16);
    const auto root = StrictJson::text(StrictJson::member(*object, "root"), StrictJson::TextRule{4096, false, false});
    if (!kind || !root) return std::nullopt;
    Message message;
    message.root = *root;
    // An "open" line whose keys do not match exactly falls through to the next test, which refuses
    // it because its kind is not "urls".
    if (*kind == "open" && StrictJson::exactKeys(*object, {"version", "kind", "root"})) return message;
    if (*kind != "urls" || !StrictJson::exactKeys(*object, {"version", "kind", "root", "urls"})) return std::nullopt;
    const auto* urls = StrictJson::list(StrictJson::member(*object, "urls"), 64);
    if (urls == nullptr) return std::nullopt;
    message.kind = Message::Kind::urls;
    for (const auto& url : *urls) {
        const auto text = StrictJson::text(&url, StrictJson::TextRule{8192, true, false});
        if (!text) return std::nullopt;
        message.urls.push_back(*text);
    }
    return message;
}

std::optional<ReceiverOpenChannel> ReceiverOpenChannel::listen(const std::string& root)
{
    ReceiverOpenChannel channel;
    channel.directory_ = openDirectory(root);
    if (!channel.directory_) return std::nullopt;
    const std::string name(socketName);
    struct stat existing {};
    if (::fstatat(channel.directory_.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        // The status call does not follow links, so a symbolic link or ordinary file under this
        // name stops the listener instead of being deleted. A leftover socket must go first,
        // because bind fails on a name that exists.
        if (!S_ISSOCK(existing.st_mode)) return std::nullopt;
        ::unlinkat(channel.directory_.get(), name.c_str(), 0);
    }
    // The address names the directory through its open descriptor, so directory_ has to stay open
    // until bind has run.
    const auto address = addressIn(channel.directory_.get());
    if (!address) return std::nullopt;
    channel.listener_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!channel.listener_) return std::nullopt;
    if (::bind(channel.listener_.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
        return std::nullopt;
    }
    ::fchmodat(channel.directory_.get(), name.c_str(), 0600, 0);
    struct stat bound {};
    if (::fstatat(channel.directory_.get(), name.c_str(), &bound, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    // Identity of the file just bound. After an earlier failure both are still zero, so the
    // destructor's comparison leaves a foreign file alone.
    channel.device_ = bound.st_dev;
    channel.inode_ = bound.st_ino;
    if (::listen(channel.listener_.get(), 8) != 0) return std::nullopt;
    channel.poller_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!channel.poller_) return std::nullopt;
    channel.watchListener(true);
    if (!channel.listenerWatched_) return std::nullopt;
    return channel;
}

ReceiverOpenChannel::~ReceiverOpenChannel()
{
    if (!directory_ || !listener_) return;
    // Remove the socket only while the name still is the one this channel bound.
    const std::string name(socketName);
    struct stat current {};
    if (::fstatat(directory_.get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0 && current.st_dev == device_
        && current.st_ino == inode_) {
        ::unlinkat(directory_.get(), name.c_str(), 0);
    }
}

void ReceiverOpenChannel::watchListener(bool watch)
{
    if (watch == listenerWatched_) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = listener_.get();
    // The flag follows only a successful call, so after a failure the next serve that wants the
    // same state tries again.
    if (::epoll_ctl(poller_.get(), watch ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, listener_.get(), &event) == 0) {
        listenerWatched_ = watch;
    }
}

void ReceiverOpenChannel::acceptWaiting(Clock::time_point now)
{
    while (peers_.size() < maxPeers) {
        UniqueFd socket(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!socket) {
            // These two errors concern one attempt or one lost connection, so the next is tried;
            // anything else, such as an empty backlog, ends the loop.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            break;
        }
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
            || credentials.uid != ::getuid()) {
            continue;
        }
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP;
        event.data.fd = socket.get();
        if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, socket.get(), &event) != 0) continue;
        // Copied first, since the key and the move out of socket would be arguments of one call,
        // whose evaluation order is not fixed.
        const int fd = socket.get();
        peers_.emplace(fd, Peer{std::move(socket), {}, now + perPeer});
    }
}

bool ReceiverOpenChannel::readPeer(Peer& peer, std::vector<Message>& messages)
{
    char chunk[4096];
    for (;;) {
        // The stored line never exceeds maxLineBytes here, so room is at least 1 and a zero result
        // from recv means the end of the stream. With 65536 bytes held, one more byte is read: a
        // newline completes the line, anything else makes 65537 and drops the peer.
        const std::size_t room = maxLineBytes + 1 - peer.line.size();
        const ssize_t n = ::recv(peer.socket.get(), chunk, std::min(sizeof chunk, room), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        if (n <= 0) return false;
        const std::string_view got(chunk, static_cast<std::size_t>(n));
        if (const auto end = got.find('\n'); end != std::string_view::npos) {
            peer.line.append(got.substr(0, end));
            // Whatever follows the newline is discarded, and the peer is finished even if parse
            // refuses its line.
            if (auto message = parse(peer.line)) messages.push_back(std::move(*message));
            return false;
        }
        peer.line.append(got);
        if (peer.line.size() > maxLineBytes) return false;
    }
}

std::vector<ReceiverOpenChannel::Message> ReceiverOpenChannel::serve(Clock::time_point now)
{
    std::vector<Message> messages;
    if (!listener_ || !poller_) return messages;
    // Slots freed in one round take peers waiting in the backlog; a few rounds
    // at most, and whatever is left wakes the loop again.
    for (int round = 0; round < 4; ++round) {
        acceptWaiting(now);
        bool freed = false;
        for (auto it = peers_.begin(); it != peers_.end();) {
            // Reading comes before the deadline test, so a line already waiting in the socket
            // still counts when its peer has run out of time.
            if (readPeer(it->second, messages) && it->second.deadline > now) {
                ++it;
                continue;
            }
            ::epoll_ctl(poller_.get(), EPOLL_CTL_DEL, it->first, nullptr);
            // Erasing closes the descriptor, whose number a later accept may reuse as a key, so it
            // leaves the poller first.
            it = peers_.erase(it);
            freed = true;
        }
        if (!freed) break;
    }
    // At the cap the listener stays readable; unwatched, it cannot wake the
    // loop over and over while the open peers still have time.
    watchListener(peers_.size() < maxPeers);
    return messages;
}

std::optional<ReceiverOpenChannel::Clock::time_point> ReceiverOpenChannel::nextDeadline() const
{
    std::optional<Clock::time_point> earliest;
    // The map is ordered by descriptor, not by time, so every peer is compared; there are at most
    // 16.
    for (const auto& [fd, peer] : peers_) {
        if (!earliest || peer.deadline < *earliest) earliest = peer.deadline;
    }
    return earliest;
}
