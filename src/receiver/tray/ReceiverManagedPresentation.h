#pragma once

// The managed receiver's account policy check and the texts of the service's
// routine inbox checks: the account-inbox line and one result per host.

#include "receiver/vocabulary/ReceiverHostStatistics.h"
#include "receiver/tray/ReceiverTimeFormat.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace ReceiverManagedPresentation {

using Json = nlohmann::json;

struct InboxHostCheck {
    std::string summary;
    std::optional<std::string> delivery;
    std::string detail;
    ReceiverConnectionWizard::HostStatistics statistics{};
};

// True for a non-empty policy object with a non-empty "accountGeneration" text,
// an exact-integer "revision" and Boolean "automaticReplies" and "paused".
bool validPolicy(const Json* policy);

// The tray's account-inbox line from the management object's "inboxCheck".
std::optional<std::string> inboxCheckNotice(const Json* management, const ReceiverTimeFormat& time);

// One host's routine check. Not manual: `object` is the management object and
// the checks sit under "inboxHostCheck"; manual: `object` is a list reply's
// "chatConnections" object and they sit under "hostChecks".
std::optional<InboxHostCheck> inboxHostCheck(const Json* object, std::string_view host, bool manual,
                                             const ReceiverTimeFormat& time);

} // namespace ReceiverManagedPresentation
