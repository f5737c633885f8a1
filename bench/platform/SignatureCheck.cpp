// One bundle or executable check in a process of its own, as a relay or rpc
// process of the receiver makes it: OpenSSL set up as there, the user's
// records when a cache folder is given, linked as the receiver's modules are
// (only the signature layer and what it loads). Prints its own milliseconds,
// wall and processor time (the latter tells the check's cost apart from a
// loaded machine's waits).
//   platform_signature_check PATH [CACHE]

#include "platform/CodeSignature.h"

#include <time.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 3) return 2;
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto processor = [] {
        timespec now{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
        return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
    };
    const double processorStart = processor();
    CodeSignature::useBuiltInCrypto();
    std::optional<CodeSignature::BundleRecords> records;
    if (argc == 3) records.emplace(argv[2], std::chrono::system_clock::now());
    const auto code = CodeSignature::verify(argv[1], nullptr, records ? &*records : nullptr);
    const double milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    const double processorMilliseconds = processor() - processorStart;
    if (!code) {
        std::fprintf(stderr, "check failed: %s\n", CodeSignature::describe(code.error()));
        return 1;
    }
    std::printf("%.3f %.3f\n", milliseconds, processorMilliseconds);
    return 0;
}
