#pragma once

// The stop-for-update handshake between the desktop app and the receiver app:
// the owner of the receiver state root, one stop attempt, and the receiver's
// memory of the attempt it holds.

#include <cstdint>
#include <optional>
#include <string>

namespace ReceiverUpdateTermination {

struct Owner {
    std::int32_t pid = 0;
    std::string instance;
    std::string nonce;
    std::string endpoint;
    std::string scope;

    bool operator==(const Owner&) const = default;
};

struct Attempt {
    std::string id;
    Owner owner;
    std::int32_t receiverPID = 0;
    std::int64_t deadlineMs = 0;

    bool operator==(const Attempt&) const = default;
};

struct StopState {
    std::optional<Attempt> attempt{};
    // The person stopped the receiver; never cleared.
    bool explicitlyStopped = false;
    // The service stop for the held attempt completed with acknowledgement and no person stop.
    bool ready = false;
    // The service stop for the held attempt completed, acknowledged or not.
    bool finished = false;

    bool operator==(const StopState&) const = default;
};

} // namespace ReceiverUpdateTermination
