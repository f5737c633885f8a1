#pragma once

// The "open" request of a second launch, and later the URLs handed to the
// running receiver: a local stream socket in the state root, one JSON line per
// connection, accepted only from a peer of the same user.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReceiverOpenChannel final {
public:
    static constexpr std::string_view socketName = "receiver-app.sock";
    static constexpr std::size_t maxLineBytes = 65536;

    struct Message {
        enum class Kind { open, urls };
        Kind kind = Kind::open;
        std::string root;
        std::vector<std::string> urls;

        bool operator==(const Message&) const = default;
    };

    static std::string encode(const Message& message);
    static std::optional<Message> parse(std::string_view line);

    // Sends one message to the receiver that listens in `root`; false when none
    // answers within the deadline.
    static bool post(const std::string& root, const Message& message, std::chrono::milliseconds deadline);

    // Listens in `root` (the caller holds the root's lock, so a socket left
    // there is stale and replaced).
    static std::optional<ReceiverOpenChannel> listen(const std::string& root);

    ReceiverOpenChannel(ReceiverOpenChannel&&) noexcept = default;
    ReceiverOpenChannel& operator=(ReceiverOpenChannel&&) noexcept = default;
    ~ReceiverOpenChannel();

    // Readable when a peer is waiting; for an event loop's notifier.
    int fd() const { return listener_.get(); }
    // Takes every waiting connection; each gets `perPeer` to send its line.
    // Peers of another user and malformed lines are dropped.
    std::vector<Message> accept(std::chrono::milliseconds perPeer);

private:
    ReceiverOpenChannel() = default;

    UniqueFd directory_;
    UniqueFd listener_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
