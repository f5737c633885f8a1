// The stop-for-update files as either app reads them: the request and the
// receipt, and the owner named by the desktop app's lease and the receiver's
// account file. The input is the lease, then a NUL byte and the account
// file; without a NUL the account file is missing. The whole input is also
// offered as a request and as a receipt.

#include "FuzzSupport.h"

#include "common/ReceiverMcpEndpoints.h"
#include "handshakes/ReceiverUpdateTermination.h"

#include <algorithm>

using namespace ReceiverUpdateTermination;

namespace {

template <typename Record>
void readsBack(const std::expected<Record, Error>& record, std::expected<Record, Error> (*decode)(std::string_view),
               const char* what)
{
    if (!record) return;
    // A record read writes back as one that reads the same.
    const auto again = decode(encode(*record));
    Fuzz::require(again && *again == *record, what);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = Fuzz::text(data, size);
    readsBack(decodeRequest(input), decodeRequest, "a request read writes back the same");
    readsBack(decodeReceipt(input), decodeReceipt, "a receipt read writes back the same");

    const auto split = input.find('\0');
    const auto lease = input.substr(0, split);
    const std::optional<std::string> account =
        split == std::string_view::npos ? std::nullopt : std::optional<std::string>(input.substr(split + 1));
    const std::string_view endpoint = ReceiverMcpEndpoints::development;
    for (const bool fresh : {false, true}) {
        bool accountRead = false;
        const auto owner = ownerFrom(
            lease,
            [&]() -> std::expected<std::optional<std::string>, Error> {
                accountRead = true;
                return account;
            },
            endpoint, fresh, 1700000000000);
        if (!owner) continue;
        Fuzz::require(owner->endpoint == endpoint, "the owner is bound to the endpoint asked for");
        Fuzz::require(owner->scope.size() == 64
                          && std::all_of(owner->scope.begin(), owner->scope.end(),
                                         [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }),
                      "the scope is 64 lowercase hexadecimal digits");
        Fuzz::require(!accountRead || account.has_value(), "an active lease needs the account file");
        Fuzz::require(accountRead || lease.find("locked") != std::string_view::npos,
                      "only a locked lease is read without the account file");
    }
    return 0;
}
