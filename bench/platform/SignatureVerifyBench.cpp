// The check a new relay, bridge or RPC process makes of its whole bundle, on
// signed bundles of about 100 MB (a signed executable, a nested helper bundle,
// resources), each in a process of its own as a person's session starts one.
// Two bundles of the same bytes: resources in 400 files of 256 KiB, and in
// 4 000 small files over 400 folders, as a bundled node runtime and its
// scripts are (a recorded check's cost grows with the files, not the bytes).
// For each:
//  - full: no record, every file hashed; anchor `openssl dgst -sha256` over
//    the same files, one process;
//  - recorded: the user's record of an earlier full check; anchor `/bin/true`,
//    and, for its time inside the process, one thread that lists the same
//    tree and takes each file's status (platform_tree_status_walk);
//  - the same two for a stand-alone signed executable of the bundle's size
//    (as a vendor's engine is checked by every relay and RPC process).
// Rounds are interleaved; the figures are medians and ratios to the anchors
// of the same run. The check's own time inside the new process is shown too,
// wall and processor time.
//   platform_signature_bench [megabytes [rounds [keep]]]
// (the many-files bundle keeps 4 000 files, of megabytes / 4 000 each)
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

// Resources of `megabytes` in `count` files of equal size, spread over
// `folders` folders two levels deep, as a bundled runtime's modules are.
std::optional<std::vector<std::string>> makeBundle(const fs::path& bundle, std::size_t megabytes, std::size_t count,
                                                   std::size_t folders, const CodeSignature::SigningKey& key)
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
    std::string block(megabytes * 1024 * 1024 / count, '\0');
    const std::size_t top = std::max<std::size_t>(1, folders / 10);
    std::vector<std::string> all;
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t place = n % folders;
        fs::path folder = inner / "Contents/Resources" / ("part" + std::to_string(place % top));
        if (folders > top) folder /= "sub" + std::to_string(place / top);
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

// A row's figures over the rounds: the median and the spread around it.
struct Series {
    std::vector<double> values;
    void add(double value) { values.push_back(value); }
    double median() const
    {
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? -1 : sorted[sorted.size() / 2];
    }
    std::string spread(int digits = 2) const
    {
        if (values.empty()) return "-";
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        char text[64];
        std::snprintf(text, sizeof text, "%.*f-%.*f", digits, *low, digits, *high);
        return text;
    }
};

// What a checking program printed: its wall and processor milliseconds.
std::pair<double, double> inside(const std::string& printed)
{
    char* rest = nullptr;
    const double wall = std::strtod(printed.c_str(), &rest);
    return {wall, std::strtod(rest, nullptr)};
}

struct Fixture {
    Fixture(const char* label, fs::path path) : name(label), bundle(std::move(path)) {}
    const char* name;
    fs::path bundle;
    std::vector<std::string> files;
    std::vector<std::string> openssl;
    Series anchorFull, full, fullInside, anchorWalk, anchorWalkInside, recorded, recordedInside, recordedProcessor;
};

void row(const char* label, const Series& process, const Series* check, double anchor, int digits = 2)
{
    const std::string checkText = check ? [&] {
        char text[32];
        std::snprintf(text, sizeof text, "%.*f", digits, check->median());
        return std::string(text);
    }() : std::string();
    char ratio[32] = "";
    if (anchor > 0) std::snprintf(ratio, sizeof ratio, "%.2fx", process.median() / anchor);
    std::printf("%-40s %10.2f %13s %10s %15s %9s\n", label, process.median(), process.spread().c_str(), checkText.c_str(),
                check ? check->spread(digits).c_str() : "", ratio);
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
    const std::string cache = (directory / "cache").string();
    fs::create_directories(cache);
    ::chmod(cache.c_str(), 0700);
    auto key = CodeSignature::SigningKey::load(MOVRA_DEVELOPMENT_SIGNING_KEY);
    Fixture fixtures[] = {{"large files", directory / "Bench.app"}, {"many files", directory / "Many.app"}};
    const std::size_t counts[][2] = {{megabytes * 4, 16}, {4000, 400}};
    bool made = key.has_value();
    for (std::size_t n = 0; made && n < std::size(fixtures); ++n) {
        auto files = makeBundle(fixtures[n].bundle, megabytes, counts[n][0], counts[n][1], *key);
        made = files.has_value();
        if (!made) break;
        fixtures[n].files = std::move(*files);
        fixtures[n].openssl = {OPENSSL_PROGRAM, "dgst", "-sha256"};
        fixtures[n].openssl.insert(fixtures[n].openssl.end(), fixtures[n].files.begin(), fixtures[n].files.end());
    }
    const std::string engine = (directory / "engine").string();
    const bool engineSigned = made && [&] {
        std::mt19937_64 random(7);
        std::string bytes(megabytes * 1024 * 1024, '\0');
        for (char& c : bytes) c = static_cast<char>(random() & 0xff);
        return write(engine, bytes) && ::chmod(engine.c_str(), 0755) == 0
            && CodeSignature::signExecutable(engine, {"com.movra.bench.engine", MOVRA_SIGNING_TEAM, ""}, &*key).has_value();
    }();
    if (!engineSigned) {
        std::fputs("the bundles could not be made\n", stderr);
        return 2;
    }
    // Only files that have settled are recorded.
    std::this_thread::sleep_for(CodeSignature::BundleRecords::settleTime + std::chrono::seconds(1));
    const std::string checker = CHECK_PROGRAM;

    // The first recorded check writes the record the later ones read.
    for (const Fixture& fixture : fixtures) {
        if (!run({checker, fixture.bundle.string(), cache})) return 2;
    }
    if (!run({checker, engine, cache})) return 2;
    Series anchorStart, engineFull, engineRecorded, engineRecordedInside;
    for (int round = 0; round < rounds; ++round) {
        const auto start = run({"/bin/true"});
        const auto engineWhole = run({checker, engine});
        const auto engineAgain = run({checker, engine, cache});
        if (!start || !engineWhole || !engineAgain) {
            std::fputs("a run failed\n", stderr);
            return 2;
        }
        anchorStart.add(start->first);
        engineFull.add(engineWhole->first);
        engineRecorded.add(engineAgain->first);
        engineRecordedInside.add(inside(engineAgain->second).first);
        for (Fixture& fixture : fixtures) {
            const auto digest = run(fixture.openssl);
            const auto whole = run({checker, fixture.bundle.string()});
            const auto walked = run({WALK_PROGRAM, fixture.bundle.string()});
            const auto again = run({checker, fixture.bundle.string(), cache});
            if (!digest || !whole || !walked || !again) {
                std::fputs("a run failed\n", stderr);
                return 2;
            }
            fixture.anchorFull.add(digest->first);
            fixture.full.add(whole->first);
            fixture.fullInside.add(inside(whole->second).first);
            fixture.anchorWalk.add(walked->first);
            fixture.anchorWalkInside.add(inside(walked->second).first);
            fixture.recorded.add(again->first);
            const auto [wall, processor] = inside(again->second);
            fixture.recordedInside.add(wall);
            fixture.recordedProcessor.add(processor);
        }
    }
    if (argc > 3 && std::string(argv[3]) == "keep") {
        for (const Fixture& fixture : fixtures) std::printf("kept: %s %s\n", fixture.bundle.c_str(), cache.c_str());
    } else {
        fs::remove_all(directory);
    }

    std::printf("%zu MiB a bundle, median and spread (min-max) of %d interleaved rounds, each check in a new process\n",
                megabytes, rounds);
    std::printf("%-40s %10s %13s %10s %15s %9s\n", "", "process ms", "spread", "check ms", "spread", "vs anchor");
    // The recorded check's ratio is to /bin/true; its check ms compares with
    // the status walk's, which one thread pays for the same files.
    row("anchor: /bin/true", anchorStart, nullptr, -1);
    for (const Fixture& fixture : fixtures) {
        std::printf("bundle of %s: %zu files\n", fixture.name, fixture.files.size());
        row("  anchor: openssl dgst -sha256 of them", fixture.anchorFull, nullptr, -1);
        row("  full check (no record)", fixture.full, &fixture.fullInside, fixture.anchorFull.median());
        row("  anchor: one thread's status of each", fixture.anchorWalk, &fixture.anchorWalkInside, -1, 3);
        row("  recorded check", fixture.recorded, &fixture.recordedInside, anchorStart.median(), 3);
        row("    its processor time", fixture.recorded, &fixture.recordedProcessor, -1, 3);
    }
    std::printf("executable alone\n");
    row("  full check", engineFull, nullptr, fixtures[0].anchorFull.median());
    row("  recorded check", engineRecorded, &engineRecordedInside, anchorStart.median(), 3);
    double load[1] = {-1};
    (void)::getloadavg(load, 1);
    std::printf("load average %.1f at the end\n", load[0]);
    return 0;
#endif
}
