// The signature trailer at the end of an executable, read from an open file as
// the relay reads /proc/PID/exe.

#include "FuzzSupport.h"

#include "platform/CodeSignature.h"
#include "common/UniqueFd.h"

#include <sys/mman.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    UniqueFd file(::memfd_create("fuzz-executable", MFD_CLOEXEC));
    Fuzz::require(static_cast<bool>(file), "a memory file can be made");
    std::size_t written = 0;
    while (written < size) {
        const ssize_t count = ::write(file.get(), data + written, size - written);
        Fuzz::require(count > 0, "the memory file takes the input");
        written += static_cast<std::size_t>(count);
    }
    // Files are cached by identity, and a new memory file may get an old one's.
    CodeSignature::clearCache();
    const auto code = CodeSignature::verifyDescriptor(file.get(), "fuzz-executable");
    if (code) {
        Fuzz::require(!code->bundle && CodeSignature::validIdentifier(code->signing.identifier),
                      "a valid executable has a valid identifier");
        Fuzz::require(code->signing.anchor != TrustAnchors::Kind::adhoc || code->signing.team.empty(),
                      "an ad-hoc signature names no team");
    }
    return 0;
}
