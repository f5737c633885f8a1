/*
 * Derives the display environment from a bundle identifier and a service endpoint, which must
 * agree: a development identifier with a production endpoint gives unknown, and so does a missing
 * value.
 */
#include "receiver/core/ReceiverHostEnvironment.h"

#include "receiver/core/ReceiverEndpoints.h"

namespace ReceiverHostPresentation {

Environment resolve(std::optional<std::string_view> identifier, std::optional<std::string_view> endpoint)
{
    if (!identifier || !endpoint) return Environment::unknown;
    if (*identifier == "com.movra.desktop-receiver" && ReceiverEndpoints::isDevelopment(*endpoint)) {
        return Environment::dev;
    }
    if (*identifier == "com.movra.desktop-receiver.prod" && ReceiverEndpoints::isProduction(*endpoint)) {
        return Environment::production;
    }
    return Environment::unknown;
}

} // namespace ReceiverHostPresentation
