#include "relay/session/ClaudeDeliveredWindow.h"

#include <bit>
#include <functional>

ClaudeDeliveredWindow::ClaudeDeliveredWindow(std::size_t capacity)
    : ring_(capacity), index_(std::bit_ceil(2 * capacity + 1), Place{vacant, 0}), mask_(index_.size() - 1)
{
}

std::optional<std::string> ClaudeDeliveredWindow::digest(std::string_view id) const
{
    const auto found = find(id, std::hash<std::string_view>{}(id));
    if (!found) return std::nullopt;
    return std::string(*found);
}

std::size_t ClaudeDeliveredWindow::place(std::string_view id, std::size_t hash) const
{
    const auto low = static_cast<std::uint32_t>(hash);
    for (std::size_t at = hash & mask_;; at = (at + 1) & mask_) {
        const Place here = index_[at];
        if (here.slot == vacant || (here.hash == low && ring_[here.slot].id.view() == id)) return at;
    }
}

std::optional<std::string_view> ClaudeDeliveredWindow::find(std::string_view id, std::size_t hash) const
{
    const std::uint32_t slot = index_[place(id, hash)].slot;
    if (slot == vacant) return std::nullopt;
    return ring_[slot].digest.view();
}

// Takes `slot` out of the index and moves later members of its probe run back,
// so that no look-up stops early at the hole (no tombstones to pile up).
void ClaudeDeliveredWindow::unindex(std::uint32_t slot)
{
    std::size_t hole = ring_[slot].hash & mask_;
    while (index_[hole].slot != slot) hole = (hole + 1) & mask_;
    index_[hole].slot = vacant;
    for (std::size_t at = (hole + 1) & mask_; index_[at].slot != vacant; at = (at + 1) & mask_) {
        const std::size_t home = index_[at].hash & mask_;
        // Moved back only when its home is not between the hole and here.
        if (((at - home) & mask_) >= ((at - hole) & mask_)) {
            index_[hole] = index_[at];
            index_[at].slot = vacant;
            hole = at;
        }
    }
}

bool ClaudeDeliveredWindow::record(std::string_view id, std::string_view value)
{
    return record(id, std::hash<std::string_view>{}(id), value);
}

bool ClaudeDeliveredWindow::record(std::string_view id, std::size_t hash, std::string_view value)
{
    if (id.size() > maxLength || value.size() > maxLength) return false;
    if (ring_.empty()) return true;
    if (const std::uint32_t known = index_[place(id, hash)].slot; known != vacant) {
        ring_[known].digest.assign(value);
        return true;
    }
    std::size_t slot = 0;
    if (size_ == ring_.size()) {
        slot = head_;
        unindex(static_cast<std::uint32_t>(slot));
        head_ = (head_ + 1) % ring_.size();
    } else {
        slot = (head_ + size_) % ring_.size();
        ++size_;
    }
    Entry& entry = ring_[slot];
    entry.id.assign(id);
    entry.digest.assign(value);
    entry.hash = hash;
    // Looked up again: the eviction above may have moved the vacant place.
    index_[place(id, hash)] = Place{static_cast<std::uint32_t>(slot), static_cast<std::uint32_t>(hash)};
    return true;
}
