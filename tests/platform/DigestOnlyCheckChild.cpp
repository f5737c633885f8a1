// One bundle check in a program linked as the receiver's rpc module is, with
// OpenSSL's digests linked in and nothing else of it, and records whose clock
// stands an hour ahead (every file written so far has settled). Prints "pass"
// or the failure, then whether the system's OpenSSL is loaded by the end:
//   platform_digest_only_child BUNDLE CACHE

#include "platform/CodeSignature.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3) return 2;
    CodeSignature::useBuiltInCrypto();
    const CodeSignature::BundleRecords records(argv[2], std::chrono::system_clock::now() + std::chrono::hours(1));
    const auto code = CodeSignature::verify(argv[1], nullptr, &records);
    std::ifstream maps("/proc/self/maps");
    bool loaded = false;
    for (std::string line; std::getline(maps, line);) loaded = loaded || line.find("/libcrypto.so") != std::string::npos;
    std::printf("%s %s\n", code ? "pass" : CodeSignature::describe(code.error()), loaded ? "loaded" : "unloaded");
    return 0;
}
