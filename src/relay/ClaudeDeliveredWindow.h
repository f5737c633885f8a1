#pragma once

// The frames already written to Claude Code, by request id: a bridge that
// sends a frame again after a lost ack gets the ack again instead of a second
// delivery. Only the latest `capacity` ids are kept, oldest first recording out.
// Every delivered frame is recorded, so the ids live in a ring of reused
// slots with an index over them rather than in nodes made and freed per frame.

#include <cstddef>
#include <memory_resource>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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
    };
    // Never resized after construction: the index holds views of its ids.
    std::vector<Entry> ring_;
    std::size_t head_ = 0; // the oldest recording
    std::size_t size_ = 0;
    // The index's nodes come from a pool that takes back those of evicted
    // ids, so a full window records a frame without an allocation.
    std::pmr::unsynchronized_pool_resource pool_;
    std::pmr::unordered_map<std::string_view, std::size_t> index_{&pool_};
};
