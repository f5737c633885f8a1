#pragma once

// Blocking operations on raw descriptors and local stream sockets, each bounded
// by a deadline. Every failure is ClaudeNativeFailure::protocolFailure; none of
// them closes the caller's descriptor.

#include "common/UniqueFd.h"
#include "relay/wire/ClaudeNativeFailure.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ClaudeNativeIO {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;
using Seconds = std::chrono::duration<double>;

template <typename T>
using Result = std::expected<T, ClaudeNativeFailure>;

// The longest socket path, in bytes without its NUL; kept at the size every
// peer of ours uses so that a path valid here is valid for all of them.
inline constexpr std::size_t maxSocketPathBytes = 103;

// Returns once `fd` reports any of `events`, or a hang-up; fails on POLLERR,
// POLLNVAL or when the deadline passes.
Result<void> wait(int fd, std::int16_t events, Deadline deadline);

// One line without its line feed. At most `max - 1` bytes plus the line feed are
// accepted; the bytes after the line feed stay in the descriptor for the next
// reader, and a line that is too long fails with its line feed still unread.
Result<std::string> line(int fd, std::size_t max, Seconds timeout = Seconds{5.0});

// Every byte up to end of file; at most `max` bytes.
Result<std::string> eof(int fd, std::size_t max, Seconds timeout);

// What a write's timeout bounds: all of its bytes, or each line of them in
// turn, so that lines written together have the time each would have had
// alone. A reader that stops still fails the write within one timeout.
enum class Bound { whole, eachLine };

// Writes all of `bytes`. Never blocks past the deadline, even on a blocking
// descriptor.
Result<void> write(int fd, std::string_view bytes, Seconds timeout, Bound bound = Bound::whole);

// A descriptor written again and again (a standard output, a session's
// socket): what it is is looked up once, and each write first tries once
// without waiting whatever the descriptor's mode, so a write that finds room
// is one system call. The rest is written as `write` does.
class Writer final {
public:
    explicit Writer(int fd);
    Result<void> write(std::string_view bytes, Seconds timeout, Bound bound = Bound::whole);

private:
    int fd_;
    enum class Try { send, pwrite, none } try_;
};

Result<void> nonblocking(int fd);

struct SocketAddress {
    sockaddr_un address;
    socklen_t length;
};
// An absolute path of at most maxSocketPathBytes bytes without NUL.
Result<SocketAddress> socketPath(std::string_view path);

// A connected, non-blocking, close-on-exec stream socket to `path`.
Result<UniqueFd> connect(std::string_view path);

} // namespace ClaudeNativeIO
