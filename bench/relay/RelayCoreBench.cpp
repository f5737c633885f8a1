// Reading one 262144-byte line with ClaudeNativeIO::line against a plain read
// of the same bytes, encoding plus parsing a frame of that size, and each
// step the relay takes for every 1 KB "event" frame of a session.

#include "relay/session/ClaudeDeliveredWindow.h"
#include "relay/session/ClaudeFrameParser.h"
#include "relay/session/ClaudeHostWatch.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>
#include <string_view>
#include <thread>

// Every allocation of this program, so that the relay's steps per frame can
// report how many they make.
namespace {
std::atomic<std::uint64_t> allocations{0};
// Out of line, so that the compiler does not pair the replaced operators
// with malloc and free and warn about a mismatch.
[[gnu::noinline]] void* take(std::size_t size) { return std::malloc(size ? size : 1); }
[[gnu::noinline]] void give(void* block) { std::free(block); }
} // namespace

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* block = take(size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { give(block); }
void operator delete(void* block, std::size_t) noexcept { give(block); }

namespace {

constexpr std::size_t lineBytes = 262144;
constexpr std::int64_t lineBytesProcessed = 262144;

// Keeps the channel full of identical lines for as long as the benchmark reads.
class LineSource final {
public:
    explicit LineSource(bool socket)
    {
        int ends[2];
        const int made = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC);
        if (made != 0) std::abort();
        reader_.reset(ends[0]);
        writer_.reset(ends[1]);
        std::string line(lineBytes - 1, 'x');
        line.push_back('\n');
        thread_ = std::thread([this, line] {
            while (!stop_.load()) {
                std::string_view rest = line;
                while (!rest.empty()) {
                    const ssize_t written = ::write(writer_.get(), rest.data(), rest.size());
                    if (written <= 0) return;
                    rest.remove_prefix(static_cast<std::size_t>(written));
                }
            }
        });
    }
    ~LineSource()
    {
        stop_.store(true);
        reader_.reset(); // a blocked write now fails
        thread_.join();
    }
    int fd() const { return reader_.get(); }

private:
    UniqueFd reader_;
    UniqueFd writer_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

void readExactly(int fd, char* into, std::size_t count)
{
    while (count > 0) {
        const ssize_t got = ::read(fd, into, count);
        if (got <= 0) std::abort();
        into += got;
        count -= static_cast<std::size_t>(got);
    }
}

void lineWithClaudeNativeIO(benchmark::State& state, bool socket)
{
    ::signal(SIGPIPE, SIG_IGN);
    LineSource source(socket);
    for (auto _ : state) {
        auto line = ClaudeNativeIO::line(source.fd(), lineBytes, ClaudeNativeIO::Seconds{5.0});
        if (!line || line->size() != lineBytes - 1) {
            state.SkipWithError("line failed");
            break;
        }
        benchmark::DoNotOptimize(line->data());
    }
    state.SetBytesProcessed(state.iterations() * lineBytesProcessed);
}

void plainRead(benchmark::State& state, bool socket)
{
    ::signal(SIGPIPE, SIG_IGN);
    LineSource source(socket);
    std::string buffer(lineBytes, '\0');
    for (auto _ : state) {
        readExactly(source.fd(), buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * lineBytesProcessed);
}

void BM_SocketPlainRead(benchmark::State& state) { plainRead(state, true); }
void BM_SocketLine(benchmark::State& state) { lineWithClaudeNativeIO(state, true); }
void BM_PipePlainRead(benchmark::State& state) { plainRead(state, false); }
void BM_PipeLine(benchmark::State& state) { lineWithClaudeNativeIO(state, false); }

// A frame whose encoded line is exactly the default limit.
nlohmann::json largestFrame()
{
    const nlohmann::json shell = {{"type", "event"}, {"event_id", std::string(48, 'a')}, {"body", ""}};
    const std::size_t overhead = ClaudeSessionWire::encode(shell)->size();
    nlohmann::json frame = shell;
    std::string body;
    body.reserve(lineBytes);
    const std::string sample = "안녕하세요 path/to/file, nothing to escape; ";
    while (body.size() + sample.size() + overhead + 16 < lineBytes) body += sample;
    while (body.size() + overhead < lineBytes) body.push_back('z');
    frame["body"] = body;
    return frame;
}

void BM_EncodeFrame(benchmark::State& state)
{
    const auto frame = largestFrame();
    for (auto _ : state) {
        auto line = ClaudeSessionWire::encode(frame);
        benchmark::DoNotOptimize(line);
    }
    state.SetBytesProcessed(state.iterations() * lineBytesProcessed);
}

void BM_ParseFrame(benchmark::State& state)
{
    const auto line = ClaudeSessionWire::encode(largestFrame()).value();
    const std::string_view withoutFeed(line.data(), line.size() - 1);
    for (auto _ : state) {
        auto parsed = ClaudeSessionWire::object(withoutFeed, lineBytes);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * lineBytesProcessed);
}

void BM_EncodeAndParseFrame(benchmark::State& state)
{
    const auto frame = largestFrame();
    for (auto _ : state) {
        auto line = ClaudeSessionWire::encode(frame);
        auto parsed = ClaudeSessionWire::object(std::string_view(*line).substr(0, line->size() - 1), lineBytes);
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(state.iterations() * lineBytesProcessed);
}

// The frame the session timing pushes: about 1 KB, a plain ASCII body.
std::string eventLine()
{
    return R"({"type":"event","request_id":")" + std::string(47, '0') + "7"
        + R"(","event_id":"e7","dispatch_id":"d","body":")" + std::string(824, 'x')
        + R"(","reply_allowed":true,"automatic_response":false})";
}

ClaudeSessionMetadata sessionMetadata()
{
    return ClaudeSessionWire::metadata(
               R"({"version":1,"session_id":"0f8fad5b-d9cb-469f-a165-70867728950e","workspace":"/w",)"
               R"("engine_version":"2.1.328","surface":"terminal","instance_id":")"
               + std::string(48, 'a') + R"(","connection_ticket":"t"})")
        .value();
}

void BM_EventParse(benchmark::State& state)
{
    const auto line = eventLine();
    ClaudeFrameParser parser;
    for (auto _ : state) benchmark::DoNotOptimize(parser.object(line, lineBytes));
}

void BM_EventParseLibrary(benchmark::State& state)
{
    const auto line = eventLine();
    for (auto _ : state) benchmark::DoNotOptimize(ClaudeSessionWire::object(line, lineBytes));
}

void BM_EventValidate(benchmark::State& state)
{
    const auto frame = ClaudeSessionWire::object(eventLine(), lineBytes).value();
    const auto metadata = sessionMetadata();
    for (auto _ : state) benchmark::DoNotOptimize(ClaudeSessionFrames::validate(frame, metadata));
}

// The look at the engine (here this process's parent) that the relay takes
// after a read of the primary's stream made without a wait: one poll of its
// process descriptor. A read after a wait has it in the wait.
void BM_EventHostLook(benchmark::State& state)
{
    const auto watch = ClaudeHostWatch::open(::getppid());
    if (!watch) {
        state.SkipWithError("no parent to watch");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(ClaudeHostWatch::ended(watch.get()));
}

void BM_EventDigest(benchmark::State& state)
{
    const auto line = eventLine();
    for (auto _ : state) benchmark::DoNotOptimize(ClaudeSessionWire::hash(line));
}

void BM_EventEncode(benchmark::State& state)
{
    const auto frame = ClaudeSessionWire::object(eventLine(), lineBytes).value();
    for (auto _ : state) benchmark::DoNotOptimize(ClaudeSessionWire::encode(frame));
}

// Every step the relay takes for one frame, with a look at the engine once
// per `range(0)` frames: 1 is a look for every frame; 32 is the look after a
// 32 KB read of 1 KB frames. Against the raw copy of the same bytes below.
void BM_EventAllSteps(benchmark::State& state)
{
    const auto line = eventLine();
    const auto metadata = sessionMetadata();
    const auto watch = ClaudeHostWatch::open(::getppid());
    if (!watch) {
        state.SkipWithError("no parent to watch");
        return;
    }
    const std::int64_t framesPerCheck = state.range(0);
    ClaudeFrameParser parser;
    ClaudeDeliveredWindow window;
    // The relay's batch buffers, emptied and reused as each batch goes out.
    std::string output, acks, digest;
    std::uint64_t n = 0;
    char id[49];
    std::uint64_t parsing = 0;
    const std::uint64_t before = allocations.load();
    for (auto _ : state) {
        if (static_cast<std::int64_t>(n % static_cast<std::uint64_t>(framesPerCheck)) == 0) {
            benchmark::DoNotOptimize(ClaudeHostWatch::ended(watch.get()));
            output.clear();
            acks.clear();
        }
        const std::uint64_t parseStart = allocations.load(std::memory_order_relaxed);
        auto frame = parser.object(line, lineBytes);
        parsing += allocations.load(std::memory_order_relaxed) - parseStart;
        benchmark::DoNotOptimize(ClaudeSessionFrames::validate(*frame, metadata));
        ClaudeSessionWire::hash(line, digest);
        benchmark::DoNotOptimize(ClaudeSessionWire::append(output, *frame));
        std::snprintf(id, sizeof id, "%048llx", static_cast<unsigned long long>(++n));
        benchmark::DoNotOptimize(window.find(id, std::hash<std::string_view>{}(id)));
        ClaudeSessionFrames::appendAckLine(acks, id);
        window.record(id, digest);
    }
    // The parsed frame's own tree is the JSON library's, made and freed per frame.
    const double frames = static_cast<double>(state.iterations());
    state.counters["allocs/frame"] = static_cast<double>(allocations.load() - before - parsing) / frames;
    state.counters["parse allocs/frame"] = static_cast<double>(parsing) / frames;
}

// The raw copy's share of one frame: its bytes written into a local socket and
// read out again.
void BM_EventRawCopy(benchmark::State& state)
{
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) std::abort();
    const UniqueFd writer(ends[0]);
    const UniqueFd reader(ends[1]);
    const auto line = eventLine() + "\n";
    std::string buffer(line.size(), '\0');
    for (auto _ : state) {
        if (::write(writer.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::abort();
        readExactly(reader.get(), buffer.data(), buffer.size());
        benchmark::DoNotOptimize(buffer.data());
    }
}

void BM_EventAckAndRecord(benchmark::State& state)
{
    ClaudeDeliveredWindow window;
    const std::string digest = ClaudeSessionWire::hash(eventLine());
    std::uint64_t n = 0;
    char id[49];
    for (auto _ : state) {
        std::snprintf(id, sizeof id, "%048llx", static_cast<unsigned long long>(++n));
        benchmark::DoNotOptimize(window.find(id, std::hash<std::string_view>{}(id)));
        benchmark::DoNotOptimize(ClaudeSessionFrames::ackLine(id));
        window.record(id, digest);
    }
}

} // namespace

BENCHMARK(BM_EventParse);
BENCHMARK(BM_EventParseLibrary);
BENCHMARK(BM_EventValidate);
BENCHMARK(BM_EventHostLook);
BENCHMARK(BM_EventDigest);
BENCHMARK(BM_EventEncode);
BENCHMARK(BM_EventAckAndRecord);
BENCHMARK(BM_EventAllSteps)->Arg(1)->Arg(32);
BENCHMARK(BM_EventRawCopy);
BENCHMARK(BM_SocketPlainRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SocketLine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PipePlainRead)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_PipeLine)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_EncodeFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EncodeAndParseFrame)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
