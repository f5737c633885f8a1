// Session timings, side by side in one run (root only, for the private home):
//  - event throughput: 1 KB "event" frames pushed by the service stand-in
//    through the bundle's bridge and receiver executables (the relay) to the
//    session's output, against a raw copy of the same bytes through two pipes
//    and one local socket; both timed at their reader, first bytes to last;
//  - RPC round trip through the relay server, from the client's submission to
//    its result, with a primary that answers at once (no process start).
//
//   relay_session_bench [events]
//
// Each figure is the best of three runs.

#include "SessionHarness.h"
#include "relay/ClaudeNativeIO.h"
#include "relay/ClaudeNativeRelayServer.h"
#include "relay/ClaudeRPCClient.h"
#include "relay/ClaudeSessionFrames.h"
#include "relay/ClaudeSessionWire.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace Frames = ClaudeSessionFrames;

constexpr std::size_t frameSize = 1024;

std::string id(long n)
{
    char text[49];
    std::snprintf(text, sizeof text, "%048lx", n);
    return text;
}

Json ready()
{
    return {{"type", "ready"}, {"request_id", id(1)}, {"session_id", SessionHarness::sessionID()},
            {"instance_id", SessionHarness::instanceID()}, {"context_id", "ctx"}, {"lease", "lease-1"},
            {"receiving", true}};
}

// The same frames the launcher pushes.
std::string frames(long count)
{
    const std::string body(frameSize - 200, 'x');
    std::string all;
    for (long n = 1; n <= count; ++n) {
        all += R"({"type":"event","request_id":")" + id(n + 1) + R"(","event_id":"e)" + std::to_string(n)
            + R"(","dispatch_id":"d","body":")" + body + R"(","reply_allowed":true,"automatic_response":false})" + "\n";
    }
    return all;
}

bool writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

void pump(int from, int to)
{
    std::array<char, 32768> buffer{};
    for (;;) {
        const ssize_t got = ::read(from, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (!writeAll(to, std::string_view(buffer.data(), static_cast<std::size_t>(got)))) break;
    }
    ::close(to);
}

// Producer -> pipe -> copier -> socket -> copier -> pipe -> consumer, timed
// like the relay path: at the consumer, from the first bytes to the last.
double rawSeconds(const std::string& bytes)
{
    int first[2], second[2], sockets[2];
    if (::pipe(first) != 0 || ::pipe(second) != 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) return -1;
    std::thread producer([&] {
        (void)writeAll(first[1], bytes);
        ::close(first[1]);
    });
    std::thread toSocket([&] { pump(first[0], sockets[0]); });
    std::thread fromSocket([&] { pump(sockets[1], second[1]); });
    std::size_t total = 0;
    Clock::time_point start;
    std::array<char, 32768> buffer{};
    for (;;) {
        const ssize_t got = ::read(second[0], buffer.data(), buffer.size());
        if (got <= 0) break;
        if (total == 0) start = Clock::now();
        total += static_cast<std::size_t>(got);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    producer.join();
    toSocket.join();
    fromSocket.join();
    for (const int fd : {first[0], second[0], sockets[1]}) ::close(fd);
    return total == bytes.size() ? seconds : -1;
}

std::optional<double> relaySeconds(long count)
{
    SessionHarness::Installation stage(SessionHarness::Programs{
        .engine = SESSION_ENGINE, .bundle = SESSION_BUNDLE, .launcher = SESSION_LAUNCHER});
    SessionHarness::Process engine({stage.engine, stage.receiver, stage.state, SessionHarness::metadata(false).dump(),
                                    "--count", std::to_string(count + 1)});
    const auto socket = stage.socket();
    if (!socket) return std::nullopt;
    SessionHarness::Process launcher({stage.launcher, stage.bridge, *socket, std::string(64, 'a'), "--push",
                                      std::to_string(count), std::to_string(frameSize), ready().dump()});
    const auto counted = engine.next("counted", 120s);
    if (!counted) return std::nullopt;
    return (*counted)["seconds"].get<double>();
}

// An in-process relay server with a primary that answers every "rpc" at once.
std::vector<double> rpcRoundTrips(int count)
{
    char pattern[] = "/tmp/relay-bench-XXXXXX";
    const std::string directory = ::mkdtemp(pattern);
    ClaudeVerifiedHost host;
    host.process = {.pid = 4242, .parent = 1, .uid = ::getuid(), .seconds = 1, .microseconds = 1};
    host.version = "2.1.328";
    const ClaudeProcessStamp client{.pid = 4343, .parent = 4242, .uid = ::getuid(), .seconds = 2, .microseconds = 2};
    ClaudeNativeRelayServer::System system;
    system.parent = [] { return 4242; };
    system.stamp = [&](std::int32_t pid) -> std::optional<ClaudeProcessStamp> {
        return pid == 4242 ? std::optional(host.process) : std::optional(client);
    };
    system.bridgePeer = [](int, const std::string&) -> std::expected<ClaudeProcessStamp, ClaudeNativeFailure> {
        return ClaudeProcessStamp{};
    };
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    system.output = devNull;
    auto server = *ClaudeNativeRelayServer::create(
        {.helper = "/h", .bridge = "/b", .resources = "/r"}, host, *ClaudeSessionWire::metadata(SessionHarness::metadata(false).dump()),
        directory,
        [&](int, const std::string&) -> std::expected<ClaudeNativeRelayServer::Verified, ClaudeNativeFailure> {
            return std::make_pair(client, host);
        },
        system);
    auto running = std::async(std::launch::async, [&] { return server->run(); });

    UniqueFd primary;
    for (int tries = 0; tries < 100 && !primary; ++tries) {
        if (auto connected = ClaudeNativeIO::connect(server->path())) primary = std::move(*connected);
        else std::this_thread::sleep_for(10ms);
    }
    const auto sendLine = [&](const Json& object) {
        (void)ClaudeNativeIO::write(primary.get(), object.dump() + "\n", ClaudeNativeIO::Seconds{5.0});
    };
    sendLine(Frames::proofRequest(std::string(64, 'a')));
    (void)ClaudeNativeIO::line(primary.get(), 1 << 20);
    sendLine(ready());
    (void)ClaudeNativeIO::line(primary.get(), 1 << 20);
    std::thread answering([&] {
        for (;;) {
            auto line = ClaudeNativeIO::line(primary.get(), 1 << 20, ClaudeNativeIO::Seconds{30.0});
            if (!line) return;
            const Json frame = Json::parse(*line, nullptr, false);
            if (frame.value("type", "") != "rpc") continue;
            sendLine({{"type", "rpc-result"}, {"request_id", frame["request_id"]}, {"result", {{"status", "success"}}}});
        }
    });

    const Json input{{"version", 1}, {"operation", "reply"}, {"session_id", SessionHarness::sessionID()}, {"lease", "lease-1"},
                     {"reply", {{"event_id", "e"}, {"dispatch_id", "d"}, {"body", "답장"}}}};
    std::vector<double> milliseconds;
    for (int n = 0; n < count; ++n) {
        auto connected = ClaudeNativeIO::connect(server->path());
        if (!connected) break;
        ClaudeNativeSocket socket(connected->release());
        if (!ClaudeRPCHandshake::eligible(socket, SessionHarness::sessionID(), "lease-1", Clock::now() + 10s).value_or(false)) break;
        const auto start = Clock::now();
        const auto answer = ClaudeRPCHandshake::submit(socket, input, Clock::now() + 20s);
        if (!answer) break;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    server->stop();
    ::shutdown(primary.get(), SHUT_RDWR);
    answering.join();
    (void)running.get();
    ::close(devNull);
    ::rmdir(directory.c_str());
    return milliseconds;
}

} // namespace

int main(int argc, char** argv)
{
    const long events = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    if (const auto why = SessionHarness::isolateHome(SESSION_BUNDLE)) {
        std::fprintf(stderr, "skipped: %s\n", why->c_str());
        return 0;
    }
    const std::string bytes = frames(events);
    // Best of three for each: this machine's scheduling noise is larger than
    // either path's own variation.
    double raw = -1;
    std::optional<double> relay;
    for (int round = 0; round < 3; ++round) {
        const double once = rawSeconds(bytes);
        if (once > 0 && (raw < 0 || once < raw)) raw = once;
        const auto relayed = relaySeconds(events);
        if (relayed && (!relay || *relayed < *relay)) relay = relayed;
    }
    SessionHarness::releaseHome();
    auto trips = rpcRoundTrips(300);

    const double megabytes = static_cast<double>(bytes.size()) / 1e6;
    const double frames = static_cast<double>(events);
    std::printf("%-44s %12s %12s %12s\n", "", "MB/s", "frames/s", "us/frame");
    std::printf("%-44s %12.1f %12.0f %12.2f\n", "raw copy (pipe, socket, pipe)", megabytes / raw, frames / raw,
                1e6 * raw / frames);
    if (relay) {
        std::printf("%-44s %12.1f %12.0f %12.2f\n", "service -> bridge -> relay -> session output", megabytes / *relay,
                    frames / *relay, 1e6 * *relay / frames);
        std::printf("%-44s %11.0f%%\n", "relay path / raw copy", 100.0 * raw / *relay);
    } else {
        std::printf("relay path: the session did not complete\n");
    }
    if (!trips.empty()) {
        std::sort(trips.begin(), trips.end());
        std::printf("RPC submit to result through the relay: median %.3f ms, p90 %.3f ms, max %.3f ms (%zu round trips)\n",
                    trips[trips.size() / 2], trips[trips.size() * 9 / 10], trips.back(), trips.size());
    }
    return 0;
}
