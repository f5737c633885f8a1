// The receiver service's "refresh-request.json": any bytes are accepted or
// not, and an accepted request names this app instance and nonce, is small,
// and was checked against the receiver it names.

#include "FuzzSupport.h"

#include "desktop/supervision/ReceiverRegistrationRefresh.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string input(Fuzz::text(data, size));
    constexpr std::string_view instance = "0f8fad5b-d9cb-469f-a165-70867728950e";
    constexpr std::string_view nonce = "NNNN";
    constexpr double nowMs = 1'800'000'000'000.0;
    std::optional<std::int32_t> asked;
    const bool accepted = ReceiverRegistrationRefresh::accept(
        input, instance, nonce,
        [&](std::int32_t pid) {
            asked = pid;
            return pid == 4242;
        },
        nowMs);
    if (!accepted) return 0;
    Fuzz::require(input.size() <= ReceiverRegistrationRefresh::maximumBytes, "an accepted request is small");
    Fuzz::require(asked == 4242, "the receiver named was asked about");
    Fuzz::require(input.find(instance) != std::string::npos && input.find(nonce) != std::string::npos,
                  "an accepted request names this instance and nonce");
    return 0;
}
