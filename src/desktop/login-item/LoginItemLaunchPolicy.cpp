/*
 * Maps raw status numbers to `LoginItemStatus` and decides, from plain values alone, whether a
 * login launch goes on and whether a build offers the login item.
 */
#include "desktop/login-item/LoginItemLaunchPolicy.h"

#include "common/ReceiverMcpEndpoints.h"

#include <algorithm>

LoginItemStatus loginItemStatus(std::int64_t raw)
{
    switch (raw) {
    case 0: return LoginItemStatus::notRegistered;
    case 1: return LoginItemStatus::enabled;
    case 2: return LoginItemStatus::requiresApproval;
    case 3: return LoginItemStatus::notFound;
    // A number outside 0 to 3, negative ones included, counts as unavailable instead of being cast
    // to an enumerator that does not exist.
    default: return LoginItemStatus::unavailable;
    }
}

namespace LoginItemLaunchPolicy {

bool atLogin(std::span<const std::string> arguments)
{
    return std::ranges::find(arguments, loginArgument) != arguments.end();
}

bool shouldStart(bool atLogin, bool requested, LoginItemStatus status)
{
    if (!atLogin) return true;
    // A login launch with `requiresApproval`, `notFound` or `unavailable` ends even when
    // requested; `notRegistered` passes, as an entry other than the app's own may have started it.
    return requested && (status == LoginItemStatus::notRegistered || status == LoginItemStatus::enabled);
}

bool supported(std::optional<std::string_view> identifier, std::optional<std::string_view> environment,
               std::optional<std::string_view> endpoint, bool receiver, std::optional<std::int64_t> version)
{
    // An absent version compares unequal to 1, so it is refused like a wrong one.
    if (!receiver || version != 1 || !identifier) return false;
    const std::string_view point = endpoint.value_or(std::string_view{});
    if (*identifier == "com.movra.web-desktop.prod")
        return environment == "production" &&
               (point == ReceiverMcpEndpoints::productionWeb || point == ReceiverMcpEndpoints::productionConnect);
    if (*identifier == "com.movra.web-desktop.dev")
        return environment == "dev" && point == ReceiverMcpEndpoints::development;
    return false;
}

} // namespace LoginItemLaunchPolicy
