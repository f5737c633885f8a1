#include "relay/session/ClaudeDeliveryBatch.h"

#include "relay/wire/ClaudeSessionWire.h"

void ClaudeDeliveryBatch::digest()
{
    for (std::size_t i = 0; i < recorded; ++i) {
        auto& record = records[i];
        ClaudeSessionWire::hash(record.raw, record.digest);
    }
}

void ClaudeDeliveryBatch::recordInto(ClaudeDeliveredWindow& window) const
{
    for (std::size_t i = 0; i < recorded; ++i) {
        const auto& record = records[i];
        // The batch took only ids the window holds.
        (void)window.record(record.id.view(), record.hash, std::string_view(record.digest.data(), record.digest.size()));
    }
}

void ClaudeDeliveryBatch::clear(ClaudeLineReader& reader)
{
    output.clear();
    acks.clear();
    for (const auto region : held) reader.release(region);
    held.clear();
    // Only the places taken: a batch is most often a frame or two, and the
    // table is 2 KB.
    for (std::size_t i = 0; i < recorded; ++i) {
        std::size_t at = records[i].hash % indexSize;
        while (static_cast<std::size_t>(index[at]) != i + 1) at = (at + 1) % indexSize;
        index[at] = 0;
    }
    recorded = 0;
    count = 0;
}
