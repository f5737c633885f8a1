#pragma once

// The frames already written to Claude Code, by request id: a bridge that
// sends a frame again after a lost ack gets the ack again instead of a second
// delivery. Only the latest `capacity` ids are kept, oldest first recording out.

#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

struct ClaudeDeliveredWindow {
    std::unordered_map<std::string, std::string> digests;
    std::vector<std::string> order;
    std::size_t head = 0;
    std::size_t capacity = 4096;

    std::size_t count() const { return digests.size(); }
    std::optional<std::string> digest(const std::string& id) const;
    // A re-recorded id keeps its first place in the eviction order.
    void record(const std::string& id, const std::string& digest);
};
