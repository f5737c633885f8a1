// The receiver service's answer to the hand-over on quit, and the owner lease
// read beside it: any bytes give an answer or none, and an answer is given
// only for a response that names this request, owner and nonce.

#include "FuzzSupport.h"

#include "desktop/supervision/ReceiverTerminationAttempt.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = Fuzz::text(data, size);
    constexpr std::string_view requestId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    constexpr std::string_view owner = "0f8fad5b-d9cb-469f-a165-70867728950e";
    constexpr std::string_view nonce = "NNNN";
    const auto answer = ReceiverTerminationAttempt::answer(input, requestId, owner, nonce);
    if (answer) {
        Fuzz::require(input.find(requestId) != std::string_view::npos, "an answer names the request");
        Fuzz::require(input.find(owner) != std::string_view::npos, "an answer names the owner");
    }
    if (ReceiverTerminationAttempt::leaseHolds(input, owner, nonce)) {
        Fuzz::require(input.find(nonce) != std::string_view::npos, "a holding lease names the nonce");
    }
    return 0;
}
