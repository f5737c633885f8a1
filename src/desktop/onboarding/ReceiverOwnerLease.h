#pragma once

// The owner lease "app.json": which desktop app instance owns the receiver and
// for which signed-in account. Written only by the consent channel, renewed
// every 5 seconds, void 30 seconds after each write.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

struct ReceiverOwnerLease {
    static constexpr std::string_view file = "app.json";
    static constexpr std::int64_t lifetimeMs = 30000;

    std::string instance;
    std::string nonce;
    std::int32_t appPid = 0;
    std::string endpoint;
    std::optional<std::string> accountId; // absent: "locked"
    std::int64_t expiresAtMs = 0;

    bool operator==(const ReceiverOwnerLease&) const = default;

    // Exactly the eight keys, sorted.
    std::string encode() const;

    // What a preparation reads back: every key required except "accountId",
    // other keys ignored; absent when a key is missing or has another type.
    struct Owner {
        std::int64_t version = 0;
        std::string phase;
        std::string appInstanceId;
        std::string nonce;
        std::int32_t appPid = 0;
        std::string endpoint;
        std::optional<std::string> accountId;
        std::int64_t expiresAt = 0;
    };
    static std::optional<Owner> decode(std::string_view bytes);

    // Whether a lease on disk may be replaced by this instance: it is absent,
    // JSON but not an object, names this instance, or holds a positive 32-bit
    // "appPid" that is this process or no process. An expired lease may be
    // replaced too: its owner stopped renewing it, and its pid may have been
    // taken by an unrelated process that would otherwise block the channel
    // for as long as it lives.
    using ProcessExists = std::function<bool(std::int32_t)>;
    static bool replaceable(const std::optional<std::string>& existing, std::string_view instance,
                            std::int32_t selfPid, std::int64_t nowMs, const ProcessExists& exists);

    // The system's answer: false only for "no such process".
    static bool processExists(std::int32_t pid);
};
