// One scan of /proc for the running applications of this user, with and
// without the argument lists, and one scan of every user's processes.

#include "platform/RunningApplications.h"

#include <benchmark/benchmark.h>

namespace {

void scan(benchmark::State& state, RunningApplications::Filter filter)
{
    std::size_t found = 0;
    for (auto _ : state) {
        auto applications = RunningApplications::scan(filter);
        if (!applications) state.SkipWithError("/proc could not be listed");
        found = applications ? applications->size() : 0;
        benchmark::DoNotOptimize(applications);
    }
    state.counters["processes"] = static_cast<double>(found);
}

void ownWithArguments(benchmark::State& state) { scan(state, {}); }
void ownWithoutArguments(benchmark::State& state)
{
    RunningApplications::Filter filter;
    filter.arguments = false;
    scan(state, filter);
}
void everyUserWithArguments(benchmark::State& state)
{
    RunningApplications::Filter filter;
    filter.otherUsers = true;
    scan(state, filter);
}

BENCHMARK(ownWithArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(ownWithoutArguments)->Unit(benchmark::kMicrosecond);
BENCHMARK(everyUserWithArguments)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
