#pragma once

// The frames already written to Claude Code, by request id: a bridge that
// sends a frame again after a lost ack gets the ack again instead of a second
// delivery. Only the latest `capacity` ids are kept, oldest first recording out.
// Every delivered frame is looked up and recorded, so the ids live in a ring of
// reused slots with a flat open-addressed index over them, ids and digests
// held in the slots themselves: no node or heap block is made, freed or
// missed in the cache per frame, and a look-up touches one small array.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A text of at most N bytes held in place.
template <std::size_t N>
class InlineText final {
public:
    static_assert(N < 256);
    // False, and nothing changed, for a text of more than N bytes.
    bool assign(std::string_view text)
    {
        if (text.size() > N) return false;
        text.copy(bytes_.data(), text.size());
        size_ = static_cast<std::uint8_t>(text.size());
        return true;
    }
    std::string_view view() const { return {bytes_.data(), size_}; }

private:
    std::array<char, N> bytes_;
    std::uint8_t size_ = 0;
};

class ClaudeDeliveredWindow final {
public:
    // The longest id and digest kept (the relay's are 48 and 64 bytes).
    static constexpr std::size_t maxLength = 64;

    explicit ClaudeDeliveredWindow(std::size_t capacity = 4096);
    ClaudeDeliveredWindow(const ClaudeDeliveredWindow&) = delete;
    ClaudeDeliveredWindow& operator=(const ClaudeDeliveredWindow&) = delete;

    std::size_t count() const { return size_; }
    std::optional<std::string> digest(std::string_view id) const;
    // The same without a copy, with the id's std::hash, which the caller
    // already has; valid until the next `record`.
    std::optional<std::string_view> find(std::string_view id, std::size_t hash) const;
    // A re-recorded id keeps its first place in the eviction order. False,
    // and nothing recorded, for an id or a digest past maxLength.
    bool record(std::string_view id, std::string_view digest);
    bool record(std::string_view id, std::size_t hash, std::string_view digest);

private:
    struct Entry {
        InlineText<maxLength> id;
        InlineText<maxLength> digest;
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
