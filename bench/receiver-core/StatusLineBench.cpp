// Reading and dispatching one 1000000-byte "profiles" status line: cut from
// 64 KiB chunks, parsed, classified and applied to the model.

#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverServiceLink.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string statusLine()
{
    std::string line;
    // Chats as the service lists them, until the line is exactly 1000000 bytes with its line feed.
    nlohmann::json connections = nlohmann::json::array();
    for (int i = 0; line.size() < 990000; ++i) {
        connections.push_back({{"id", "chat-" + std::to_string(i)},
                               {"host", i % 2 == 0 ? "codex" : "claude"},
                               {"name", "연결된 채팅 " + std::to_string(i)},
                               {"observedAtMs", 1700000000000 + i}});
        if (i % 256 == 0) {
            line = nlohmann::json{{"event", "profiles"},
                                  {"params", {{"signedIn", true}, {"chatConnections", {{"connections", connections}}}}}}
                       .dump();
        }
    }
    nlohmann::json object{{"event", "profiles"},
                          {"params", {{"signedIn", true}, {"appAccountState", "connected"},
                                      {"chatConnections", {{"connections", connections}}}, {"pad", ""}}}};
    const std::size_t base = object.dump().size() + 1;
    object["params"]["pad"] = std::string(1000000 - base, 'p');
    return object.dump() + "\n";
}

void readAndDispatchStatusLine(benchmark::State& state)
{
    const std::string line = statusLine();
    if (line.size() != 1000000) state.SkipWithError("line is not 1000000 bytes");
    ReceiverModel::System system;
    system.arguments = {"receiver", "--preview"};
    system.nowMs = [] { return std::int64_t{1700000000000}; };
    ReceiverModel model(system);
    std::string buffer;
    for (auto _ : state) {
        for (std::size_t at = 0; at < line.size(); at += 65536) {
            ReceiverServiceLink::feed(buffer, std::string_view(line).substr(at, 65536), [&](std::string_view text) {
                auto classified = ReceiverServiceLink::classify(text, [](std::int64_t) { return false; });
                if (auto* event = std::get_if<ReceiverServiceLink::Event>(&classified)) {
                    model.handle(event->name, event->params);
                }
            });
        }
        benchmark::DoNotOptimize(model.signedIn());
    }
}

} // namespace

BENCHMARK(readAndDispatchStatusLine)->Unit(benchmark::kMillisecond);
