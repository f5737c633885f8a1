// An update as the updater takes it in: a signed bundle of about 100 MB (a
// signed executable, resources) packed as tar.xz and signed, then checked
// against the feed's length and signature, extracted and its bundle signature
// checked (UpdateArchive::verify, extract, checkBundle). Anchor: `tar -xJf` of
// the same archive, as a whole process. Rounds interleaved; medians and ratio.
//   platform_update_archive_bench [megabytes [rounds]]

#include "platform/update-helper/UpdateSigning.h"

#include "platform/CodeSigning.h"
#include "platform/TrustAnchors.h"
#include "platform/UpdateArchive.h"
#include "platform/UpdatePolicy.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

// Builds one signed bundle in a fresh temporary directory, packs it with the system's tar, signs
// the archive, then measures two ways of unpacking that same file. Each round first times tar as a
// child process, then the updater's steps in this process, each into its own empty folder. The
// updater's steps share one descriptor and run in a fixed order, a failed step skipping the rest.
// A failure in set-up or in a round ends the program with status 2, so the printed medians come
// from complete rounds.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr const char* identifier = "com.movra.update-bench";
constexpr std::uint64_t build = 7;

// Replaces a file that already exists. A failed open leaves the stream in a failed state, so the
// one check at the end covers open and write alike.
bool write(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// Runs a command as a whole process; its wall time in milliseconds, or -1.
double run(std::vector<std::string> arguments)
{
    // The pointers refer to the strings in the by-value parameter, which stays alive until the
    // child has been waited for. The list must end in a null pointer.
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    // Returns an error number instead of setting errno, so anything but 0 is a failure. The
    // program name is looked up in PATH.
    if (::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal or with a non-zero status gives -1, which callers detect as a
    // negative time.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The bundle, its resources half compressible text and half random bytes, as
// a bundled runtime's are.
bool makeBundle(const fs::path& bundle, std::size_t megabytes, const CodeSignature::SigningKey& key)
{
    fs::create_directories(bundle / "Contents/MacOS");
    fs::create_directories(bundle / "Contents/Resources");
    // Identifier and build come from the same constants as the expected values in main, so the two
    // cannot drift apart.
    const std::string info = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>"
        + std::string(identifier) + "</string><key>CFBundleExecutable</key><string>Bench</string>"
        + "<key>CFBundleVersion</key><string>" + std::to_string(build) + "</string></dict></plist>";
    if (!write(bundle / "Contents/Info.plist", info)) return false;
    const fs::path executable = bundle / "Contents/MacOS/Bench";
    std::error_code error;
    fs::copy_file(SIGNED_PROGRAM, executable, error);
    if (error || ::chmod(executable.c_str(), 0755) != 0
        || !CodeSignature::signExecutable(executable.string(), {identifier, MOVRA_SIGNING_TEAM, ""}, &key)) {
        return false;
    }
    // The fixed seed gives the same bytes on every run, so runs with the same size argument are
    // comparable.
    std::mt19937_64 random(42);
    std::string block(256 * 1024, '\0');
    // Four blocks of 256 KiB make one MiB: 100 gives 400 files, 25 in each of the 16 folders.
    for (std::size_t n = 0; n < megabytes * 4; ++n) {
        const fs::path folder = bundle / "Contents/Resources" / ("part" + std::to_string(n % 16));
        fs::create_directories(folder);
        for (std::size_t i = 0; i < block.size(); ++i) {
            // Odd blocks are random; even ones repeat a 26-letter pattern. Block 0 starts a, h, o,
            // v, c, as 4 * 7 = 28 wraps to 2.
            block[i] = n % 2 ? static_cast<char>(random() & 0xff) : static_cast<char>('a' + (i * 7 + n) % 26);
        }
        if (!write(folder / ("module" + std::to_string(n) + ".bin"), block)) return false;
    }
    // Comes last, once the plist, the signed executable and every resource are in place; a file
    // changed afterwards would no longer match what was signed.
    return CodeSignature::signBundle(bundle.string(), MOVRA_SIGNING_TEAM, &key).has_value();
}

// Sorts its own copy, leaving the caller's order alone. An even count takes the upper middle
// value: of 4, the third smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
#ifndef MOVRA_DEVELOPMENT_SIGNING_KEY
    std::fputs("this build has a release key; the benchmark signs with the development key\n", stderr);
    return 2;
#else
    char pattern[] = "/tmp/movra-update-bench-XXXXXX";
    // Overwrites the X characters in place, so the pattern has to be a writable array.
    if (!::mkdtemp(pattern)) return 2;
    const fs::path directory = pattern;
    const std::string name = "Bench.app";
    auto key = CodeSignature::SigningKey::load(MOVRA_DEVELOPMENT_SIGNING_KEY);
    if (!key || !makeBundle(directory / "source" / name, megabytes, *key)) {
        std::fputs("the bundle could not be made\n", stderr);
        return 2;
    }
    const std::string archive = (directory / "update.tar.xz").string();
    // With -C the entries begin at Bench.app, the name later given to extract and joined to the
    // staging folder.
    if (run({"tar", "-cJf", archive, "-C", (directory / "source").string(), name}) < 0) return 2;
    const auto signedArchive = UpdateSigning::signArchive(MOVRA_DEVELOPMENT_SIGNING_KEY, archive);
    const auto signature = signedArchive ? UpdateSignature::decodeSignature(signedArchive->signature) : std::nullopt;
    const auto keys = DesktopUpdatePolicy::productKeys();
    // An archive that could not be signed also leaves the signature empty, so past this test
    // signedArchive can be dereferenced.
    if (!signature || keys.empty()) return 2;
    const UpdateArchive::Expected expected{identifier, std::string(TrustAnchors::productTeam()), build};

    std::vector<double> anchor, update;
    for (int round = 0; round < rounds; ++round) {
        const fs::path plain = directory / ("tar-" + std::to_string(round));
        const fs::path staged = directory / ("update-" + std::to_string(round));
        fs::create_directories(plain);
        fs::create_directories(staged);
        anchor.push_back(run({"tar", "-xJf", archive, "-C", plain.string()}));

        // The clock covers opening and closing the archive too, but not the creation or removal of
        // the folders.
        const auto start = Clock::now();
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        bool ok = fd >= 0 && UpdateArchive::verify(fd, signedArchive->length, *signature, keys.front()).has_value();
        // Rewinds first, so extraction starts at byte 0 wherever verify left the shared
        // descriptor.
        ok = ok && ::lseek(fd, 0, SEEK_SET) == 0 && UpdateArchive::extract(fd, fs::canonical(staged).string(), name).has_value();
        ok = ok && UpdateArchive::checkBundle((staged / name).string(), expected).has_value();
        if (fd >= 0) ::close(fd);
        update.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!ok || anchor.back() < 0) {
            std::fputs("the update or tar failed\n", stderr);
            return 2;
        }
        fs::remove_all(plain);
        fs::remove_all(staged);
    }
    // Has to be read before the directory, archive included, is removed.
    const auto size = fs::file_size(archive);
    fs::remove_all(directory);
    std::printf("bundle: %zu MiB, archive %.1f MB; median of %d interleaved rounds\n", megabytes,
                static_cast<double>(size) / 1e6, rounds);
    std::printf("anchor: tar -xJf                         %9.1f ms\n", median(anchor));
    std::printf("verify, extract and check the bundle     %9.1f ms (%.2fx tar)\n", median(update),
                median(update) / median(anchor));
    return 0;
#endif
}
