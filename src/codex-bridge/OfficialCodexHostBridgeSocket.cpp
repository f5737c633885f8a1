// The bridge's own socket and copy routines: plain blocking calls, no shared
// helpers, so its behaviour stays what this file says.

#include "codex-bridge/OfficialCodexHostBridge.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace OfficialCodexHostBridge {

namespace {

// The two descriptors travel inside the thread argument itself: nothing is
// allocated that a thread which never got to run would leave behind.
static_assert(sizeof(std::uintptr_t) >= 2 * sizeof(std::uint32_t));

void* packDescriptors(int input, int socket)
{
    const auto packed = (std::uintptr_t{static_cast<std::uint32_t>(input)} << 32)
        | std::uintptr_t{static_cast<std::uint32_t>(socket)};
    return reinterpret_cast<void*>(packed);
}

void* copyInputThenHalfClose(void* argument)
{
    const auto packed = reinterpret_cast<std::uintptr_t>(argument);
    const auto input = static_cast<int>(static_cast<std::uint32_t>(packed >> 32));
    const auto socket = static_cast<int>(static_cast<std::uint32_t>(packed & 0xffffffffU));
    copy(input, socket);
    ::shutdown(socket, SHUT_WR);
    return nullptr;
}

} // namespace

std::expected<Command, HostBridgeError> parse(std::span<const std::string> arguments)
{
    if (arguments.size() == 1 && arguments[0] == verifyInstallationOption)
        return Command{Command::Mode::verifyInstallation, {}};
    if (arguments.size() == 2 && arguments[0] == socketOption)
        return Command{Command::Mode::socket, arguments[1]};
    return std::unexpected(HostBridgeError::unsupported);
}

bool proofDescriptorOpen()
{
    return ::fcntl(proofDescriptor, F_GETFD) != -1;
}

std::expected<int, HostBridgeError> connect(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos)
        return std::unexpected(HostBridgeError::unsupported);
    if (path.size() + 1 > maxSocketPathBytes)
        return std::unexpected(HostBridgeError::unsupported);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    static_assert(sizeof(address.sun_path) >= maxSocketPathBytes);
    std::memcpy(address.sun_path, path.data(), path.size());

    const int descriptor = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (descriptor < 0)
        return std::unexpected(HostBridgeError::unsupported);
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        ::close(descriptor);
        return std::unexpected(HostBridgeError::unsupported);
    }
    return descriptor;
}

std::expected<void, HostBridgeError> writeAll(int descriptor, std::span<const std::byte> bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(descriptor, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return std::unexpected(HostBridgeError::unsupported);
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return {};
}

std::expected<void, HostBridgeError> writeAll(int descriptor, std::string_view bytes)
{
    return writeAll(descriptor, std::as_bytes(std::span(bytes.data(), bytes.size())));
}

void copy(int source, int target)
{
    std::array<std::byte, copyBufferBytes> buffer;
    for (;;) {
        const ssize_t count = ::read(source, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            return;
        if (!writeAll(target, std::span(buffer.data(), static_cast<std::size_t>(count))))
            return;
    }
}

void relay(int socket, int input, int output)
{
    // A detached thread: the process ends with the socket side, whether or not
    // the input has ended.
    pthread_t thread{};
    pthread_attr_t attributes;
    bool started = false;
    if (::pthread_attr_init(&attributes) == 0) {
        ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        started = ::pthread_create(&thread, &attributes, copyInputThenHalfClose,
                                   packDescriptors(input, socket)) == 0;
        ::pthread_attr_destroy(&attributes);
    }
    if (!started) {
        // The input copy could not run: it has stopped, so the peer is told
        // the input has ended, and the socket side still reaches the output.
        ::shutdown(socket, SHUT_WR);
    }
    copy(socket, output);
    ::shutdown(socket, SHUT_RDWR);
    ::close(socket);
}

} // namespace OfficialCodexHostBridge
