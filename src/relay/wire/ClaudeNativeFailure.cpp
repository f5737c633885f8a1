/*
 * Maps failure kinds to process-level error codes; proof and protocol failures share one code, and
 * an error without a kind gets that code too.
 */
#include "relay/wire/ClaudeNativeFailure.h"

std::string_view errorCode(ClaudeNativeFailure failure)
{
    switch (failure) {
    case ClaudeNativeFailure::unsupported: return "HOST_UNSUPPORTED";
    case ClaudeNativeFailure::uncertain: return "DELIVERY_UNCERTAIN";
    case ClaudeNativeFailure::proof:
    case ClaudeNativeFailure::protocolFailure: break;
    }
    return "HOST_PROOF_UNAVAILABLE";
}

std::string_view ClaudeNativeError::errorCode() const
{
    return failure ? ::errorCode(*failure) : "HOST_PROOF_UNAVAILABLE";
}
