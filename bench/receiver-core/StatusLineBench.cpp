// Reading and dispatching one 1000000-byte "profiles" status line: cut from
// 64 KiB chunks, parsed, classified and applied to the model; then the link's
// part alone, beside the strict reader alone on the same line as the anchor.

#include "common/StrictJson.h"
#include "receiver/core/ReceiverModel.h"
#include "receiver/core/ReceiverServiceLink.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A "profiles" event of exactly 1000000 bytes with its line feed, its bulk in
// chat connections built by `connection`, in the list `chatConnections`
// gives (its members but the list).
template <typename Make>
std::string statusLine(Make connection, nlohmann::json chatConnections = {{"available", true}})
{
    nlohmann::json connections = nlohmann::json::array();
    chatConnections["connections"] = connections;
    nlohmann::json object{{"event", "profiles"},
                          {"params",
                           {{"signedIn", true},
                            {"appAccountMatch", true},
                            {"appAccountState", "connected"},
                            {"management", {{"accountGeneration", "g1"}}},
                            {"hostInstallations", {{"codex", {{"installed", true}}}, {"claude", {{"installed", true}}}}},
                            {"chatConnections", chatConnections},
                            {"pad", ""}}}};
    std::size_t size = object.dump().size();
    for (int i = 0;; ++i) {
        nlohmann::json next = connection(i);
        const std::size_t grows = next.dump().size() + 1;
        if (size + grows + 1 > 1000000) break;
        object["params"]["chatConnections"]["connections"].push_back(std::move(next));
        size += grows;
    }
    const std::size_t base = object.dump().size() + 1;
    object["params"]["pad"] = std::string(1000000 - base, 'p');
    return object.dump() + "\n";
}

// Many tiny objects: the costliest shape for a JSON parser.
nlohmann::json denseConnection(int i)
{
    return {{"id", "chat-" + std::to_string(i)},
            {"host", i % 2 == 0 ? "codex" : "claude"},
            {"name", "연결된 채팅 " + std::to_string(i)},
            {"observedAtMs", 1700000000000 + i}};
}

// Connections with their inbox and responsibilities, as the service describes chats.
nlohmann::json describedConnection(int i)
{
    nlohmann::json responsibilities = nlohmann::json::array();
    for (int r = 0; r < 3; ++r) {
        responsibilities.push_back(
            {{"channelName", "고객 지원 채널 " + std::to_string(r)},
             {"role", "responder"},
             {"description", std::string("이 채널에 들어오는 요청을 읽고 답변 초안을 만든 뒤 사람의 확인을 받아 보냅니다. ") +
                                 "긴급한 문의는 먼저 알리고, 답할 수 없는 질문은 담당자에게 넘깁니다."},
             {"acceptsRequests", true}});
    }
    return {{"id", "chat-" + std::to_string(i)},
            {"host", i % 2 == 0 ? "codex" : "claude"},
            {"inbox", {{"id", "inbox-" + std::to_string(i)}, {"name", "받은 편지함 " + std::to_string(i)}}},
            {"responsibilities", responsibilities},
            {"observedAtMs", 1700000000000 + i}};
}

// A described connection as a receiving chat reports it, and the list the
// model takes: every text is checked, its characters counted.
nlohmann::json acceptedConnection(int i)
{
    nlohmann::json connection = describedConnection(i);
    connection["receiving"] = true;
    connection["accountName"] = "상담 도우미 " + std::to_string(i);
    connection["inbox"]["name"] = "#받은편지함" + std::to_string(i);
    return connection;
}

std::string acceptedStatusLine()
{
    return statusLine(acceptedConnection,
                      {{"scope", "currentDevice"}, {"state", "available"}, {"observedAtMs", 1700000000000}});
}

// `accepted`: the model must take the line's chat connections, so that the
// row times their reading rather than a refusal.
void readAndDispatch(benchmark::State& state, const std::string& line, bool accepted = false)
{
    if (line.size() != 1000000) state.SkipWithError("line is not 1000000 bytes");
    ReceiverModel::System system;
    system.arguments = {"receiver", "--preview"};
    system.nowMs = [] { return std::int64_t{1700000000000}; };
    ReceiverModel model(system);
    std::string buffer;
    for (auto _ : state) {
        for (std::size_t at = 0; at < line.size(); at += 65536) {
            ReceiverServiceLink::feed(buffer, std::string_view(line).substr(at, 65536), [&](std::string_view text) {
                auto classified = ReceiverServiceLink::classify(
                    text, [](std::int64_t) { return false; }, ReceiverModel::chatConnectionsAside);
                if (auto* event = std::get_if<ReceiverServiceLink::Event>(&classified)) {
                    model.handle(event->name, event->params, std::move(event->aside));
                }
            });
        }
        benchmark::DoNotOptimize(model.signedIn());
    }
    if (accepted && model.chatConnections().connections.empty()) state.SkipWithError("connections not taken");
}

// The line alone through the link: parsed, classified and its value freed.
void classifyOnly(benchmark::State& state, const std::string& line)
{
    const std::string_view text = std::string_view(line).substr(0, line.size() - 1);
    for (auto _ : state) {
        auto classified = ReceiverServiceLink::classify(text, [](std::int64_t) { return false; });
        benchmark::DoNotOptimize(classified);
    }
}

// The anchor: the strict reader alone on the same line, as the link read it
// before it had the quick reader.
void strictReadOnly(benchmark::State& state, const std::string& line)
{
    const std::string_view text = std::string_view(line).substr(0, line.size() - 1);
    for (auto _ : state) {
        auto parsed = StrictJson::parseObject(text);
        benchmark::DoNotOptimize(parsed);
    }
}

void classifyDescribedStatusLine(benchmark::State& state) { classifyOnly(state, statusLine(describedConnection)); }
void classifyDenseStatusLine(benchmark::State& state) { classifyOnly(state, statusLine(denseConnection)); }
void strictReadDescribedStatusLine(benchmark::State& state) { strictReadOnly(state, statusLine(describedConnection)); }
void strictReadDenseStatusLine(benchmark::State& state) { strictReadOnly(state, statusLine(denseConnection)); }

void readAndDispatchDescribedStatusLine(benchmark::State& state)
{
    readAndDispatch(state, statusLine(describedConnection));
}

void readAndDispatchDenseStatusLine(benchmark::State& state) { readAndDispatch(state, statusLine(denseConnection)); }
void readAndDispatchAcceptedStatusLine(benchmark::State& state) { readAndDispatch(state, acceptedStatusLine(), true); }
void classifyAcceptedStatusLine(benchmark::State& state) { classifyOnly(state, acceptedStatusLine()); }
void strictReadAcceptedStatusLine(benchmark::State& state) { strictReadOnly(state, acceptedStatusLine()); }

} // namespace

BENCHMARK(readAndDispatchDescribedStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(readAndDispatchDenseStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(readAndDispatchAcceptedStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(classifyDescribedStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(classifyDenseStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(classifyAcceptedStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(strictReadDescribedStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(strictReadDenseStatusLine)->Unit(benchmark::kMillisecond);
BENCHMARK(strictReadAcceptedStatusLine)->Unit(benchmark::kMillisecond);
