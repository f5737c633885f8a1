// Update archive extraction (reached only after the archive's signature
// holds, fuzzed here directly): whatever the bytes, nothing is written
// outside the destination, and nothing but folders and regular files.

#include "FuzzSupport.h"

#include "platform/UpdateArchive.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// Gives the extraction path, "out" inside a scratch folder made on the first call and reused by
// later runs in the process. Only the parent is created here; each run makes "out" itself.
const std::string& destination()
{
    static const std::string path = [] {
        std::string pattern = "/tmp/movra-fuzz-archive-XXXXXX";
        // mkdtemp replaces the six X characters in place, so pattern holds the real folder name
        // afterwards.
        Fuzz::require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder");
        return pattern + "/out";
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string& out = destination();
    std::error_code ignored;
    // What an earlier run extracted has to go first, or mkdir below fails because the folder
    // exists.
    std::filesystem::remove_all(out, ignored);
    Fuzz::require(::mkdir(out.c_str(), 0700) == 0, "the destination exists");
    const int fd = ::memfd_create("archive", MFD_CLOEXEC);
    Fuzz::require(fd >= 0, "a memory file");
    Fuzz::require(::write(fd, data, size) == static_cast<ssize_t>(size), "the input is written");
    UpdateArchive::Limits limits;
    limits.maxEntries = 64;
    limits.maxBytes = 1 << 20;
    (void)UpdateArchive::extract(fd, out, "Movra Desktop.app", limits);
    ::close(fd);
    // Cutting off "/out" leaves the scratch folder, where "out" must be the only entry.
    const std::string parent = out.substr(0, out.rfind('/'));
    for (const auto& entry : std::filesystem::directory_iterator(parent))
        Fuzz::require(entry.path() == out, "nothing lands beside the destination");
    for (const auto& entry : std::filesystem::recursive_directory_iterator(out)) {
        // symlink_status does not follow links, so a link to a folder counts as a link and fails
        // the check.
        const auto status = entry.symlink_status();
        Fuzz::require(std::filesystem::is_directory(status) || std::filesystem::is_regular_file(status),
                      "only folders and regular files");
    }
    return 0;
}
