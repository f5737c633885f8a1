#pragma once

// Where the open channel's socket lies, shared by its listener and its client.

#include "common/UniqueFd.h"
#include "receiver/core/ReceiverOpenChannel.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <optional>
#include <string>

namespace ReceiverOpenChannelAddress {

// Binding and connecting through the directory's descriptor keeps the address
// short (a state root may exceed sun_path) and pinned to the directory opened.
inline std::optional<sockaddr_un> addressIn(int directoryFd)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = "/proc/self/fd/" + std::to_string(directoryFd) + "/"
        + std::string(ReceiverOpenChannel::socketName);
    if (path.size() >= sizeof(address.sun_path)) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

inline UniqueFd openDirectory(const std::string& root)
{
    return UniqueFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}


} // namespace ReceiverOpenChannelAddress
