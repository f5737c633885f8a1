// What the desktop app reads during an onboarding: the owner lease, the
// receiver service's consent request and answers, a request file left behind,
// the service's policy answer and the receiver's local policy. One input is
// offered to every reader.

#include "FuzzSupport.h"

#include "common/StrictJson.h"
#include "desktop/onboarding/ReceiverAccountPolicy.h"
#include "desktop/onboarding/ReceiverBootstrapExchange.h"
#include "desktop/onboarding/ReceiverConsentBridge.h"
#include "desktop/onboarding/ReceiverOwnerLease.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto text = Fuzz::text(data, size);
    if (const auto owner = ReceiverOwnerLease::decode(text)) {
        // What was read writes back as a lease that reads the same.
        const ReceiverOwnerLease lease{owner->appInstanceId, owner->nonce, owner->appPid, owner->endpoint,
                                       owner->accountId, owner->expiresAt};
        const auto again = ReceiverOwnerLease::decode(lease.encode());
        Fuzz::require(again && again->appInstanceId == owner->appInstanceId && again->accountId == owner->accountId
                          && again->expiresAt == owner->expiresAt,
                      "an encoded lease reads back");
    }
    (void)ReceiverOwnerLease::replaceable(std::string(text), "00000000-0000-4000-8000-000000000000", 100, 1000,
                                          [](std::int32_t pid) { return pid % 2 == 0; });
    (void)ReceiverConsentEnvelope::decode(text);
    if (const auto response = ReceiverBootstrapExchange::Response::decode(text)) {
        (void)response->answers("id", "instance", "nonce");
    }
    (void)ReceiverBootstrapExchange::leftover(text);
    if (const auto server = ReceiverServerPolicy::decode(text)) {
        Fuzz::require(size <= ReceiverServerPolicy::maximumBytes, "the answer keeps its bound");
        const bool valid = server->valid(server->account_id);
        Fuzz::require(!valid || (server->revision >= 0 && server->revision <= StrictJson::maxSafeInteger),
                      "a valid revision is in range");
        if (!server->automatic_replies) Fuzz::require(!server->effectiveReplies(nullptr), "the service's off wins");
        (void)server->acknowledgement();
    }
    (void)ReceiverLocalPolicy::decode(text, "acct-1", "https://dev.movra.app/mcp");
    return 0;
}
