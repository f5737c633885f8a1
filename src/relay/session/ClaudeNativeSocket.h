#pragma once

// One connected local stream socket shared by several threads: whole lines are
// sent under a writer lock with a deadline, and stopping it (from any thread)
// shuts it down so that whoever waits on it wakes at once. The descriptor is
// closed only when the last holder releases the object.

#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/wire/ClaudeNativeIO.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <expected>
#include <mutex>
#include <string_view>

class ClaudeNativeSocket final {
public:
    // Takes ownership of a connected, non-blocking descriptor.
    explicit ClaudeNativeSocket(int fd) noexcept : fd_(fd) {}
    ~ClaudeNativeSocket();
    ClaudeNativeSocket(const ClaudeNativeSocket&) = delete;
    ClaudeNativeSocket& operator=(const ClaudeNativeSocket&) = delete;

    int fd() const { return fd_; }
    bool closed() const;
    // Idempotent; never closes the descriptor, so a reader blocked on it sees
    // end of file rather than a reused descriptor number.
    void stop();

    // All bytes within `timeout` seconds, or each of their lines within it
    // (`bound`); protocolFailure on a stopped connection (nothing written), a
    // broken one or at the deadline.
    std::expected<void, ClaudeNativeFailure> send(std::string_view bytes, double timeout,
                                                  ClaudeNativeIO::Bound bound = ClaudeNativeIO::Bound::whole);
    // What the socket takes at once, without waiting for room: the number of
    // bytes written, 0 on a stopped or broken connection.
    std::size_t sendNow(std::string_view bytes);
    // The same, told apart from a stopped or broken connection (protocolFailure).
    std::expected<std::size_t, ClaudeNativeFailure> sendSome(std::string_view bytes);
    // The object as one sorted line of at most 262144 bytes; an encoding
    // failure is passed on and nothing is sent.
    std::expected<void, ClaudeNativeError> sendObject(const nlohmann::json& object, double timeout);

private:
    const int fd_;
    std::mutex writer_;
    // Read before every frame the relay takes and every line it sends.
    std::atomic<bool> ended_ = false;
};
