/*
 * Maps the authorization a notification center reports to the four states the receiver works with,
 * and those states to and from their text names. The name lookup goes through rawValue, so both
 * directions share one spelling.
 */
#include "receiver/tray/ReceiverNotificationState.h"

namespace ReceiverNotificationStates {

std::string_view rawValue(ReceiverNotificationState state)
{
    switch (state) {
    case ReceiverNotificationState::undetermined: return "undetermined";
    case ReceiverNotificationState::quiet: return "quiet";
    case ReceiverNotificationState::banner: return "banner";
    case ReceiverNotificationState::off: return "off";
    }
    // Reached only by a value outside the named enumerators. The switch has no default, which lets
    // compilers warn when a new state is left out.
    return "undetermined";
}

std::optional<ReceiverNotificationState> fromRawValue(std::string_view text)
{
    // A new state must be added to this list as well, or its name will not be recognised. Matching
    // is exact, including case.
    for (const auto state : {ReceiverNotificationState::undetermined, ReceiverNotificationState::quiet,
                             ReceiverNotificationState::banner, ReceiverNotificationState::off}) {
        if (rawValue(state) == text) return state;
    }
    return std::nullopt;
}

ReceiverNotificationState from(ReceiverNotificationAuthorization authorization)
{
    switch (authorization) {
    case ReceiverNotificationAuthorization::notDetermined: return ReceiverNotificationState::undetermined;
    case ReceiverNotificationAuthorization::denied: return ReceiverNotificationState::off;
    case ReceiverNotificationAuthorization::authorized: return ReceiverNotificationState::banner;
    // Both limited forms of permission count as quiet; only a full authorization gives banner.
    case ReceiverNotificationAuthorization::provisional:
    case ReceiverNotificationAuthorization::ephemeral: return ReceiverNotificationState::quiet;
    }
    return ReceiverNotificationState::undetermined;
}

} // namespace ReceiverNotificationStates
