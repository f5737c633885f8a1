// Verifying a running 100 MB Claude Code engine stand-in: the first check
// hashes the file, later checks of the same unchanged file reuse its hash.

#include "relay/trust/SignedFixtures.h"
#include "relay/trust/ClaudeEngineTrust.h"
#include "platform/CodeSignatureRecords.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace {

namespace Fixtures = SignedFixtures;

// Times the trust check of one live, signed process under four cache states. engine() builds the
// fixture on first use and keeps it for the whole program, so the benchmarks share one file and
// one process. What separates them is which caches are emptied before the timed call:
// CodeSignature's process-wide one, the ClaudeEngineCache local to a benchmark, or neither. The
// probe ties them together, sending the running-code step to the same local cache.
constexpr std::size_t engineBytes = 100u * 1024 * 1024;

// One engine of about 100 MB, installed in a home of its own and running.
struct RunningEngine {
    Fixtures::TempDir dir;
    std::string home = dir / "home";
    std::string path = home + "/.local/share/claude/versions/2.1.328";
    std::unique_ptr<Fixtures::Child> child;
    std::int32_t pid = -1;

    RunningEngine()
    {
        Fixtures::copyFile(CLAUDE_FAKE_ENGINE_UNSIGNED, path, 0755);
        // The padding must precede signing, so that the signature is made over the full-size file.
        Fixtures::appendBytes(path, engineBytes, '\0');
        std::ifstream info(CLAUDE_ENGINE_INFO);
        std::stringstream xml;
        xml << info.rdbuf();
        Fixtures::signExecutable(path, "com.anthropic.claude-code", "Q6L2SF6YDW", xml.str());
        // A check stands for the file later only once the file has settled.
        for (;;) {
            const auto file = FileIdentity::read(path);
            // An unreadable file also ends the wait, so a failed install cannot loop here forever.
            if (!file || CodeSignature::BundleRecords::settledAt(*file, std::chrono::system_clock::now())) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        child = std::make_unique<Fixtures::Child>(std::vector<std::string>{path});
        const std::string line = child->line();
        // The pid is the number after the first space: "ready 4321" gives 4321. Without a space,
        // npos + 1 wraps to 0 and the whole line is parsed; stoi throws if no number is there.
        pid = std::stoi(line.substr(line.find(' ') + 1));
    }

    // The result keeps a pointer and a reference to the cache, so the cache must outlive the
    // probe; the home path is copied.
    ClaudeEngineProbe probe(ClaudeEngineCache& cache) const
    {
        ClaudeEngineProbe result = ClaudeEngineProbe::system();
        result.home = [home = home]() -> std::expected<std::string, ClaudeNativeFailure> { return home; };
        result.cache = &cache;
        result.runningSignature = [&cache](const ProcessStamp& process) {
            return ClaudeEngineTrust::runningEngineHash(process.pid, &cache, &process);
        };
        return result;
    }
};

RunningEngine& engine()
{
    static RunningEngine instance;
    return instance;
}

void BM_FirstVerification(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        // Both caches start empty in each iteration; otherwise the second one would reuse the
        // first one's hash.
        CodeSignature::clearCache();
        ClaudeEngineCache cache;
        const auto probe = engine().probe(cache);
        state.ResumeTiming();
        const auto host = ClaudeEngineTrust::engine(engine().pid, probe);
        if (!host) state.SkipWithError("the engine was not verified");
        benchmark::DoNotOptimize(host);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(engineBytes));
}
BENCHMARK(BM_FirstVerification)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SecondVerification(benchmark::State& state)
{
    CodeSignature::clearCache();
    ClaudeEngineCache cache;
    const auto probe = engine().probe(cache);
    // This untimed check fills the caches. If it fails, SkipWithError keeps the loop below from
    // running.
    if (!ClaudeEngineTrust::engine(engine().pid, probe)) state.SkipWithError("the engine was not verified");
    for (auto _ : state) {
        const auto host = ClaudeEngineTrust::engine(engine().pid, probe);
        if (!host) state.SkipWithError("the engine was not verified");
        benchmark::DoNotOptimize(host);
    }
}
BENCHMARK(BM_SecondVerification)->Unit(benchmark::kMillisecond);

// The running-code step alone once the file's hash is known.
void BM_RunningHashReused(benchmark::State& state)
{
    ClaudeEngineCache cache;
    const auto probe = engine().probe(cache);
    // Puts the file's hash in the cache that the timed call is given.
    if (!ClaudeEngineTrust::engine(engine().pid, probe)) state.SkipWithError("the engine was not verified");
    for (auto _ : state) {
        benchmark::DoNotOptimize(ClaudeEngineTrust::runningEngineHash(engine().pid, &cache));
    }
}
BENCHMARK(BM_RunningHashReused)->Unit(benchmark::kMicrosecond);

// The same step hashing the running file again (no reuse).
void BM_RunningHashRehashed(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        CodeSignature::clearCache();
        state.ResumeTiming();
        // No cache is passed, and the shared one was just cleared.
        benchmark::DoNotOptimize(ClaudeEngineTrust::runningEngineHash(engine().pid));
    }
}
BENCHMARK(BM_RunningHashRehashed)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
