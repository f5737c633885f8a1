#pragma once

// The one error of the Claude session relay, the host bridge and the RPC
// client, and the process-level error code each kind ends in.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

enum class ClaudeNativeFailure {
    unsupported,      // an invocation or calling engine this system does not serve
    proof,            // an identity, signature, stamp or peer check failed
    protocolFailure,  // descriptor IO failed or timed out, or a line was malformed
    uncertain,        // a submitted RPC may or may not have been carried out
};

// "HOST_UNSUPPORTED", "HOST_PROOF_UNAVAILABLE" or "DELIVERY_UNCERTAIN".
std::string_view errorCode(ClaudeNativeFailure failure);

// A failure of one step: either one of our kinds, or an error of a platform
// facility (the JSON reader or writer, a directory listing) passed on as it
// came. The latter ends the process like `proof` does.
struct ClaudeNativeError {
    std::optional<ClaudeNativeFailure> failure;
    std::string platformDescription;

    ClaudeNativeError(ClaudeNativeFailure kind) : failure(kind) {} // NOLINT: a kind is an error
    static ClaudeNativeError platform(std::string description)
    {
        ClaudeNativeError error(ClaudeNativeFailure::proof);
        error.failure.reset();
        error.platformDescription = std::move(description);
        return error;
    }

    bool isPlatform() const { return !failure.has_value(); }
    std::string_view errorCode() const;

    friend bool operator==(const ClaudeNativeError& error, ClaudeNativeFailure kind)
    {
        return error.failure == kind;
    }
    friend bool operator==(const ClaudeNativeError&, const ClaudeNativeError&) = default;
};

namespace ClaudeNative {

inline std::unexpected<ClaudeNativeFailure> fail(ClaudeNativeFailure kind) { return std::unexpected(kind); }
inline std::unexpected<ClaudeNativeError> failed(ClaudeNativeFailure kind) { return std::unexpected(ClaudeNativeError(kind)); }

} // namespace ClaudeNative
