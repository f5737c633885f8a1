// Signing a challenge with the key already read: under 1 ms. Prints the
// median, and its ratio to the bare P-256 signature of the same input measured
// in the same run (what the check and encoding around it add); exits 1 when
// the bound is missed.

#include "desktop/onboarding/ReceiverBootstrapProof.h"
#include "common/Crypto.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <span>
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
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    std::vector<double> times;
    std::vector<double> bare;
    // Interleaved, so that the machine's load falls on both alike.
    for (int i = 0; i < 1000; ++i) {
        auto start = Clock::now();
        const auto signedChallenge = ReceiverBootstrapProof::sign(text, *identity, "acct", "instance", resource, now);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!signedChallenge) return 2;
        start = Clock::now();
        const auto signature = identity->sign(bytes);
        bare.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!signature) return 2;
    }
    std::sort(times.begin(), times.end());
    std::sort(bare.begin(), bare.end());
    const double median = times[times.size() / 2];
    const double bareMedian = bare[bare.size() / 2];
    std::printf("challenge check and signature: %.3f ms (median of 1000), %.3f ms (99th percentile)\n", median,
                times[times.size() * 99 / 100]);
    std::printf("bare P-256 signature:          %.3f ms (median of 1000); ratio %.2fx\n", bareMedian,
                median / bareMedian);
    std::printf("%s\n", median < 1.0 ? "within bounds" : "BOUND MISSED");
    return median < 1.0 ? 0 : 1;
}
