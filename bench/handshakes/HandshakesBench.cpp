// The two handshakes the receiver app repeats for its whole life:
// - one poll of the update-stop request when there is none (five times a
//   second): the state root and "integrated-auth" opened and checked, the
//   request looked for;
// - one login-item status round trip (each time the tray opens or ticks):
//   connect, check the desktop process's identity and signed code, ask, and
//   read the reply, against a signed desktop stand-in that checks this
//   process (signed as the receiver) in turn.

#include "handshakes/ReceiverLoginItem.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/SigningTestSupport.h"
#include "support/ReadyChild.h"

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

std::string selfExecutable()
{
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

void updateStopPollWithoutRequest(benchmark::State& state)
{
    TestSupport::TempDir folder;
    const std::string root = folder / "Movra Desktop Receiver";
    ::mkdir(root.c_str(), 0700);
    ::mkdir((root + "/integrated-auth").c_str(), 0700);
    const ReceiverUpdateTermination::Store store(root);
    for (auto _ : state) {
        auto request = store.request();
        if (!request || *request) state.SkipWithError("expected no request");
        benchmark::DoNotOptimize(request);
    }
}
// Goals are medians: repeated runs give one, and a noisy neighbour moves only a few.
BENCHMARK(updateStopPollWithoutRequest)->Repetitions(7)->ReportAggregatesOnly(true);

void loginItemStatusRoundTrip(benchmark::State& state)
{
    const auto key = SigningTestSupport::developmentKey();
    if (!key) {
        state.SkipWithError("the build signs with a release key");
        return;
    }
    SigningTestSupport::TempDir folder;
    const std::string desktop = folder / "MovraDesktop";
    const std::string runtime = folder / "run";
    ::mkdir(runtime.c_str(), 0700);
    SigningTestSupport::copyFile(HANDSHAKES_LOGIN_STAND_IN, desktop);
    ::chmod(desktop.c_str(), 0755);
    if (!SigningTestSupport::sign(desktop, *key, "com.movra.web-desktop.dev", MOVRA_SIGNING_TEAM)) {
        state.SkipWithError("signing the desktop stand-in failed");
        return;
    }
    TestSupport::ReadyChild listener(desktop, {desktop, "desktop", runtime, selfExecutable()});
    if (!listener.ready()) {
        state.SkipWithError("the desktop stand-in did not start");
        return;
    }
    for (auto _ : state) {
        auto reply = ReceiverLoginItem::request(ReceiverLoginItem::Operation::status, listener.pid(), desktop, runtime);
        if (!reply) state.SkipWithError("the round trip failed");
        benchmark::DoNotOptimize(reply);
    }
}
BENCHMARK(loginItemStatusRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(0.5)->Repetitions(7)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
