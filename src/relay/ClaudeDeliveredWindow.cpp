/*
 * Keeps a digest per id in a fixed ring, with an index from id to slot; once full, a new id takes
 * the oldest one's slot.
 */
#include "relay/ClaudeDeliveredWindow.h"

ClaudeDeliveredWindow::ClaudeDeliveredWindow(std::size_t capacity) : ring_(capacity)
{
    index_.reserve(capacity);
}

std::optional<std::string> ClaudeDeliveredWindow::digest(std::string_view id) const
{
    const std::string* found = find(id);
    if (!found) return std::nullopt;
    return *found;
}

const std::string* ClaudeDeliveredWindow::find(std::string_view id) const
{
    const auto found = index_.find(id);
    return found == index_.end() ? nullptr : &ring_[found->second].digest;
}

void ClaudeDeliveredWindow::record(std::string_view id, std::string_view value)
{
    // With zero capacity nothing is kept, and the modulo below never divides by zero.
    if (ring_.empty()) return;
    if (const auto found = index_.find(id); found != index_.end()) {
        ring_[found->second].digest.assign(value);
        return;
    }
    std::size_t slot = 0;
    if (size_ == ring_.size()) {
        slot = head_;
        // Done while the slot still holds the old id, the key to remove.
        index_.erase(ring_[slot].id);
        // With four slots and head 3, slot 3 is reused and head wraps to 0.
        head_ = (head_ + 1) % ring_.size();
    } else {
        slot = (head_ + size_) % ring_.size();
        ++size_;
    }
    Entry& entry = ring_[slot];
    entry.id.assign(id);
    entry.digest.assign(value);
    index_.emplace(entry.id, slot);
}
