#pragma once

// The challenge proof toward the web service: the challenge is checked against
// this account, resource, device, instance and key, signed inside its time
// window, and the session credential that comes back is validated before it
// is handed to the receiver service. Pure functions.

#include "desktop/onboarding/ReceiverBootstrapIdentity.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ReceiverBootstrapCredential {
    std::string deviceID;
    std::string connectionID;
    nlohmann::json response; // the 14 keys, rebuilt from the validated values
};

namespace ReceiverBootstrapProof {

inline constexpr std::string_view tag = "movra-desktop-receiver/v1";
inline constexpr std::size_t maximumChallengeBytes = 16384;
inline constexpr std::size_t maximumCredentialBytes = 32768;
inline constexpr std::size_t maximumEncodedBytes = 16384;
inline constexpr std::size_t maximumTokenBytes = 8192;

struct Invalid {
    enum class Kind : std::uint8_t {
        brieflyAhead,     // sign again after `seconds`
        response,
        decoding,         // the JSON does not have the expected shape
        challengeBinding,
        expired,
        outsideWindow,
    };
    Kind kind = Kind::response;
    std::int64_t seconds = 0;
    bool operator==(const Invalid&) const = default;
};

// Base64url without padding, and its strict inverse.
std::string encode(std::span<const std::uint8_t> bytes);
std::expected<std::vector<std::uint8_t>, Invalid> decode(std::string_view text);

// {"challenge_token", "signature"} for the session request.
std::expected<std::map<std::string, std::string>, Invalid> sign(std::string_view challenge,
                                                                const ReceiverBootstrapIdentity& identity,
                                                                std::string_view accountID, std::string_view instanceID,
                                                                std::string_view resource, std::int64_t now);

std::expected<ReceiverBootstrapCredential, Invalid> credential(std::string_view body,
                                                               const ReceiverBootstrapIdentity& identity,
                                                               std::string_view accountID, std::string_view instanceID,
                                                               std::string_view resource);

} // namespace ReceiverBootstrapProof
