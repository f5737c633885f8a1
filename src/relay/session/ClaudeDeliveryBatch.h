#pragma once

// Frames the relay has taken from its primary and not yet written: their
// lines for Claude Code, their acks in frame order, and the ids and received
// bytes to record once written. The received bytes stay in the line reader's
// regions, which the batch holds. Every buffer is kept from batch to batch,
// so that a frame costs no allocation of its own.

#include "relay/session/ClaudeDeliveredWindow.h"
#include "relay/session/ClaudeLineReader.h"
#include "relay/wire/ClaudeSessionFrames.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ClaudeDeliveryBatch {
    static constexpr std::size_t batchLimit = 256;
    static constexpr std::size_t outputRoom = 1 << 20;
    // In place, so that the writer's pass over a batch's records reads and
    // writes one array.
    struct Record {
        InlineText<ClaudeDeliveredWindow::maxLength> id;
        std::size_t hash = 0; // of the id
        std::string_view raw; // the frame as received, in a region `held`
        std::array<char, 64> digest; // of the received bytes, made beside the batch's write
    };
    std::string output;
    std::string acks;
    std::size_t count = 0;
    std::vector<Record> records; // the first `recorded` are this batch's
    std::size_t recorded = 0;
    // Open addressing by the id's hash: one past each record's place, 0 where
    // free. A repeat is looked for in a batch for every frame.
    static constexpr std::size_t indexSize = 4 * batchLimit;
    std::array<std::uint16_t, indexSize> index{};
    std::vector<ClaudeLineReader::Region> held;

    bool empty() const { return count == 0; }
    std::size_t size() const { return count; }

    // What every frame does, defined here so that the frame loop inlines it.
    void acknowledge(std::string_view id)
    {
        ClaudeSessionFrames::appendAckLine(acks, id);
        ++count;
    }
    // Takes a frame's id and received bytes into the batch; false, and
    // nothing taken, for an id the delivered window cannot hold. The bytes
    // must stay put until `clear`: see `keep`.
    bool record(std::string_view id, std::size_t hash, std::string_view bytes)
    {
        if (recorded == records.size()) records.emplace_back();
        Record& slot = records[recorded];
        if (!slot.id.assign(id)) return false;
        ++recorded;
        slot.hash = hash;
        slot.raw = bytes;
        // The batch goes out at batchLimit frames, so the table is never more than a quarter full.
        std::size_t at = hash % indexSize;
        while (index[at] != 0) at = (at + 1) % indexSize;
        index[at] = static_cast<std::uint16_t>(recorded);
        return true;
    }
    // Holds the region of the reader's line last taken until `clear`.
    void keep(ClaudeLineReader& reader)
    {
        const auto region = reader.region();
        if (!held.empty() && held.back() == region) return;
        reader.hold(region);
        held.push_back(region);
    }
    // The received bytes of a frame taken into this batch under `id`.
    std::optional<std::string_view> queued(std::string_view id, std::size_t hash) const
    {
        for (std::size_t at = hash % indexSize; index[at] != 0; at = (at + 1) % indexSize) {
            const Record& record = records[index[at] - 1U];
            if (record.hash == hash && record.id.view() == id) return record.raw;
        }
        return std::nullopt;
    }

    // Makes the digests of the batch's frames, which only `recordInto` reads.
    void digest();
    // Takes the batch's written and digested frames into `window`.
    void recordInto(ClaudeDeliveredWindow& window) const;
    // Empty again, keeping the buffers for the next batch.
    void clear(ClaudeLineReader& reader);
};
