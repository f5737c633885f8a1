#pragma once

// The notification permission as the receiver reports it.

#include <optional>
#include <string_view>

enum class ReceiverNotificationState { undetermined, quiet, banner, off };

// The authorization a notification center reports.
enum class ReceiverNotificationAuthorization { notDetermined, denied, authorized, provisional, ephemeral };

namespace ReceiverNotificationStates {

std::string_view rawValue(ReceiverNotificationState state);
std::optional<ReceiverNotificationState> fromRawValue(std::string_view text);
ReceiverNotificationState from(ReceiverNotificationAuthorization authorization);

} // namespace ReceiverNotificationStates
