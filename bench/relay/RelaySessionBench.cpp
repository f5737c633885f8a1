// A Claude Code session's figures on the real path, each with its anchor in
// the same run, rounds interleaved (root only, for the private home): the
// bundle's bridge and receiver executables (the relay) between the service
// stand-in and the engine stand-in, which starts the receiver in its modes.
// Each anchor is copier processes, one where the path has a process, joined
// by the same kinds of channel (pipe or local socket) as the path's hops.
//  - throughput: 1 KB "event" frames pushed by the service through bridge and
//    relay to the session's output, timed at the engine, first bytes to last;
//    anchor: the same bytes through 2 copier processes over the same 3 hops,
//    made and written as the stand-in makes and writes them (EventFrames);
//  - single frame to Claude Code: one event at a time, from this program's
//    line to the service stand-in until the engine stand-in passes the
//    relay's line back (this program, service, bridge, relay, engine, this
//    program: 5 hops, the two stand-ins copying as copiers do); anchor: one
//    frame of the same size around 4 copier processes over the same 5 hops;
//  - its acknowledgement: one event at a time, from the service's write to
//    its ack (service, bridge, relay, bridge, service: 4 hops), Claude Code
//    reading every line; anchor: 3 copier processes over the same 4 hops;
//    beside it, the same copiers with the middle one writing each frame to a
//    reading process first, as the relay writes to Claude Code;
//    each single frame alternates with one around its anchor, so that both
//    meet the same moment's load;
//  - RPC round trip: the rpc mode started by the engine and given its input
//    only once it waits for it (its process start, bundle and engine checks
//    done), answered by the service at once: from the input's write to the
//    answer line; anchor: a connect to a listening local socket, one line
//    there and one line back. A real engine writes the input as it spawns the
//    mode, so its wait is the start below plus this window less the one
//    wake-up of the input's arrival, which only this window has;
//  - RPC start: the same mode's run that ends after its own checks, the engine
//    installed long enough before to be recorded, as a person's is; anchor:
//    /bin/true started by the engine the same way.
//
//   relay_session_bench [events [rounds [parts]]]
// parts: any of "throughput", "latency", "rpc" joined by commas (all by default).

#include "EventFrames.h"
#include "SessionHarness.h"
#include "StandInIO.h"
#include "platform/CodeSignatureRecords.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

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

using StandInIO::writeAll;

// The copier process: standard input to standard output, 32 KB at a time.
// A teeing copier writes what it reads to descriptor 3 first, as the relay
// writes a frame to Claude Code before it answers; a draining one only reads.
enum class Copy { plain, tee, drain };

int copier(Copy copy)
{
    constexpr int aside = 3;
    std::array<char, 32768> buffer{};
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return 0;
        const std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
        if (copy == Copy::drain) continue;
        if (copy == Copy::tee && !writeAll(aside, bytes)) return 1;
        if (!writeAll(STDOUT_FILENO, bytes)) return 1;
    }
}

// `aside`, when given, becomes the copier's descriptor 3 and makes it tee.
pid_t spawnCopier(int in, int out, Copy copy = Copy::plain, int aside = -1)
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (aside >= 0) posix_spawn_file_actions_adddup2(&actions, aside, 3);
    std::string self = "/proc/self/exe";
    char mode[16];
    std::snprintf(mode, sizeof mode, "%s", copy == Copy::tee ? "--tee" : copy == Copy::drain ? "--drain" : "--copy");
    char* argv[] = {self.data(), mode, nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

enum class Hop { pipe, socket };

// Copier processes joined by `hops`, the first written by the caller
// (`input`), the last read by it (`output`): one copier fewer than hops. The
// copier at `teeAt`, if any, writes each read to a pipe of a draining process
// first, as the relay writes to Claude Code.
struct Chain {
    int input = -1;
    int output = -1;
    std::vector<pid_t> copiers;
    pid_t reader = -1;

    explicit Chain(const std::vector<Hop>& hops, std::optional<std::size_t> teeAt = std::nullopt)
    {
        const auto channel = [](Hop hop, int ends[2]) {
            // A socket pair's ends are both ways; one is written, the other read.
            return hop == Hop::socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) : ::pipe2(ends, O_CLOEXEC);
        };
        int first[2];
        if (hops.empty() || channel(hops.front(), first) != 0) return;
        input = hops.front() == Hop::socket ? first[0] : first[1];
        int reading = hops.front() == Hop::socket ? first[1] : first[0];
        for (std::size_t n = 1; n < hops.size(); ++n) {
            int next[2];
            if (channel(hops[n], next) != 0) return;
            const int writing = hops[n] == Hop::socket ? next[0] : next[1];
            const int forward = hops[n] == Hop::socket ? next[1] : next[0];
            if (teeAt == n - 1) {
                int aside[2];
                if (::pipe2(aside, O_CLOEXEC) != 0) return;
                // Above 3, so that the copier's descriptor 3 is a fresh copy without close-on-exec.
                const int end = ::fcntl(aside[1], F_DUPFD_CLOEXEC, 10);
                ::close(aside[1]);
                if (end < 0) return;
                reader = spawnCopier(aside[0], STDERR_FILENO, Copy::drain);
                copiers.push_back(spawnCopier(reading, writing, Copy::tee, end));
                ::close(aside[0]);
                ::close(end);
            } else {
                copiers.push_back(spawnCopier(reading, writing));
            }
            ::close(reading);
            ::close(writing);
            reading = forward;
        }
        output = reading;
    }
    ~Chain()
    {
        if (input >= 0) ::close(input);
        if (output >= 0) ::close(output);
        for (const pid_t pid : copiers) {
            if (pid > 0) ::waitpid(pid, nullptr, 0);
        }
        if (reader > 0) ::waitpid(reader, nullptr, 0);
    }
    void closeInput()
    {
        ::close(input);
        input = -1;
    }
};

// The hops of each figure, as the session's path has them.
const std::vector<Hop> throughputHops{Hop::pipe, Hop::socket, Hop::pipe};
// This program, service, bridge, relay, engine, this program.
const std::vector<Hop> deliveryHops{Hop::pipe, Hop::pipe, Hop::socket, Hop::pipe, Hop::pipe};
// Service, bridge, relay, bridge, service.
const std::vector<Hop> ackHops{Hop::pipe, Hop::socket, Hop::socket, Hop::pipe};

// Reads from `fd` until `lines` more line feeds have come; false at its end.
bool awaitLines(int fd, long lines)
{
    std::array<char, 32768> buffer{};
    while (lines > 0) {
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        lines -= std::count(buffer.data(), buffer.data() + got, '\n');
    }
    return true;
}

// Timed at the reader from first bytes to last. Fed as the service stand-in
// feeds the relay, about 32 KB at a time.
double copierSeconds(long events)
{
    Chain chain(throughputHops);
    std::thread producer([&] {
        EventFrames frames(events, frameSize);
        for (auto some = frames.next(32768); !some.empty(); some = frames.next(32768)) {
            if (!writeAll(chain.input, some)) break;
        }
        chain.closeInput();
    });
    std::size_t total = 0;
    Clock::time_point start;
    std::array<char, 32768> buffer{};
    for (;;) {
        const ssize_t got = ::read(chain.output, buffer.data(), buffer.size());
        if (got <= 0) break;
        if (total == 0) start = Clock::now();
        total += static_cast<std::size_t>(got);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    producer.join();
    return total == EventFrames(events, frameSize).total() ? seconds : -1;
}

// A connect to a listening local socket served by another process, one line
// there and one back, in milliseconds each.
std::vector<double> socketRoundTrips(int count)
{
    char pattern[] = "/tmp/relay-bench-anchor-XXXXXX";
    if (!::mkdtemp(pattern)) return {};
    const std::string path = std::string(pattern) + "/a.sock";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) return {};
    const pid_t server = ::fork();
    if (server == 0) {
        std::array<char, 4096> buffer{};
        for (;;) {
            const int connection = ::accept(listener, nullptr, nullptr);
            if (connection < 0) ::_exit(0);
            const ssize_t got = ::read(connection, buffer.data(), buffer.size());
            if (got > 0) (void)writeAll(connection, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
            ::close(connection);
        }
    }
    std::vector<double> milliseconds;
    const std::string line = R"({"version":1,"operation":"rpc-check"})" "\n";
    std::array<char, 4096> buffer{};
    for (int n = 0; n < count; ++n) {
        const auto start = Clock::now();
        const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        (void)writeAll(client, line);
        const ssize_t got = ::read(client, buffer.data(), buffer.size());
        ::close(client);
        if (got <= 0) break;
        milliseconds.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ::close(listener);
    ::unlink(path.c_str());
    ::rmdir(pattern);
    return milliseconds;
}

SessionHarness::Programs programs()
{
    return {.engine = SESSION_ENGINE, .bundle = SESSION_BUNDLE, .launcher = SESSION_LAUNCHER};
}

std::optional<double> relaySeconds(long count)
{
    SessionHarness::Installation stage(programs());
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

// Single frames timed on the session's path and around copiers in turn, one
// of each at a time, so that both meet the same moment's load.
struct Pings {
    std::vector<double> anchor;
    std::vector<double> relay;
    // The acknowledgement's anchor with a Claude Code: the middle copier
    // writes each frame to a reading process before passing it on.
    std::vector<double> teeAnchor;
    // CPU time per event, in microseconds, of the bridge and the relay
    // together and of the copiers each anchor has in their place.
    double pathCPU = -1;
    double copiersCPU = -1;
    double teeingCPU = -1;
};

// Nanoseconds that every thread of `pid` has run so far.
std::uint64_t cpuNanos(pid_t pid)
{
    std::uint64_t total = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
        std::ifstream stat(task.path() / "schedstat");
        std::uint64_t nanos = 0;
        if (stat >> nanos) total += nanos;
    }
    return total;
}

std::uint64_t cpuNanos(const std::vector<pid_t>& pids)
{
    std::uint64_t total = 0;
    for (const pid_t pid : pids) total += cpuNanos(pid);
    return total;
}

double microsSince(Clock::time_point start) { return std::chrono::duration<double, std::micro>(Clock::now() - start).count(); }

// The delivery: this program's line to the service stand-in until the engine
// stand-in passes the relay's line for that event back.
Pings deliveryPings(int count)
{
    Pings pings;
    SessionHarness::Installation stage(programs());
    SessionHarness::Process engine({stage.engine, stage.receiver, stage.state, SessionHarness::metadata(false).dump(), "--echo"});
    const auto socket = stage.socket();
    if (!socket) return pings;
    SessionHarness::Process service({stage.launcher, stage.bridge, *socket, std::string(64, 'a'), "--paced",
                                     std::to_string(frameSize), ready().dump()});
    // The ready frame first, then each event as it is asked for.
    if (!awaitLines(engine.output(), 1)) return pings;
    Chain chain(deliveryHops);
    std::string frame;
    EventFrames(1, frameSize).append(frame, 1);
    for (int n = 0; n < count; ++n) {
        auto sent = Clock::now();
        if (!writeAll(chain.input, frame) || !awaitLines(chain.output, 1)) break;
        pings.anchor.push_back(microsSince(sent));
        sent = Clock::now();
        service.send("");
        if (!awaitLines(engine.output(), 1)) break;
        pings.relay.push_back(microsSince(sent));
    }
    chain.closeInput();
    return pings;
}

// The acknowledgement: the service stand-in's write of an event until its
// ack, timed by the stand-in, which sends each event when asked. The engine
// stand-in reads every line the relay writes, as Claude Code does, and says
// once that all came; left reporting each, with its output unread, it would
// stop reading the relay's after a few dozen events.
Pings ackPings(int count)
{
    Pings pings;
    SessionHarness::Installation stage(programs());
    SessionHarness::Process engine({stage.engine, stage.receiver, stage.state, SessionHarness::metadata(false).dump(),
                                    "--count", std::to_string(count + 1)});
    const auto socket = stage.socket();
    if (!socket) return pings;
    SessionHarness::Process service({stage.launcher, stage.bridge, *socket, std::string(64, 'a'), "--ping",
                                     std::to_string(count), std::to_string(frameSize), ready().dump()});
    Chain chain(ackHops);
    Chain teeing(ackHops, 1);
    const auto relayPid = engine.next("relay-pid", 30s);
    const auto bridgePid = service.next("bridge-pid", 30s);
    if (!relayPid || !bridgePid) return pings;
    const std::vector<pid_t> path{(*relayPid)["relay-pid"].get<pid_t>(), (*bridgePid)["bridge-pid"].get<pid_t>()};
    std::string frame;
    EventFrames(1, frameSize).append(frame, 1);
    // Counted from the second event on: every process has started and had
    // its first frame by then.
    std::uint64_t pathBefore = 0, copiersBefore = 0, teeingBefore = 0;
    for (int n = 0; n < count; ++n) {
        if (n == 1) {
            pathBefore = cpuNanos(path);
            copiersBefore = cpuNanos(chain.copiers);
            teeingBefore = cpuNanos(teeing.copiers);
        }
        auto sent = Clock::now();
        if (!writeAll(chain.input, frame) || !awaitLines(chain.output, 1)) break;
        pings.anchor.push_back(microsSince(sent));
        service.send("");
        const auto ping = service.next("ping", 60s);
        if (!ping) break;
        pings.relay.push_back((*ping)["ping"].get<double>());
        sent = Clock::now();
        if (!writeAll(teeing.input, frame) || !awaitLines(teeing.output, 1)) break;
        pings.teeAnchor.push_back(microsSince(sent));
    }
    if (pings.relay.size() == static_cast<std::size_t>(count) && count > 1) {
        const auto perEvent = [](std::uint64_t after, std::uint64_t before, int events) {
            return static_cast<double>(after - before) / 1e3 / events;
        };
        pings.pathCPU = perEvent(cpuNanos(path), pathBefore, count - 1);
        pings.copiersCPU = perEvent(cpuNanos(chain.copiers), copiersBefore, count - 1);
        pings.teeingCPU = perEvent(cpuNanos(teeing.copiers), teeingBefore, count - 1);
    }
    chain.closeInput();
    teeing.closeInput();
    // The ready frame and every acknowledged event reached Claude Code.
    if (pings.relay.size() != static_cast<std::size_t>(count) || !engine.next("counted", 30s)) {
        std::fprintf(stderr, "acknowledgement: %zu of %d events acknowledged, or Claude Code did not read them all\n",
                     pings.relay.size(), count);
        pings.relay.clear();
    }
    return pings;
}

struct RPCTimes {
    std::vector<double> trip;   // input written to the waiting rpc mode -> its answer line, in milliseconds
    std::vector<double> start;  // the same mode's whole run when it ends after its own start and checks
    std::vector<double> anchor; // /bin/true started the same way
};

RPCTimes rpcRoundTrips(int count)
{
    RPCTimes times;
    SessionHarness::Installation stage(programs());
    // A person's engine was installed long before their session: only a file
    // that has settled is recorded, and a just-copied one would be hashed and
    // its signature verified again by every process.
    std::this_thread::sleep_for(CodeSignature::BundleRecords::settleTime + 1s);
    SessionHarness::Process engine({stage.engine, stage.receiver, stage.state, SessionHarness::metadata(false).dump()});
    const auto socket = stage.socket();
    if (!socket) return times;
    SessionHarness::Process service({stage.launcher, stage.bridge, *socket, std::string(64, 'a'), "--answer"});
    service.send(ready().dump());
    if (!service.next("from-bridge", 20s)) return times;
    const Json input{{"version", 1}, {"operation", "reply"}, {"session_id", SessionHarness::sessionID()}, {"lease", "lease-1"},
                     {"reply", {{"event_id", "e"}, {"dispatch_id", "d"}, {"body", "답장"}}}};
    for (int n = 0; n < count; ++n) {
        for (const std::string& command : {"rpc-held " + input.dump(), "rpc-start " + input.dump(), std::string("anchor")}) {
            engine.send(command);
            const auto exited = engine.next("rpc-exit", 30s);
            if (!exited) return times;
            if (command.starts_with("rpc-held ")) {
                if ((*exited)["rpc-exit"] != 0 || !exited->contains("answer-ms")) {
                    std::fprintf(stderr, "rpc failed: %s\n", exited->dump().c_str());
                    return times;
                }
                times.trip.push_back((*exited)["answer-ms"].get<double>());
            } else {
                (command == "anchor" ? times.anchor : times.start).push_back((*exited)["ms"].get<double>());
            }
        }
    }
    return times;
}

double quantile(std::vector<double> values, double fraction)
{
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
    return values[std::min(index, values.size() - 1)];
}

double median(std::vector<double> values) { return quantile(std::move(values), 0.5); }

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::string(argv[1]) == "--copy") return copier(Copy::plain);
    if (argc == 2 && std::string(argv[1]) == "--tee") return copier(Copy::tee);
    if (argc == 2 && std::string(argv[1]) == "--drain") return copier(Copy::drain);
    const long events = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string parts = argc > 3 ? argv[3] : "throughput,latency,rpc";
    const auto runs = [&parts](std::string_view part) {
        return ("," + parts + ",").find("," + std::string(part) + ",") != std::string::npos;
    };
    if (const auto missing = SessionHarness::missingPrograms(SESSION_BUNDLE)) {
        std::fprintf(stderr, "the bundle lacks %s: build it first\n", missing->c_str());
        return 1;
    }
    if (const auto why = SessionHarness::isolateHome()) {
        std::fprintf(stderr, "skipped: %s\n", why->c_str());
        return 0;
    }
    const std::size_t bytes = EventFrames(events, frameSize).total();
    std::vector<double> copied, relayed, anchorTrips, rpcTrip, rpcStart, rpcAnchor;
    std::vector<double> deliveryAnchor, delivery, ackAnchor, ack, ackTeeAnchor;
    for (int round = 0; round < rounds; ++round) {
        if (runs("throughput")) {
            if (const double once = copierSeconds(events); once > 0) copied.push_back(once);
            if (const auto once = relaySeconds(events)) relayed.push_back(*once);
        }
        if (runs("latency")) {
            const auto append = [](std::vector<double>& all, const std::vector<double>& some) {
                all.insert(all.end(), some.begin(), some.end());
            };
            const auto delivered = deliveryPings(200);
            append(deliveryAnchor, delivered.anchor);
            append(delivery, delivered.relay);
            const auto acked = ackPings(200);
            append(ackAnchor, acked.anchor);
            append(ack, acked.relay);
            append(ackTeeAnchor, acked.teeAnchor);
            // Each round's own figures, for the spread that the medians over all hide.
            double now[1] = {-1};
            (void)::getloadavg(now, 1);
            const auto ratio = [](const std::vector<double>& path, const std::vector<double>& anchor) {
                return path.empty() || anchor.empty() ? -1.0 : median(path) / median(anchor);
            };
            std::printf("round %d (load %.1f): single frame p50 %.1f / %.1f us %.2fx, acknowledgement p50 %.1f / %.1f us %.2fx"
                        " (teeing copiers %.1f us %.2fx); CPU per event: bridge and relay %.1f us, copiers %.1f us,"
                        " teeing copiers %.1f us\n",
                        round + 1, now[0], median(delivered.relay), median(delivered.anchor),
                        ratio(delivered.relay, delivered.anchor), median(acked.relay), median(acked.anchor),
                        ratio(acked.relay, acked.anchor), median(acked.teeAnchor), ratio(acked.relay, acked.teeAnchor),
                        acked.pathCPU, acked.copiersCPU, acked.teeingCPU);
            std::fflush(stdout);
        }
        if (runs("rpc")) {
            const auto trips = socketRoundTrips(50);
            anchorTrips.insert(anchorTrips.end(), trips.begin(), trips.end());
            const auto rpc = rpcRoundTrips(15);
            rpcTrip.insert(rpcTrip.end(), rpc.trip.begin(), rpc.trip.end());
            rpcStart.insert(rpcStart.end(), rpc.start.begin(), rpc.start.end());
            rpcAnchor.insert(rpcAnchor.end(), rpc.anchor.begin(), rpc.anchor.end());
        }
    }
    SessionHarness::releaseHome();

    const double megabytes = static_cast<double>(bytes) / 1e6;
    double load[1] = {-1};
    (void)::getloadavg(load, 1);
    std::printf("%ld frames of %zu bytes, %d interleaved rounds; medians; load average %.1f at the end\n", events,
                frameSize, rounds, load[0]);
    if (!copied.empty() && !relayed.empty()) {
        const double anchor = median(copied), relay = median(relayed);
        std::printf("throughput: 2 copier processes %.1f MB/s, service -> bridge -> relay -> session %.1f MB/s (%.1f us/frame)\n",
                    megabytes / anchor, megabytes / relay, 1e6 * relay / static_cast<double>(events));
        std::printf("  relay / copiers: %.0f%%\n", 100.0 * anchor / relay);
    } else if (runs("throughput")) {
        std::printf("throughput: a run did not complete\n");
    }
    // Both spread wide with where the scheduler wakes each hop; the tenth
    // percentile shows the path's own cost.
    const auto single = [](const char* what, std::size_t copiers, std::size_t hops, const std::vector<double>& anchor,
                           const char* path, const std::vector<double>& relay) {
        if (anchor.empty() || relay.empty()) {
            std::printf("%s: a run did not complete\n", what);
            return;
        }
        const double anchorMid = median(anchor), relayMid = median(relay);
        const double anchorLow = quantile(anchor, 0.1), relayLow = quantile(relay, 0.1);
        std::printf("%s: %zu copier processes over %zu hops p50 %.1f us, %s p50 %.1f us\n", what, copiers, hops,
                    anchorMid, path, relayMid);
        std::printf("  relay / copiers: %.2fx (p10: copiers %.1f us, relay %.1f us: %.2fx)\n", relayMid / anchorMid,
                    anchorLow, relayLow, relayLow / anchorLow);
    };
    if (runs("latency")) {
        single("single frame to Claude Code", deliveryHops.size() - 1, deliveryHops.size(), deliveryAnchor,
               "service -> bridge -> relay -> Claude Code", delivery);
        single("its acknowledgement", ackHops.size() - 1, ackHops.size(), ackAnchor, "service -> relay -> ack", ack);
        // The relay answers only once Claude Code has the frame, and writing
        // it wakes Claude Code: the same hop taken by the middle copier shows
        // what is left that the relay and the bridge add.
        single("its acknowledgement beside copiers that also feed a reader", ackHops.size() - 1, ackHops.size(),
               ackTeeAnchor, "service -> relay -> ack", ack);
    }
    if (!anchorTrips.empty() && !rpcTrip.empty()) {
        const double anchor = median(anchorTrips), trip = median(rpcTrip);
        std::printf("RPC round trip (input to answer, the mode's start excluded) p50 %.2f ms, min %.2f ms\n", trip,
                    *std::min_element(rpcTrip.begin(), rpcTrip.end()));
        std::printf("  local socket connect and round trip p50 %.3f ms; RPC round trip / socket: %.1fx\n", anchor,
                    trip / anchor);
    }
    if (!rpcStart.empty() && !rpcAnchor.empty()) {
        const double anchor = median(rpcAnchor), start = median(rpcStart);
        std::printf("RPC mode start and checks p50 %.2f ms, /bin/true p50 %.2f ms: %.2fx\n", start, anchor, start / anchor);
    }
    return 0;
}
