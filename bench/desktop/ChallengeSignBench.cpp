// Signing a challenge with the key already read: under 1 ms. Prints the
// median; exits 1 when the bound is missed.

#include "desktop/onboarding/ReceiverBootstrapProof.h"
#include "common/Crypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

int main()
{
    using Clock = std::chrono::steady_clock;
    const auto identity = ReceiverBootstrapIdentity::generate();
    if (!identity) return 2;
    const std::int64_t now = 1'700'000'000;
    const std::string token = Crypto::base64url(std::vector<std::uint8_t>(32, 7));
    const std::string resource = "https://movra.example/mcp";
    const nlohmann::json payload = nlohmann::json::array({"movra-desktop-receiver/v1", token, "acct", resource,
                                                          identity->deviceID(), "instance", identity->publicKey(), now + 20});
    const std::string input = payload.dump();
    const nlohmann::json body{{"version", 1}, {"account_id", "acct"}, {"resource", resource}, {"challenge_token", token},
                              {"signing_input", Crypto::base64url(std::span(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()))},
                              {"expires_at", now + 20}};
    const std::string text = body.dump();
    std::vector<double> times;
    for (int i = 0; i < 1000; ++i) {
        const auto start = Clock::now();
        const auto signedChallenge = ReceiverBootstrapProof::sign(text, *identity, "acct", "instance", resource, now);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!signedChallenge) return 2;
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    std::printf("challenge check and signature: %.3f ms (median of 1000), %.3f ms (99th percentile)\n", median,
                times[times.size() * 99 / 100]);
    std::printf("%s\n", median < 1.0 ? "within bounds" : "BOUND MISSED");
    return median < 1.0 ? 0 : 1;
}
