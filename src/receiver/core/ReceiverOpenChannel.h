#pragma once

// The "open" request of a second launch, and later the URLs handed to the
// running receiver: a local stream socket in the state root, one JSON line per
// connection, accepted only from a peer of the same user.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ReceiverOpenChannel final {
public:
    static constexpr std::string_view socketName = "receiver-app.sock";
    static constexpr std::size_t maxLineBytes = 65536;
    // A few silent peers of the same user must neither hold the event loop nor
    // grow memory without bound: each gets a short deadline, and peers past the
    // cap wait in the listen backlog until a slot frees.
    static constexpr std::size_t maxPeers = 16;
    static constexpr std::chrono::milliseconds perPeer{1000};
    using Clock = std::chrono::steady_clock;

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

    // Readable when a peer is waiting or has sent something; for an event
    // loop's notifier.
    int fd() const { return poller_.get(); }
    // Takes waiting connections while fewer than `maxPeers` are open, reads what
    // each peer has sent, and drops peers whose deadline has passed; never
    // blocks. Each peer has `perPeer` from its acceptance to send one line of at
    // most `maxLineBytes` bytes. Peers of another user and malformed lines are
    // dropped.
    std::vector<Message> serve(Clock::time_point now);
    // When the earliest open peer runs out of time; absent without peers.
    std::optional<Clock::time_point> nextDeadline() const;
    std::size_t openPeers() const { return peers_.size(); }

private:
    struct Peer {
        UniqueFd socket;
        std::string line;
        Clock::time_point deadline;
    };

    ReceiverOpenChannel() = default;
    void acceptWaiting(Clock::time_point now);
    // Reads what the peer has; a finished line becomes a message. False once the
    // peer is done (its line read, refused, too long, or its end reached).
    bool readPeer(Peer& peer, std::vector<Message>& messages);
    void watchListener(bool watch);

    UniqueFd directory_;
    UniqueFd listener_;
    UniqueFd poller_;
    bool listenerWatched_ = false;
    std::map<int, Peer> peers_;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};
