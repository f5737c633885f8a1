// The state root alone, apart from the lock and the records, so that the
// executable's hand-over needs nothing more.

#include "receiver/core/ReceiverEndpoints.h"
#include "receiver/core/ReceiverSingleInstance.h"

namespace ReceiverSingleInstance {

// The state folder is chosen in a fixed order: preview has none, then an explicit folder, then the
// endpoint's own. No value means there is no root to lock.
std::optional<std::string> root(const ReceiverPersonality::Arguments& arguments,
                                 const std::optional<std::string>& endpoint, const std::string& home)
{
    if (ReceiverPersonality::contains(arguments, "--preview")) return std::nullopt;
    // The option's presence alone settles the matter: a missing or unusable value gives no root,
    // not the endpoint's, so a mistyped folder cannot land the launch in the regular state.
    if (ReceiverPersonality::contains(arguments, "--state-directory")) {
        const auto value = ReceiverPersonality::optionValue(arguments, "--state-directory");
        if (value && ReceiverPersonality::usableStateDirectory(*value, home)) return value;
        return std::nullopt;
    }
    if (!endpoint) return std::nullopt;
    if (ReceiverEndpoints::isProduction(*endpoint)) return home + "/Library/Application Support/Movra Receiver PROD";
    if (ReceiverEndpoints::isDevelopment(*endpoint)) return home + "/Library/Application Support/Movra Desktop Receiver";
    return std::nullopt;
}

// Tells a refused folder apart from the other cases where root() returns nothing; its tests must
// stay in step with the ones there.
bool unusableRootGiven(const ReceiverPersonality::Arguments& arguments, const std::string& home)
{
    if (!ReceiverPersonality::contains(arguments, "--state-directory")
        || ReceiverPersonality::contains(arguments, "--preview")) {
        return false;
    }
    const auto value = ReceiverPersonality::optionValue(arguments, "--state-directory");
    return !value || !ReceiverPersonality::usableStateDirectory(*value, home);
}

} // namespace ReceiverSingleInstance
