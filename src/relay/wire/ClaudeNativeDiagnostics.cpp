/*
 * Writes short JSON progress lines to standard error, each at most once per process and only when
 * the other end belongs to the parent. emit is the entry point: it filters by role, records the
 * line's key in a shared set under a lock, then inspects standard error and sends the text. A
 * socket is judged by its peer's credentials, a pipe by searching the parent's open descriptors
 * under /proc. Any other kind of descriptor, such as a terminal or a regular file, gets nothing.
 */
#include "relay/wire/ClaudeNativeDiagnostics.h"

#include "common/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <set>

namespace ClaudeNativeDiagnostics {

namespace {

struct State {
    std::mutex lock;
    std::set<std::string> emitted;
};

// Created on first use and never freed, so a late emit on another thread
// never meets a destroyed set during exit.
State& state()
{
    static State* shared = new State;
    return *shared;
}

// SO_PEERCRED reports the process recorded when the socket was connected or the pair was made, not
// whoever holds the other end now.
bool peerIsParent(int fd)
{
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof credentials) {
        return false;
    }
    return credentials.pid == ::getppid();
}

// The access mode from a /proc/PID/fdinfo/N text ("flags:\t0100002").
std::optional<int> accessMode(int fdinfoDir, const char* name)
{
    UniqueFd file(::openat(fdinfoDir, name, O_RDONLY | O_CLOEXEC));
    if (!file) return std::nullopt;
    char text[512];
    const ssize_t got = ::read(file.get(), text, sizeof text - 1);
    if (got <= 0) return std::nullopt;
    const std::string_view info(text, static_cast<std::size_t>(got));
    const auto at = info.find("flags:");
    if (at == std::string_view::npos) return std::nullopt;
    auto digits = info.substr(at + 6);
    while (!digits.empty() && (digits.front() == '\t' || digits.front() == ' ')) digits.remove_prefix(1);
    int flags = 0;
    // The kernel prints the flags in octal, hence base 8: "0100002" masked with O_ACCMODE leaves
    // 2, which is O_RDWR.
    const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), flags, 8);
    if (parsed.ec != std::errc{}) return std::nullopt;
    return flags & O_ACCMODE;
}

// A pipe leads back to the parent when the parent itself holds it open for
// reading; a pipe whose reader is some other process (a grandparent that
// handed its own standard error down, say) does not.
bool parentReadsPipe(const struct stat& pipe)
{
    const std::string base = "/proc/" + std::to_string(::getppid());
    UniqueFd fds(::open((base + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd fdinfo(::open((base + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds || !fdinfo) return false;
    DIR* listing = ::fdopendir(fds.get());
    if (!listing) return false;
    // From here the listing owns the descriptor and closedir closes it; without the release it
    // would be closed twice. When fdopendir fails, the UniqueFd still owns it.
    fds.release();
    bool found = false;
    while (!found) {
        const dirent* entry = ::readdir(listing);
        if (!entry) break;
        if (entry->d_name[0] == '.') continue;
        struct stat target {};
        // Flags of 0 follow the /proc link to the open pipe itself, so device and inode can be
        // compared with ours. An entry the parent closed in the meantime fails here and is
        // skipped.
        if (::fstatat(::dirfd(listing), entry->d_name, &target, 0) != 0) continue;
        if (target.st_dev != pipe.st_dev || target.st_ino != pipe.st_ino) continue;
        const auto mode = accessMode(fdinfo.get(), entry->d_name);
        // The parent may hold the write end of the same pipe too, with the same inode, so a match
        // counts only if its mode allows reading. Otherwise the search goes on.
        found = mode && *mode != O_WRONLY;
    }
    ::closedir(listing);
    return found;
}

} // namespace

std::string_view rawValue(Role role)
{
    switch (role) {
    case Role::bridge: return "bridge";
    case Role::relay: return "relay";
    }
    // Reached only by a value outside the enumeration, which yields an empty view.
    return {};
}

std::string_view rawValue(Outcome outcome)
{
    switch (outcome) {
    case Outcome::ok: return "ok";
    case Outcome::failed: return "failed";
    }
    return {};
}

std::string_view rawValue(Stage stage)
{
    switch (stage) {
    case Stage::package: return "package";
    case Stage::candidate: return "candidate";
    case Stage::challenge: return "challenge";
    case Stage::connect: return "connect";
    case Stage::hello: return "hello";
    case Stage::bridgePeer: return "bridge_peer";
    case Stage::hostLive: return "host_live";
    case Stage::primarySlot: return "primary_slot";
    case Stage::proofSent: return "proof_sent";
    case Stage::relayPeer: return "relay_peer";
    case Stage::helloSent: return "hello_sent";
    case Stage::proofReceived: return "proof_received";
    case Stage::proofValidated: return "proof_validated";
    case Stage::proofEmitted: return "proof_emitted";
    case Stage::streamClosed: return "stream_closed";
    }
    return {};
}

// Each stage belongs to exactly one role. With no default case, a new stage that is left out here
// is refused for both roles, and emit drops it silently.
bool allowed(Role role, Stage stage)
{
    switch (stage) {
    case Stage::hello:
    case Stage::bridgePeer:
    case Stage::hostLive:
    case Stage::primarySlot:
    case Stage::proofSent:
        return role == Role::relay;
    case Stage::package:
    case Stage::candidate:
    case Stage::challenge:
    case Stage::connect:
    case Stage::relayPeer:
    case Stage::helloSent:
    case Stage::proofReceived:
    case Stage::proofValidated:
    case Stage::proofEmitted:
    case Stage::streamClosed:
        return role == Role::bridge;
    }
    return false;
}

std::string line(Role role, Stage stage, Outcome outcome)
{
    // The inserted values are fixed words from rawValue, so nothing needs JSON escaping.
    std::string text = "MOVRA_CLAUDE_NATIVE_DIAG {\"v\":1,\"role\":\"";
    text += rawValue(role);
    text += "\",\"stage\":\"";
    text += rawValue(stage);
    text += "\",\"outcome\":\"";
    text += rawValue(outcome);
    text += "\"}\n";
    return text;
}

void emit(Role role, Stage stage, Outcome outcome)
{
    if (!allowed(role, stage)) return;
    std::string key(rawValue(role));
    key += ':';
    key += rawValue(stage);
    key += ':';
    key += rawValue(outcome);
    {
        State& shared = state();
        // When another thread holds the lock, this line is dropped rather than waited for. Its key
        // is not recorded then, so a later call may still write it. The lock is released before
        // any system call on standard error.
        std::unique_lock guard(shared.lock, std::try_to_lock);
        if (!guard.owns_lock()) return;
        // The key is recorded before standard error is examined, so a line refused or lost further
        // down is not tried again.
        if (!shared.emitted.insert(std::move(key)).second) return;
    }

    struct stat target {};
    if (::fstat(STDERR_FILENO, &target) != 0) return;
    const std::string text = line(role, stage, outcome);
    if (S_ISSOCK(target.st_mode)) {
        if (!peerIsParent(STDERR_FILENO)) return;
        // MSG_DONTWAIT keeps the send from blocking without changing the
        // descriptor's flags for anyone else who writes to it.
        [[maybe_unused]] const auto sent = ::send(STDERR_FILENO, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return;
    }
    if (S_ISFIFO(target.st_mode)) {
        const int flags = ::fcntl(STDERR_FILENO, F_GETFL);
        // A blocking pipe is left alone because a full one would stall the write, and setting
        // O_NONBLOCK here would change it for every process sharing the open pipe.
        if (flags < 0 || (flags & O_NONBLOCK) == 0) return;
        if (!parentReadsPipe(target)) return;
        // The line is far shorter than PIPE_BUF, so it goes in whole or, when the pipe lacks room,
        // not at all; the result is ignored either way.
        [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text.data(), text.size());
    }
}

} // namespace ClaudeNativeDiagnostics
