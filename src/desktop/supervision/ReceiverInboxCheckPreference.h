#pragma once

// "inbox-check.json": how often the receiver service checks the account inbox.
// The desktop app writes it and shows it; the receiver service reads it.

#include "desktop/supervision/ReceiverConsentStore.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

struct ReceiverInboxCheckPreference {
    static constexpr std::string_view file = "inbox-check.json";
    static constexpr std::int64_t currentVersion = 1;

    std::int64_t version = currentVersion;
    std::int64_t minutes = 30;

    bool operator==(const ReceiverInboxCheckPreference&) const = default;

    // Both keys present as integers; other keys are ignored. Values are not
    // judged here: a later version or another interval still decodes.
    static std::optional<ReceiverInboxCheckPreference> decode(std::string_view bytes);
    // {"minutes": minutes, "version": 1}; absent only if the encoder fails.
    static std::optional<std::string> encode(std::int64_t minutes);

    // The interval offered at a picker position (0: 30 minutes, 1: 60), or
    // absent for any other position, no selection included.
    static std::optional<std::int64_t> minutesAt(int index);
    // The picker position that shows what the store read: 0 when there is no
    // file, the interval's position for a version-1 file of 30 or 60 minutes,
    // and nothing for a store failure or any other content.
    static std::optional<int> selection(const std::expected<std::optional<std::string>, ReceiverConsentStore::Unsafe>& read);
};
