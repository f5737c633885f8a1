// Verifying a signed 100 MB executable: the first verification is bound by
// hashing and is compared side by side with `openssl dgst -sha256` on the same
// file; the second, of the unchanged file, must come from the identity cache.
// Prints the figures; exits 1 when a bound is missed.
//   platform_signature_bench [megabytes]

#include "OpensslDigestTime.h"
#include "platform/CodeSignature.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <string>
#include <vector>


namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool copyWithPadding(const std::string& from, const std::string& to, std::size_t totalBytes)
{
    std::FILE* in = std::fopen(from.c_str(), "rbe");
    std::FILE* out = std::fopen(to.c_str(), "wbe");
    if (!in || !out) return false;
    std::vector<char> buffer(1 << 20);
    std::size_t written = 0;
    std::size_t count = 0;
    while ((count = std::fread(buffer.data(), 1, buffer.size(), in)) > 0) {
        std::fwrite(buffer.data(), 1, count, out);
        written += count;
    }
    std::fclose(in);
    // Random padding after the program's own bytes: the loader never reads it.
    std::mt19937_64 random(42);
    while (written < totalBytes) {
        const std::size_t chunk = std::min(buffer.size(), totalBytes - written);
        for (std::size_t i = 0; i < chunk; ++i) buffer[i] = static_cast<char>(random() & 0xff);
        std::fwrite(buffer.data(), 1, chunk, out);
        written += chunk;
    }
    const bool ok = std::fclose(out) == 0;
    ::chmod(to.c_str(), 0755);
    return ok;
}

double runOpenssl(const std::string& path) { return BenchAnchor::opensslDigestMilliseconds(OPENSSL_PROGRAM, path); }

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
#ifndef MOVRA_DEVELOPMENT_SIGNING_KEY
    std::fputs("this build has a release key; the benchmark signs with the development key\n", stderr);
    return 2;
#else
    char pattern[] = "/tmp/movra-signature-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const std::string directory = pattern;
    const std::string path = directory + "/program";
    if (!copyWithPadding(SIGNED_PROGRAM, path, megabytes * 1024 * 1024)) return 2;
    auto key = CodeSignature::SigningKey::load(MOVRA_DEVELOPMENT_SIGNING_KEY);
    if (!key || !CodeSignature::signExecutable(path, {"com.movra.bench", MOVRA_SIGNING_TEAM, ""}, &*key)) return 2;

    constexpr int rounds = 5;
    std::vector<double> openssl, first, second;
    runOpenssl(path); // both measure from the page cache
    for (int round = 0; round < rounds; ++round) {
        openssl.push_back(runOpenssl(path));
        CodeSignature::clearCache();
        auto start = Clock::now();
        const bool firstOk = CodeSignature::verify(path).has_value();
        first.push_back(millisecondsSince(start));
        start = Clock::now();
        const bool secondOk = CodeSignature::verify(path).has_value();
        second.push_back(millisecondsSince(start));
        if (!firstOk || !secondOk || openssl.back() < 0) {
            std::fputs("verification or openssl failed\n", stderr);
            return 2;
        }
    }
    std::filesystem::remove_all(directory);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double opensslMs = median(openssl), firstMs = median(first), secondMs = median(second);
    std::printf("file: %zu MiB, median of %d rounds\n", megabytes, rounds);
    std::printf("openssl dgst -sha256:   %8.2f ms\n", opensslMs);
    std::printf("first verification:     %8.2f ms (%.2fx openssl, bound 1.5x)\n", firstMs, firstMs / opensslMs);
    std::printf("second verification:    %8.3f ms (bound 5 ms)\n", secondMs);
    const bool met = firstMs <= 1.5 * opensslMs && secondMs < 5.0;
    std::puts(met ? "bounds met" : "BOUNDS MISSED");
    return met ? 0 : 1;
#endif
}
