// The client half of the open channel: what a later launch sends. It lives
// apart from the listener so that the executable can hand over with no more
// than this (see ReceiverHandOver).

#include "receiver/core/ReceiverOpenChannel.h"

#include "receiver/core/ReceiverOpenChannelAddress.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using ReceiverOpenChannelAddress::addressIn;
using ReceiverOpenChannelAddress::openDirectory;

std::string ReceiverOpenChannel::encode(const Message& message)
{
    nlohmann::json object{{"version", 1}, {"root", message.root}};
    if (message.kind == Message::Kind::open) {
        object["kind"] = "open";
    } else {
        object["kind"] = "urls";
        object["urls"] = message.urls;
    }
    return object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

bool ReceiverOpenChannel::post(const std::string& root, const Message& message, std::chrono::milliseconds deadline)
{
    const UniqueFd directory = openDirectory(root);
    if (!directory) return false;
    // In a root that is not the user's, or that others can write, the socket
    // may be anyone's: the launch's URLs go to no one there.
    struct stat status {};
    if (::fstat(directory.get(), &status) != 0 || status.st_uid != ::getuid()
        || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        return false;
    }
    const auto address = addressIn(directory.get());
    if (!address) return false;
    const auto socket = ClaudeNativeIO::connect(address->sun_path);
    if (!socket) return false;
    // Whoever listens must be this user before a byte is written; the
    // listener asks the same of its peers.
    ucred listener{};
    socklen_t size = sizeof listener;
    if (::getsockopt(socket->get(), SOL_SOCKET, SO_PEERCRED, &listener, &size) != 0 || size != sizeof listener
        || listener.uid != ::getuid()) {
        return false;
    }
    return ClaudeNativeIO::write(socket->get(), encode(message), deadline).has_value();
}

