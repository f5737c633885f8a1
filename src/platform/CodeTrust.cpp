#include "platform/CodeTrust.h"

#include "common/UniqueFd.h"
#include "platform/ProcessStamp.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace CodeTrust {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::expected<std::string, Platform::Failure> executableAt(int procDirectory)
{
    auto path = ProcessStamp::executableAt(procDirectory);
    // The kernel marks code whose file was removed or replaced on disk; such a
    // process never matches a file, whatever the name.
    if (!path || path->ends_with(deletedSuffix)) return std::unexpected(Platform::Failure::proof);
    return std::move(*path);
}

std::expected<ucred, Platform::Failure> peerCredentials(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 || length != sizeof credentials
        || credentials.pid <= 0) {
        return std::unexpected(Platform::Failure::proof);
    }
    return credentials;
}

UniqueFd peerPidfd(int socket, pid_t pid)
{
    int pidfd = -1;
    socklen_t length = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0) {
        UniqueFd owned(pidfd);
        if (length != sizeof pidfd || !owned) return UniqueFd();
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return owned;
    }
    // Kernels before 6.5 do not know the option: pin the pid as it is now;
    // the stamps taken around the check catch a reuse in between. Any other
    // failure (a peer that has already ended, say) is no peer: its pid may
    // name another process by now.
    if (errno != ENOPROTOOPT) return UniqueFd();
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

} // namespace

std::expected<std::string, Platform::Failure> executable(std::int32_t pid)
{
    auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::unexpected(directory.error());
    return executableAt(directory->get());
}

std::expected<CodeSignature::StaticCode, Platform::Failure> staticCode(const std::string& path, const CodeRequirement* requirement)
{
    auto code = CodeSignature::verify(path, requirement);
    if (!code) return std::unexpected(Platform::Failure::proof);
    return std::move(*code);
}

CodeHash codeHash(const CodeSignature::StaticCode& code)
{
    return code.signing.codeHash;
}

std::expected<CodeSignature::StaticCode, Platform::Failure> runningCode(std::int32_t pid, const CodeRequirement* requirement)
{
    auto directory = ProcessStamp::openProcess(pid);
    if (!directory) return std::unexpected(directory.error());
    const auto before = ProcessStamp::readAt(directory->get(), pid);
    if (!before) return std::unexpected(before.error());
    const auto path = executableAt(directory->get());
    if (!path) return std::unexpected(path.error());
    // The exe link opens the very file the process was started from, even when
    // its path now names another file.
    UniqueFd code(::openat(directory->get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!code) return std::unexpected(Platform::Failure::proof);
    auto verified = CodeSignature::verifyDescriptor(code.get(), *path, requirement);
    if (!verified) return std::unexpected(Platform::Failure::proof);
    const auto after = ProcessStamp::readAt(directory->get(), pid);
    if (!after || *after != *before) return std::unexpected(Platform::Failure::proof);
    return std::move(*verified);
}

namespace {

// The peer's pid, credentials and pidfd inode, and its /proc directory opened
// while the pidfd held the process: the directory describes that very process.
struct PinnedPeer {
    Token token;
    UniqueFd directory;
};

std::expected<PinnedPeer, Platform::Failure> pinPeer(int socket)
{
    const auto credentials = peerCredentials(socket);
    if (!credentials) return std::unexpected(credentials.error());
    UniqueFd pidfd = peerPidfd(socket, credentials->pid);
    if (!pidfd) return std::unexpected(Platform::Failure::proof);
    struct stat status {};
    if (::fstat(pidfd.get(), &status) != 0) return std::unexpected(Platform::Failure::proof);
    auto directory = ProcessStamp::openProcess(credentials->pid);
    if (!directory) return std::unexpected(directory.error());
    // The pidfd's process still exists, so the pid was never free since the
    // directory was opened.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) return std::unexpected(Platform::Failure::proof);
    return PinnedPeer{
        .token = Token{.pid = credentials->pid, .uid = credentials->uid, .gid = credentials->gid,
                       .pidInode = static_cast<std::uint64_t>(status.st_ino)},
        .directory = std::move(*directory),
    };
}

} // namespace

std::expected<Token, Platform::Failure> token(int socket)
{
    auto pinned = pinPeer(socket);
    if (!pinned) return std::unexpected(pinned.error());
    const auto fields = ProcessStamp::readStatAt(pinned->directory.get());
    if (!fields || fields->pid != pinned->token.pid) return std::unexpected(Platform::Failure::proof);
    pinned->token.startTicks = fields->startTicks;
    return pinned->token;
}

std::expected<ProcessStamp, Platform::Failure> peer(int socket, const std::string& expectedPath,
                                                          const std::function<void()>& duringCheck)
{
    // Every look-up of the peer goes through one pinned /proc directory: one
    // snapshot before the signature work and one after, plus the socket's own
    // identity of the peer, again at the end.
    const auto pinned = pinPeer(socket);
    if (!pinned || pinned->token.uid != ::getuid()) return std::unexpected(Platform::Failure::proof);
    const std::int32_t pid = pinned->token.pid;
    const int directory = pinned->directory.get();
    const auto stamp = ProcessStamp::readAt(directory, pid);
    if (!stamp) return std::unexpected(stamp.error());

    const auto file = staticCode(expectedPath);
    if (!file) return std::unexpected(file.error());
    const auto path = executableAt(directory);
    if (!path || *path != expectedPath) return std::unexpected(Platform::Failure::proof);
    // The exe link opens the very file the process was started from, even when
    // its path now names another file.
    UniqueFd code(::openat(directory, "exe", O_RDONLY | O_CLOEXEC));
    if (!code) return std::unexpected(Platform::Failure::proof);
    const auto running = CodeSignature::verifyDescriptor(code.get(), *path, nullptr);
    if (!running || codeHash(*running) != codeHash(*file)) return std::unexpected(Platform::Failure::proof);
    if (duringCheck) duringCheck();

    const auto pathAgain = executableAt(directory);
    if (!pathAgain || *pathAgain != expectedPath) return std::unexpected(Platform::Failure::proof);
    const auto freshStamp = ProcessStamp::readAt(directory, pid);
    if (!freshStamp || *freshStamp != *stamp) return std::unexpected(Platform::Failure::proof);
    const auto credentials = peerCredentials(socket);
    if (!credentials || credentials->pid != pid || credentials->uid != pinned->token.uid
        || credentials->gid != pinned->token.gid) {
        return std::unexpected(Platform::Failure::proof);
    }
    const UniqueFd pidfd = peerPidfd(socket, pid);
    struct stat status {};
    if (!pidfd || ::fstat(pidfd.get(), &status) != 0 || static_cast<std::uint64_t>(status.st_ino) != pinned->token.pidInode) {
        return std::unexpected(Platform::Failure::proof);
    }
    return *stamp;
}

} // namespace CodeTrust
