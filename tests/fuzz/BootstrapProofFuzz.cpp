// The service's answers during a preparation and the stored device key: the
// challenge, the session credential and the keychain item. One input is
// offered to each; what is accepted is bound to this account and device.

#include "FuzzSupport.h"

#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverBootstrapProof.h"

#include <array>

namespace {

// The one device identity that inputs are checked against, built on the first call and kept for
// the whole run. Its id and scalar are fixed, so a saved input gives the same result when it is
// replayed.
const ReceiverBootstrapIdentity& identity()
{
    static const auto made = [] {
        std::array<std::uint8_t, 32> scalar{};
        scalar.fill(7);
        return ReceiverBootstrapIdentity::fromScalar("0f8fad5b-d9cb-469f-a165-70867728950e", scalar);
    }();
    // Stands before the dereference below, which needs a value.
    Fuzz::require(made.has_value(), "the fixed device key is valid");
    return *made;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const auto input = Fuzz::text(data, size);
    constexpr std::string_view account = "acct-1";
    constexpr std::string_view instance = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    constexpr std::string_view resource = "https://dev.movra.app/mcp";
    // A fixed time in place of the clock, so that whether a challenge is accepted does not depend
    // on the day of the run.
    constexpr std::int64_t now = 1'800'000'000;
    if (const auto signedChallenge = ReceiverBootstrapProof::sign(input, identity(), account, instance, resource, now)) {
        Fuzz::require(input.size() <= ReceiverBootstrapProof::maximumChallengeBytes, "a signed challenge was small");
        // The token is sought in the raw input, so it must appear there byte for byte, not only
        // after decoding.
        Fuzz::require(input.find(signedChallenge->at("challenge_token")) != std::string_view::npos,
                      "the token signed is the challenge's");
    }
    if (const auto credential = ReceiverBootstrapProof::credential(input, identity(), account, instance, resource)) {
        Fuzz::require(input.size() <= ReceiverBootstrapProof::maximumCredentialBytes, "a credential was small");
        Fuzz::require(credential->deviceID == identity().deviceID(), "a credential is this device's");
    }
    if (const auto stored = ReceiverBootstrapKeychain::decode(input)) {
        Fuzz::require(input.size() <= ReceiverBootstrapKeychain::maximumStoredBytes, "a stored key was small");
        const auto again = ReceiverBootstrapKeychain::encode(*stored);
        // The public keys are compared and not the texts, so an input may spell the same key in
        // another way than encode() does.
        Fuzz::require(again && ReceiverBootstrapKeychain::decode(*again)->publicKey() == stored->publicKey(),
                      "a stored key writes back as the same key");
    }
    return 0;
}
