/*
 * Decides from the values passed in whether a connection list may be read, shown or copied, and
 * keeps no state. visibleChatConnections() applies the freshness gate; offeredInvocations() and
 * offersConnectPhrase() test no freshness themselves, so they need its result, not the raw record.
 */
#include "receiver/connections/ReceiverChatConnectionGate.h"

#include "common/StrictJson.h"

namespace ReceiverChatConnectionGate {

namespace {

// A generation of another JSON type, such as a number, counts as missing.
std::optional<std::string> generation(const nlohmann::json* object)
{
    const auto* value = StrictJson::member(object, "accountGeneration");
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

} // namespace

std::optional<std::string> connectionListScope(const Account& account)
{
    if (!account.signedIn || !account.appAccountMatch) return std::nullopt;
    if (account.appAccountState != "connected") return std::nullopt;
    if (!account.policyValid) return std::nullopt;
    if (!StrictJson::object(account.management)) return std::nullopt;
    auto managed = generation(account.management);
    if (!managed) return std::nullopt;
    auto policy = generation(StrictJson::object(StrictJson::member(account.management, "policy")));
    // The policy must carry the same generation as the object around it; otherwise the two
    // describe different account states and no scope is given.
    if (!policy || *policy != *managed) return std::nullopt;
    return managed;
}

ChatConnections visibleChatConnections(const ChatConnections& record, bool macReady, std::int64_t nowMs)
{
    if (!macReady || !record.fresh(nowMs)) return ChatConnections::unavailable();
    return record;
}

std::string listKey(std::optional<Host> host)
{
    return host ? std::string(ReceiverConnectionWizard::rawValue(*host)) : std::string("all");
}

std::vector<std::string> offeredInvocations(const ChatConnections& visible)
{
    std::vector<std::string> sentences;
    for (const auto& connection : visible.connections) {
        for (auto& sentence : connection.invocations()) sentences.push_back(std::move(sentence));
    }
    return sentences;
}

// Builds each inbox's phrase again and compares the whole text, so a phrase made from older
// responsibilities or another endpoint does not match.
bool offersConnectPhrase(const ChatConnections& visible, std::string_view text, std::string_view endpoint,
                         const ConnectPhrase& phrase)
{
    if (!phrase) return false;
    for (const auto& connection : visible.connections) {
        if (!connection.inbox) continue;
        if (auto built = phrase(*connection.inbox, connection.responsibilities, endpoint); built && *built == text)
            return true;
    }
    return false;
}

} // namespace ReceiverChatConnectionGate
