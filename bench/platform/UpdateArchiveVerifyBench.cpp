// Verifying a 200 MB update archive against the release key, side by side
// with `openssl dgst -sha256` on the same file (both from the page cache,
// interleaved, median of 5 rounds). Prints the figures; exits 1 when the
// verification takes more than 1.5 times as long.
//   platform_update_archive_bench [megabytes]

#include "OpensslDigestTime.h"
#include "UpdateSigning.h"

#include "platform/UpdateArchive.h"
#include "platform/UpdatePolicy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

bool writeRandom(const std::string& path, std::size_t totalBytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::mt19937_64 random(42);
    std::vector<std::uint64_t> buffer(1 << 17);
    std::size_t written = 0;
    bool ok = true;
    while (ok && written < totalBytes) {
        for (auto& word : buffer) word = random();
        const std::size_t chunk = std::min(buffer.size() * sizeof(std::uint64_t), totalBytes - written);
        ok = ::write(fd, buffer.data(), chunk) == static_cast<ssize_t>(chunk);
        written += chunk;
    }
    return ::close(fd) == 0 && ok;
}

double runOpenssl(const std::string& path) { return BenchAnchor::opensslDigestMilliseconds(OPENSSL_PROGRAM, path); }

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 200;
#ifndef MOVRA_DEVELOPMENT_SIGNING_KEY
    std::fputs("this build has a release key; the benchmark signs with the development key\n", stderr);
    return 2;
#else
    char pattern[] = "/tmp/movra-update-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const std::string directory = pattern;
    const std::string path = directory + "/archive.tar.xz";
    if (!writeRandom(path, megabytes * 1000 * 1000)) return 2;
    const auto signedArchive = UpdateSigning::signArchive(MOVRA_DEVELOPMENT_SIGNING_KEY, path);
    const auto signature = signedArchive ? UpdateSignature::decodeSignature(signedArchive->signature) : std::nullopt;
    const auto keys = DesktopUpdatePolicy::productKeys();
    if (!signature || keys.empty()) return 2;

    constexpr int rounds = 5;
    std::vector<double> openssl, verify;
    runOpenssl(path); // both measure from the page cache
    for (int round = 0; round < rounds; ++round) {
        openssl.push_back(runOpenssl(path));
        const auto start = Clock::now();
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        const bool ok = fd >= 0 && UpdateArchive::verify(fd, signedArchive->length, *signature, keys.front()).has_value();
        if (fd >= 0) ::close(fd);
        verify.push_back(millisecondsSince(start));
        if (!ok || openssl.back() < 0) {
            std::fputs("verification or openssl failed\n", stderr);
            return 2;
        }
    }
    std::filesystem::remove_all(directory);
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double opensslMs = median(openssl), verifyMs = median(verify);
    std::printf("archive: %zu MB, median of %d rounds\n", megabytes, rounds);
    std::printf("openssl dgst -sha256:   %8.2f ms\n", opensslMs);
    std::printf("archive verification:   %8.2f ms (%.2fx openssl, bound 1.5x)\n", verifyMs, verifyMs / opensslMs);
    const bool met = verifyMs <= 1.5 * opensslMs;
    std::puts(met ? "bound met" : "BOUND MISSED");
    return met ? 0 : 1;
#endif
}
