// The receiver's own files as the desktop app reads them: the service's
// process lock, the account file (endpoint, generation, bootstrap device), a
// bundle's service file and the two stop receipts. One input is offered to
// every reader; what a reader accepts keeps the shape its callers rely on.

#include "FuzzSupport.h"

#include "common/Crypto.h"
#include "desktop/supervision/ReceiverPrivateFiles.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = Fuzz::text(data, size);
    if (const auto pid = ReceiverPrivateFiles::parseLock(input)) {
        Fuzz::require(*pid > 0, "a lock names a positive pid");
        Fuzz::require(input.ends_with(std::to_string(*pid)), "a lock holds the pid's digits and nothing after them");
    }
    if (const auto endpoint = ReceiverPrivateFiles::endpointIn(input)) {
        Fuzz::require(endpoint->size() <= input.size(), "an endpoint is no longer than its file");
    }
    constexpr std::string_view account = "acct-1";
    constexpr std::string_view endpoint = "https://dev.movra.app/mcp";
    if (const auto generation = ReceiverPrivateFiles::generationIn(input, account, endpoint)) {
        Fuzz::require(ReceiverPrivateFiles::validGeneration(*generation), "a generation read is a valid one");
        Fuzz::require(input.find(account) != std::string_view::npos, "a generation is that of the account asked for");
    }
    if (const auto device = ReceiverPrivateFiles::bootstrapDeviceIn(input)) {
        Fuzz::require(Crypto::isUuid(*device), "a bootstrap device is a UUID");
    }
    constexpr std::int32_t pid = 4242;
    constexpr std::int64_t nowMs = 1'800'000'000'000;
    for (const bool matched : {ReceiverLockLossReceipt::matches(input, pid, nowMs),
                               ReceiverPersonStopReceipt::matches(input, pid, nowMs)}) {
        if (matched) Fuzz::require(input.find("4242") != std::string_view::npos, "a receipt names the pid asked for");
    }
    return 0;
}
