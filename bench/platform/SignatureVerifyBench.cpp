// The check a new relay, bridge or RPC process makes of its whole bundle, on a
// signed bundle of about 100 MB (a signed executable, a nested helper bundle,
// resources), each in a process of its own as a person's session starts one:
//  - full: no record, every file hashed; anchor `openssl dgst -sha256` over
//    the same files, one process;
//  - recorded: the user's record of an earlier full check; anchor `/bin/true`;
//  - the same two for a stand-alone signed executable of the bundle's size
//    (as a vendor's engine is checked by every relay and RPC process).
// Rounds are interleaved; the figures are medians and ratios to the anchors
// of the same run. The check's own time inside the new process is shown too,
// wall and processor time.
//   platform_signature_bench [megabytes [rounds [keep]]]
// With "keep" the bundle and its record stay, for a profile of one check:
//   platform_signature_check BUNDLE [CACHE]

#include "OpensslDigestTime.h"
#include "platform/CodeSigning.h"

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
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

std::string info(const std::string& identifier)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" + identifier
        + "</string><key>CFBundleExecutable</key><string>Bench</string></dict></plist>";
}

bool write(const fs::path& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool signedCopy(const fs::path& to, const std::string& identifier, const CodeSignature::SigningKey& key)
{
    std::error_code error;
    fs::copy_file(SIGNED_PROGRAM, to, fs::copy_options::overwrite_existing, error);
    return !error && ::chmod(to.c_str(), 0755) == 0
        && CodeSignature::signExecutable(to.string(), {identifier, MOVRA_SIGNING_TEAM, ""}, &key).has_value();
}

// Resources of `megabytes` in files of 256 KiB spread over folders, as a
// bundled runtime's modules are.
std::optional<std::vector<std::string>> makeBundle(const fs::path& bundle, std::size_t megabytes,
                                                   const CodeSignature::SigningKey& key)
{
    const fs::path inner = bundle / "Contents/Helpers/Inner.app";
    for (const fs::path& folder : {bundle / "Contents/MacOS", inner / "Contents/MacOS", inner / "Contents/Resources"}) {
        fs::create_directories(folder);
    }
    if (!write(bundle / "Contents/Info.plist", info("com.movra.bench")) || !write(inner / "Contents/Info.plist", info("com.movra.bench.inner"))
        || !signedCopy(bundle / "Contents/MacOS/Bench", "com.movra.bench", key)
        || !signedCopy(inner / "Contents/MacOS/Bench", "com.movra.bench.inner", key)) {
        return std::nullopt;
    }
    std::mt19937_64 random(42);
    std::string block(256 * 1024, '\0');
    const std::size_t files = megabytes * 4;
    std::vector<std::string> all;
    for (std::size_t n = 0; n < files; ++n) {
        const fs::path folder = inner / "Contents/Resources" / ("part" + std::to_string(n % 16));
        fs::create_directories(folder);
        for (char& c : block) c = static_cast<char>(random() & 0xff);
        const fs::path file = folder / ("module" + std::to_string(n) + ".bin");
        if (!write(file, block)) return std::nullopt;
        all.push_back(file.string());
    }
    if (!CodeSignature::signBundle(bundle.string(), MOVRA_SIGNING_TEAM, &key)) return std::nullopt;
    for (const auto& item : fs::recursive_directory_iterator(bundle)) {
        if (item.is_regular_file() && item.path().string().find("/Resources/") == std::string::npos) {
            all.push_back(item.path().string());
        }
    }
    return all;
}

// Runs `argv` as a whole process: its wall time in milliseconds and what it
// printed on its standard output; nothing when it failed.
std::optional<std::pair<double, std::string>> run(std::vector<std::string> arguments)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    const auto start = Clock::now();
    pid_t pid = -1;
    const bool spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string printed;
    char buffer[4096];
    ssize_t got = 0;
    while (spawned && (got = ::read(out[0], buffer, sizeof buffer)) > 0) printed.append(buffer, static_cast<std::size_t>(got));
    ::close(out[0]);
    if (!spawned) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double milliseconds = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::pair{milliseconds, printed};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.empty() ? -1 : values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
#ifndef MOVRA_DEVELOPMENT_SIGNING_KEY
    std::fputs("this build has a release key; the benchmark signs with the development key\n", stderr);
    return 2;
#else
    char pattern[] = "/tmp/movra-signature-bench-XXXXXX";
    if (!::mkdtemp(pattern)) return 2;
    const fs::path directory = pattern;
    const fs::path bundle = directory / "Bench.app";
    const std::string cache = (directory / "cache").string();
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    auto key = CodeSignature::SigningKey::load(MOVRA_DEVELOPMENT_SIGNING_KEY);
    const auto files = key ? makeBundle(bundle, megabytes, *key) : std::nullopt;
    const std::string engine = (directory / "engine").string();
    const bool engineSigned = key && [&] {
        std::mt19937_64 random(7);
        std::string bytes(megabytes * 1024 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(random() & 0xff);
        return write(engine, bytes) && ::chmod(engine.c_str(), 0755) == 0
            && CodeSignature::signExecutable(engine, {"com.movra.bench.engine", MOVRA_SIGNING_TEAM, ""}, &*key).has_value();
    }();
    if (!files || !engineSigned) {
        std::fputs("the bundle could not be made\n", stderr);
        return 2;
    }
    // Only files that have settled are recorded.
    std::this_thread::sleep_for(CodeSignature::BundleRecords::settleTime + std::chrono::seconds(1));
    const std::string checker = CHECK_PROGRAM;
    std::vector<std::string> openssl{OPENSSL_PROGRAM, "dgst", "-sha256"};
    openssl.insert(openssl.end(), files->begin(), files->end());

    // The first recorded check writes the record the later ones read.
    if (!run({checker, bundle.string(), cache}) || !run({checker, engine, cache})) return 2;
    std::vector<double> anchorFull, full, fullInside, anchorStart, recorded, recordedInside, recordedProcessor, engineFull,
        engineRecorded, engineRecordedInside;
    for (int round = 0; round < rounds; ++round) {
        const auto digest = run(openssl);
        const auto whole = run({checker, bundle.string()});
        const auto start = run({"/bin/true"});
        const auto again = run({checker, bundle.string(), cache});
        const auto engineWhole = run({checker, engine});
        const auto engineAgain = run({checker, engine, cache});
        if (!digest || !whole || !start || !again || !engineWhole || !engineAgain) {
            std::fputs("a run failed\n", stderr);
            return 2;
        }
        anchorFull.push_back(digest->first);
        full.push_back(whole->first);
        fullInside.push_back(std::strtod(whole->second.c_str(), nullptr));
        anchorStart.push_back(start->first);
        recorded.push_back(again->first);
        char* rest = nullptr;
        recordedInside.push_back(std::strtod(again->second.c_str(), &rest));
        recordedProcessor.push_back(std::strtod(rest, nullptr));
        engineFull.push_back(engineWhole->first);
        engineRecorded.push_back(engineAgain->first);
        engineRecordedInside.push_back(std::strtod(engineAgain->second.c_str(), nullptr));
    }
    if (argc > 3 && std::string(argv[3]) == "keep") std::printf("kept: %s %s\n", bundle.c_str(), cache.c_str());
    else fs::remove_all(directory);

    std::printf("bundle: %zu MiB in %zu files, median of %d interleaved rounds, each check in a new process\n",
                megabytes, files->size(), rounds);
    std::printf("%-40s %10s %10s %12s\n", "", "process ms", "check ms", "vs anchor");
    std::printf("%-40s %10.2f %10s %12s\n", "anchor: openssl dgst -sha256 of the files", median(anchorFull), "", "");
    std::printf("%-40s %10.2f %10.2f %11.2fx\n", "full check (no record)", median(full), median(fullInside),
                median(full) / median(anchorFull));
    std::printf("%-40s %10.2f %10s %12s\n", "anchor: /bin/true", median(anchorStart), "", "");
    std::printf("%-40s %10.2f %10.3f %11.2fx\n", "recorded check", median(recorded), median(recordedInside),
                median(recorded) / median(anchorStart));
    std::printf("%-40s %10s %10.3f\n", "  its processor time", "", median(recordedProcessor));
    std::printf("%-40s %10.2f %10s %11.2fx\n", "executable alone, full check", median(engineFull), "",
                median(engineFull) / median(anchorFull));
    std::printf("%-40s %10.2f %10.3f %11.2fx\n", "executable alone, recorded check", median(engineRecorded),
                median(engineRecordedInside), median(engineRecorded) / median(anchorStart));
    double load[1] = {-1};
    (void)::getloadavg(load, 1);
    std::printf("load average %.1f at the end\n", load[0]);
    return 0;
#endif
}
