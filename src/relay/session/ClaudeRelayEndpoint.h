#pragma once

// The relay's listening socket file: created 0600 in the relay socket
// directory, and removed at the end only while the path still names the very
// file this endpoint bound, so a socket another process has since put there
// survives.

#include "common/UniqueFd.h"
#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/session/ClaudeNativeSocket.h"

#include <sys/types.h>

#include <expected>
#include <memory>
#include <optional>
#include <string>

class ClaudeRelayEndpoint final {
public:
    // Socket, bind, identity, mode 0600, listen (backlog 16), non-blocking;
    // protocolFailure at the first step that fails, with nothing left open.
    static std::expected<ClaudeRelayEndpoint, ClaudeNativeFailure> create(const std::string& path);

    ClaudeRelayEndpoint(ClaudeRelayEndpoint&&) noexcept = default;
    ClaudeRelayEndpoint& operator=(ClaudeRelayEndpoint&&) noexcept = default;

    int fd() const { return listener_.get(); }
    const std::string& path() const { return path_; }

    enum class AcceptError { retry, fatal };
    // One waiting connection, made non-blocking; a connection whose flags
    // cannot be set is closed and reported as `retry`.
    std::expected<std::shared_ptr<ClaudeNativeSocket>, AcceptError> accept() const;

    // Unlinks the path when it still names the bound file (same device and inode).
    void remove() const;
    void close() { listener_.reset(); }

private:
    ClaudeRelayEndpoint(UniqueFd listener, std::string path, dev_t device, ino_t inode)
        : listener_(std::move(listener)), path_(std::move(path)), device_(device), inode_(inode) {}

    UniqueFd listener_;
    std::string path_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
