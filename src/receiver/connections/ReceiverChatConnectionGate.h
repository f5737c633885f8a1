#pragma once

// The receiver model's checks before a connection list is read or a chat's
// text is copied: the account scope, the freshness gate and the rule that only
// a text rebuilt now from a fresh reading may reach the pasteboard.

#include "receiver/vocabulary/ReceiverChatConnections.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ReceiverChatConnectionGate {

using ChatConnections = ReceiverConnectionWizard::ChatConnections;
using Host = ReceiverConnectionWizard::Host;
using ConnectPhrase = std::function<std::optional<std::string>(
    const ChatConnections::Inbox&, const std::vector<ChatConnections::Responsibility>&, std::string_view endpoint)>;

struct Account {
    bool signedIn = false;
    bool appAccountMatch = false;
    std::string_view appAccountState{};
    bool policyValid = false;                       // the managed policy passes its validity check
    const nlohmann::json* management = nullptr;     // the status snapshot's "management" object
};

// The account generation under which lists may be read and copied, or none.
std::optional<std::string> connectionListScope(const Account& account);

// The record when the Mac is ready and the record is fresh at `nowMs`, else unavailable.
ChatConnections visibleChatConnections(const ChatConnections& record, bool macReady, std::int64_t nowMs);

// "all" for the list of every host, else the host's raw value.
std::string listKey(std::optional<Host> host);

// Every invocation sentence the visible record offers, in order.
std::vector<std::string> offeredInvocations(const ChatConnections& visible);
// True when `text` is the connect phrase of one of the visible record's inboxes.
bool offersConnectPhrase(const ChatConnections& visible, std::string_view text, std::string_view endpoint,
                         const ConnectPhrase& phrase);

} // namespace ReceiverChatConnectionGate
