#pragma once

// The frames already written to Claude Code, by request id: a bridge that
// sends a frame again after a lost ack gets the ack again instead of a second
// delivery. Only the latest `capacity` ids are kept, oldest first recording out.
// Every delivered frame is looked up and recorded, so the ids live in a ring of
// reused slots with a flat open-addressed index over them: no node is made or
// freed per frame, and a look-up touches one small array.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class ClaudeDeliveredWindow final {
public:
    explicit ClaudeDeliveredWindow(std::size_t capacity = 4096);
    ClaudeDeliveredWindow(const ClaudeDeliveredWindow&) = delete;
    ClaudeDeliveredWindow& operator=(const ClaudeDeliveredWindow&) = delete;

    std::size_t count() const { return size_; }
    std::optional<std::string> digest(std::string_view id) const;
    // The same without a copy; valid until the next `record`.
    const std::string* find(std::string_view id) const;
    // A re-recorded id keeps its first place in the eviction order.
    void record(std::string_view id, std::string_view digest);

private:
    struct Entry {
        std::string id;
        std::string digest;
        std::size_t hash = 0;
    };
    // A place of the index: a slot of `ring_` and the low half of its id's
    // hash, which settles most comparisons without touching the ring.
    struct Place {
        std::uint32_t slot;
        std::uint32_t hash;
    };
    static constexpr std::uint32_t vacant = UINT32_MAX;
    // Where `id` sits in the index, or the vacant place where it would go.
    std::size_t place(std::string_view id, std::size_t hash) const;
    void unindex(std::uint32_t slot);

    std::vector<Entry> ring_;
    std::size_t head_ = 0; // the oldest recording
    std::size_t size_ = 0;
    // Linear probing over at least twice the capacity, so probes stay short.
    std::vector<Place> index_;
    std::size_t mask_ = 0;
};
