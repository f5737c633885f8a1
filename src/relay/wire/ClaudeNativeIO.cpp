#include "relay/wire/ClaudeNativeIO.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>

namespace ClaudeNativeIO {

namespace {

std::unexpected<ClaudeNativeFailure> fail() { return std::unexpected(ClaudeNativeFailure::protocolFailure); }

Deadline deadlineAfter(Seconds timeout)
{
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(timeout);
}

enum class Kind { socket, pipe, other };

std::expected<Kind, ClaudeNativeFailure> kindOf(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) return fail();
    if (S_ISSOCK(status.st_mode)) return Kind::socket;
    if (S_ISFIFO(status.st_mode)) return Kind::pipe;
    return Kind::other;
}

// Bytes waiting in a socket or pipe, so one look can take all of them.
std::size_t queued(int fd)
{
    int count = 0;
    if (::ioctl(fd, FIONREAD, &count) != 0 || count < 0) return 0;
    return static_cast<std::size_t>(count);
}

bool retryable(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// Takes `count` bytes that a peek has already seen off the descriptor.
Result<void> consume(int fd, Kind kind, char* into, std::size_t count, Deadline deadline)
{
    while (count > 0) {
        const ssize_t got = kind == Kind::socket ? ::recv(fd, into, count, MSG_DONTWAIT) : ::read(fd, into, count);
        if (got > 0) {
            into += got;
            count -= static_cast<std::size_t>(got);
            continue;
        }
        if (got == 0) return fail();
        if (errno == EINTR) continue;
        if (!retryable(errno)) return fail();
        if (!wait(fd, POLLIN, deadline)) return fail();
    }
    return {};
}

// A private pipe that tee() copies a pipe's queued bytes into without taking
// them, so a pipe can be looked into like a socket with MSG_PEEK.
class PipePeek final {
public:
    PipePeek()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
            read_.reset(ends[0]);
            write_.reset(ends[1]);
        }
    }
    bool usable() const { return read_.valid(); }
    static constexpr std::size_t capacity = 65536; // a new pipe's size

    ssize_t peek(int fd, char* into, std::size_t count)
    {
        const ssize_t copied = ::tee(fd, write_.get(), count, SPLICE_F_NONBLOCK);
        if (copied <= 0) return copied;
        std::size_t left = static_cast<std::size_t>(copied);
        while (left > 0) {
            const ssize_t got = ::read(read_.get(), into, left);
            if (got <= 0) {
                if (got < 0 && errno == EINTR) continue;
                errno = EIO;
                return -1;
            }
            into += got;
            left -= static_cast<std::size_t>(got);
        }
        return copied;
    }

private:
    UniqueFd read_;
    UniqueFd write_;
};

} // namespace

Result<void> wait(int fd, std::int16_t events, Deadline deadline)
{
    for (;;) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return fail();
        // At most a second a call, so the deadline is looked at again at least
        // that often; ppoll takes the rest exactly instead of spinning on a
        // millisecond rounded down to zero.
        const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::min<Clock::duration>(left, std::chrono::seconds(1)));
        timespec pause{};
        pause.tv_sec = static_cast<time_t>(slice.count() / 1'000'000'000);
        pause.tv_nsec = static_cast<long>(slice.count() % 1'000'000'000);
        pollfd entry{fd, events, 0};
        const int ready = ::ppoll(&entry, 1, &pause, nullptr);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return fail();
        }
        if (ready == 0) continue;
        if ((entry.revents & (POLLERR | POLLNVAL)) != 0) return fail();
        return {};
    }
}

Result<std::string> line(int fd, std::size_t max, Seconds timeout)
{
    const Deadline deadline = deadlineAfter(timeout);
    const auto kind = kindOf(fd);
    if (!kind) return fail();

    // Sockets and pipes are looked into in large chunks and only the bytes up
    // to the line feed are taken; anything else is read a byte at a time.
    // Either way the bytes after the line feed stay for the next reader.
    std::optional<PipePeek> pipePeek;
    if (*kind == Kind::pipe) {
        pipePeek.emplace();
        if (!pipePeek->usable()) pipePeek.reset();
    }
    const bool peeking = *kind == Kind::socket || pipePeek.has_value();

    std::string buffer;
    for (;;) {
        if (buffer.size() >= max) return fail();
        if (!wait(fd, POLLIN, deadline)) return fail();
        const std::size_t start = buffer.size();
        std::size_t window = 1;
        if (peeking) {
            window = std::max<std::size_t>(queued(fd), 1);
            if (pipePeek) window = std::min(window, PipePeek::capacity);
        }
        window = std::min(window, max - start);
        ssize_t got = -1;
        int error = 0;
        buffer.resize_and_overwrite(start + window, [&](char* data, std::size_t) {
            char* into = data + start;
            if (*kind == Kind::socket) {
                got = ::recv(fd, into, window, MSG_PEEK | MSG_DONTWAIT);
            } else if (pipePeek) {
                got = pipePeek->peek(fd, into, window);
            } else {
                got = ::read(fd, into, window);
            }
            error = errno;
            return start + (got > 0 ? static_cast<std::size_t>(got) : 0);
        });
        if (got < 0) {
            if (retryable(error)) continue;
            return fail();
        }
        if (got == 0) return fail();

        const std::size_t seen = static_cast<std::size_t>(got);
        const char* begin = buffer.data() + start;
        const auto* feed = static_cast<const char*>(std::memchr(begin, '\n', seen));
        const std::size_t take = feed ? static_cast<std::size_t>(feed - begin) + 1 : seen;
        if (peeking && !consume(fd, *kind, buffer.data() + start, take, deadline)) return fail();
        if (feed) {
            buffer.resize(start + take - 1);
            return buffer;
        }
        buffer.resize(start + take);
    }
}

Result<std::string> eof(int fd, std::size_t max, Seconds timeout)
{
    const Deadline deadline = deadlineAfter(timeout);
    char chunk[4096];
    std::string result;
    for (;;) {
        if (!wait(fd, POLLIN, deadline)) return fail();
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0) {
            if (retryable(errno)) continue;
            return fail();
        }
        if (got == 0) return result;
        const auto count = static_cast<std::size_t>(got);
        if (count > max - result.size()) return fail();
        result.append(chunk, count);
    }
}

Result<void> write(int fd, std::string_view bytes, Seconds timeout, Bound bound)
{
    if (bytes.empty()) return {};
    Deadline deadline = deadlineAfter(timeout);
    const auto kind = kindOf(fd);
    if (!kind) return fail();
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail();

    // Readiness only promises room for some bytes: a blocking pipe takes at
    // most PIPE_BUF at once without waiting, and a socket is written with
    // MSG_DONTWAIT, so no call can outlast the deadline.
    const bool mayWaitInWrite = *kind != Kind::socket && (flags & O_NONBLOCK) == 0;
    // A write that cannot block is tried at once: there is usually room, and
    // a wait first would cost a system call for nothing.
    bool waited = mayWaitInWrite;
    while (!bytes.empty()) {
        if (waited && !wait(fd, POLLOUT, deadline)) return fail();
        waited = true;
        const std::size_t piece = mayWaitInWrite ? std::min<std::size_t>(bytes.size(), PIPE_BUF) : bytes.size();
        const ssize_t written = *kind == Kind::socket
            ? ::send(fd, bytes.data(), piece, MSG_DONTWAIT | MSG_NOSIGNAL)
            : ::write(fd, bytes.data(), piece);
        if (written < 0) {
            if (retryable(errno)) continue;
            return fail();
        }
        if (written == 0) return fail();
        const std::string_view out = bytes.substr(0, static_cast<std::size_t>(written));
        bytes.remove_prefix(out.size());
        // A line has gone out whole: the next one's time starts now.
        if (bound == Bound::eachLine && out.rfind('\n') != std::string_view::npos) deadline = deadlineAfter(timeout);
    }
    return {};
}

Writer::Writer(int fd) : fd_(fd), try_(Try::none)
{
    const auto kind = kindOf(fd);
    if (kind && *kind == Kind::socket) try_ = Try::send;
    if (kind && *kind == Kind::pipe) try_ = Try::pwrite;
}

Result<void> Writer::write(std::string_view bytes, Seconds timeout, Bound bound)
{
    if (bytes.empty()) return {};
    ssize_t written = -1;
    if (try_ == Try::send) {
        written = ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    } else if (try_ == Try::pwrite) {
        iovec piece{const_cast<char*>(bytes.data()), bytes.size()};
        written = ::pwritev2(fd_, &piece, 1, -1, RWF_NOWAIT);
        // A kernel whose pipes cannot be written this way says so once.
        if (written < 0 && (errno == EOPNOTSUPP || errno == EINVAL)) try_ = Try::none;
    }
    if (written > 0) bytes.remove_prefix(static_cast<std::size_t>(written));
    if (written < 0 && try_ != Try::none && !retryable(errno)) return fail();
    return ClaudeNativeIO::write(fd_, bytes, timeout, bound);
}

Result<void> nonblocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return fail();
    return {};
}

Result<SocketAddress> socketPath(std::string_view path)
{
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos
        || path.size() > maxSocketPathBytes) {
        return fail();
    }
    SocketAddress result{};
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path, path.data(), path.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return result;
}

Result<UniqueFd> connect(std::string_view path)
{
    const auto address = socketPath(path);
    if (!address) return fail();
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return fail();
    if (!nonblocking(socket.get())) return fail();

    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length) != 0) {
        // Linux answers EAGAIN when the listener's backlog is full and leaves
        // the socket unconnected; only EINPROGRESS means the connect goes on.
        if (errno != EINPROGRESS) return fail();
        if (!wait(socket.get(), POLLOUT, deadlineAfter(Seconds{1.0}))) return fail();
        int pending = 0;
        socklen_t size = sizeof pending;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &pending, &size) != 0 || pending != 0) return fail();
    }
    // An unconnected stream socket also polls writable, so ask the kernel.
    sockaddr_un peer{};
    socklen_t peerLength = sizeof peer;
    if (::getpeername(socket.get(), reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) return fail();
    return socket;
}

} // namespace ClaudeNativeIO
