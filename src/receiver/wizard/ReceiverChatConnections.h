#pragma once

// The chats connected on this Mac, as far as the wizard's panels carry them.
// The reader of the service's "chatConnections" object and the texts derived
// from a connection belong with the connection lists and extend these records.

#include "receiver/wizard/ReceiverConnectionWizard.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ReceiverConnectionWizard {

struct ChatConnections {
    struct Responsibility {
        std::string channelName{};
        std::string role{};
        std::string description{};
        bool acceptsRequests = false;

        bool operator==(const Responsibility&) const = default;
    };

    struct Inbox {
        std::string id{};
        std::string name{};
        std::optional<std::string> label{};

        bool operator==(const Inbox&) const = default;
    };

    struct Connection {
        std::int64_t id = 0;
        Host host = Host::codex;
        std::optional<std::string> accountName{};
        std::optional<std::string> title{};
        bool receiving = false;
        std::vector<Responsibility> responsibilities{};

        bool operator==(const Connection&) const = default;
    };

    bool available = false;
    double observedAtMs = 0;
    std::vector<Connection> connections{};
    std::int64_t offlineClaude = 0;
};

} // namespace ReceiverConnectionWizard
