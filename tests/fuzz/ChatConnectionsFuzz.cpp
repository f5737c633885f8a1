// The "chatConnections" record of the service's status snapshot, and the texts
// the tray and the wizard derive from it.

#include "FuzzSupport.h"

#include "common/StrictJson.h"
#include "receiver/vocabulary/ReceiverChatConnections.h"

using ReceiverConnectionWizard::ChatConnections;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto record = StrictJson::parseObject(Fuzz::text(data, size));
    if (!record) return 0;
    const auto connections = ChatConnections::read(*record);
    if (!connections.available) {
        Fuzz::require(connections.connections.empty(), "an unavailable record lists nothing");
        return 0;
    }
    Fuzz::require(connections.connections.size() <= ChatConnections::maxConnections, "the list keeps its bound");
    (void)connections.fresh(static_cast<std::int64_t>(connections.observedAtMs));
    for (const auto& connection : connections.connections) {
        Fuzz::require(connection.responsibilities.size() <= ChatConnections::maxResponsibilities,
                      "the roles keep their bound");
        (void)connection.invocations();
        (void)connection.lastReceipt();
        (void)connection.originalRead.label();
        if (connection.attention) {
            (void)connection.attention->label();
            (void)connection.attention->action();
        }
    }
    return 0;
}
