/*
 * Establishes which process is at the other end of a local socket and that it runs the same signed
 * code as an expected file. peer() ties the pieces together: it takes the socket's credentials, a
 * token and a process stamp, compares the code hashes of the running executable and the file, then
 * reads path, stamp and token again. Pids can be reused, so each result is accepted only when the
 * identity read before the work equals the one read after it. Failures are returned and no partial
 * result escapes.
 */
#include "platform/ClaudeNativeTrust.h"

#include "common/UniqueFd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#ifndef SO_PEERPIDFD
// Defined here for system headers that lack the name. A kernel that does not know the option fails
// the getsockopt call, and peerPidfd() takes its fallback.
#define SO_PEERPIDFD 77
#endif

namespace ClaudeNativeTrust {

namespace {

constexpr std::string_view deletedSuffix = " (deleted)";

std::expected<std::string, Platform::Failure> executableAt(int procDirectory)
{
    char buffer[4096] = {};
    const ssize_t length = ::readlinkat(procDirectory, "exe", buffer, sizeof buffer);
    // A result that fills the buffer may have been cut, and a cut path could name a different
    // file.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::unexpected(Platform::Failure::proof);
    std::string path(buffer, static_cast<std::size_t>(length));
    // The kernel marks code whose file was removed or replaced on disk; such a
    // process never matches a file, whatever the name.
    if (path.front() != '/' || path.ends_with(deletedSuffix)) return std::unexpected(Platform::Failure::proof);
    return path;
}

std::expected<ucred, Platform::Failure> peerCredentials(int socket)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    // The kernel reports pid 0 for a peer that is not visible in this pid namespace; no process
    // can be looked up from that.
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
    // This descriptor refers to the peer itself rather than to whatever holds its pid now, so it
    // is preferred over opening by number.
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof pidfd && pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        return UniqueFd(pidfd);
    }
    // Kernels before 6.5: pin the pid as it is now; the stamps taken around
    // the check catch a reuse in between.
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

} // namespace

std::expected<std::string, Platform::Failure> executable(std::int32_t pid)
{
    auto directory = ClaudeProcessStamp::openProcess(pid);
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

// Verifies the code a live process runs. The proc directory is opened once and the stamp, the link
// and the executable are all read through it, with the stamp read on both sides of the
// verification. A process that exits, or changes its stamp, while the signature is being checked
// is refused.
std::expected<CodeSignature::StaticCode, Platform::Failure> runningCode(std::int32_t pid, const CodeRequirement* requirement)
{
    auto directory = ClaudeProcessStamp::openProcess(pid);
    if (!directory) return std::unexpected(directory.error());
    const auto before = ClaudeProcessStamp::readAt(directory->get(), pid);
    if (!before) return std::unexpected(before.error());
    const auto path = executableAt(directory->get());
    if (!path) return std::unexpected(path.error());
    // The exe link opens the very file the process was started from, even when
    // its path now names another file.
    UniqueFd code(::openat(directory->get(), "exe", O_RDONLY | O_CLOEXEC));
    if (!code) return std::unexpected(Platform::Failure::proof);
    auto verified = CodeSignature::verifyDescriptor(code.get(), *path, requirement);
    if (!verified) return std::unexpected(Platform::Failure::proof);
    const auto after = ClaudeProcessStamp::readAt(directory->get(), pid);
    if (!after || *after != *before) return std::unexpected(Platform::Failure::proof);
    return std::move(*verified);
}

std::expected<Token, Platform::Failure> token(int socket)
{
    const auto credentials = peerCredentials(socket);
    if (!credentials) return std::unexpected(credentials.error());
    // The pidfd must be taken before the proc directory is opened; the signal check at the end
    // relies on that order to show that both describe one process.
    UniqueFd pidfd = peerPidfd(socket, credentials->pid);
    if (!pidfd) return std::unexpected(Platform::Failure::proof);
    // The inode number becomes part of the token. On kernels with pidfs it tells processes apart;
    // where pidfds share one anonymous inode, the start ticks have to make the difference.
    struct stat status {};
    if (::fstat(pidfd.get(), &status) != 0) return std::unexpected(Platform::Failure::proof);
    auto directory = ClaudeProcessStamp::openProcess(credentials->pid);
    if (!directory) return std::unexpected(directory.error());
    const auto fields = ClaudeProcessStamp::readStatAt(directory->get());
    if (!fields || fields->pid != credentials->pid) return std::unexpected(Platform::Failure::proof);
    // The pidfd's process still exists, so the pid was never free since the
    // directory was opened: the directory describes that very process.
    if (::syscall(SYS_pidfd_send_signal, pidfd.get(), 0, nullptr, 0) != 0) return std::unexpected(Platform::Failure::proof);
    return Token{
        .pid = credentials->pid,
        .uid = credentials->uid,
        .gid = credentials->gid,
        .startTicks = fields->startTicks,
        .pidInode = static_cast<std::uint64_t>(status.st_ino),
    };
}

std::expected<ClaudeProcessStamp, Platform::Failure> peer(int socket, const std::string& expectedPath,
                                                          const std::function<void()>& duringCheck)
{
    const auto credentials = peerCredentials(socket);
    // The peer must belong to this process's real user, which is settled before anything about its
    // code is examined.
    if (!credentials || credentials->uid != ::getuid()) return std::unexpected(Platform::Failure::proof);
    const std::int32_t pid = credentials->pid;
    const auto first = token(socket);
    if (!first) return std::unexpected(first.error());
    const auto stamp = ClaudeProcessStamp::read(pid);
    if (!stamp) return std::unexpected(stamp.error());
    std::uint64_t seconds = 0, microseconds = 0;
    // The token holds raw start ticks and the stamp holds seconds and microseconds. Converting the
    // ticks allows the two separate reads to be compared, so a pid that changed hands between them
    // is noticed.
    ClaudeProcessStamp::splitTicks(first->startTicks, seconds, microseconds);
    if (first->pid != pid || stamp->seconds != seconds || stamp->microseconds != microseconds) {
        return std::unexpected(Platform::Failure::proof);
    }
    // No requirement is passed for either the file or the process; what binds them is the equality
    // of their code hashes below.
    const auto file = staticCode(expectedPath);
    if (!file) return std::unexpected(file.error());
    const auto running = runningCode(pid);
    if (!running) return std::unexpected(running.error());
    if (codeHash(*running) != codeHash(*file)) return std::unexpected(Platform::Failure::proof);
    // The callback runs after the code comparison and before the second round of reads, so an
    // identity change during it is still seen by the checks that follow.
    if (duringCheck) duringCheck();
    const auto path = executable(pid);
    // The comparison is textual and resolves no links, so expectedPath must be the absolute,
    // resolved path that the kernel reports.
    if (!path || *path != expectedPath) return std::unexpected(Platform::Failure::proof);
    const auto freshStamp = ClaudeProcessStamp::read(pid);
    if (!freshStamp || *freshStamp != *stamp) return std::unexpected(Platform::Failure::proof);
    // The second token comes from the same socket and must match the first, so the pid, start time
    // and pidfd inode have held throughout.
    const auto freshToken = token(socket);
    if (!freshToken || *freshToken != *first) return std::unexpected(Platform::Failure::proof);
    return *stamp;
}

} // namespace ClaudeNativeTrust
