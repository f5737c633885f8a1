// Relay throughput of the Codex host bridge against socat, side by side.
//
// Each run starts a relay between a pipe pair and a local socket whose peer
// sinks what it receives and sources its own stream at the same time; the
// benchmark feeds the relay's input and drains its output. The peer is this
// program, signed as a Codex build: the bridge checks the "official" build
// (this program's file), proves the peer, writes its proof line and only then
// copies, as in a session, and its time counts from its start. A run ends when
// the relay has exited after carrying both streams whole. The contenders take
// turns, and the medians are compared as a ratio.
//
//   codex-bridge-relay-bench [MIB_EACH_WAY [ROUNDS]]

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef CODEX_BRIDGE_RELAY
#error "CODEX_BRIDGE_RELAY names the relay executable"
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t chunk = 1 << 17;
// Every run must end; a stuck contender is a failed run, not a hung benchmark.
constexpr unsigned runLimitSeconds = 120;

bool writeAll(int descriptor, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(descriptor, data, size);
        if (written <= 0)
            return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// Writes `total` bytes; with `closeAfter`, closes the descriptor then.
void source(int descriptor, std::size_t total, bool closeAfter)
{
    std::vector<char> buffer(chunk, 'x');
    while (total > 0) {
        const std::size_t size = std::min(total, buffer.size());
        if (!writeAll(descriptor, buffer.data(), size))
            break;
        total -= size;
    }
    if (closeAfter)
        ::close(descriptor);
}

std::size_t sink(int descriptor)
{
    std::vector<char> buffer(chunk);
    std::size_t total = 0;
    for (;;) {
        const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
        if (count <= 0)
            return total;
        total += static_cast<std::size_t>(count);
    }
}

struct Contender {
    std::string name;
    std::vector<std::string> command; // "{}" is the socket path, "{self}" this program
    bool proves = false;              // writes the proof line on descriptor 3
};

std::optional<double> runOnce(const Contender& contender, std::size_t bytesEachWay, const std::string& socketPath,
                              const std::string& selfPath)
{
    ::unlink(socketPath.c_str());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 1) != 0)
        return std::nullopt;

    int toRelay[2];
    int fromRelay[2];
    int proof[2];
    if (::pipe2(toRelay, O_CLOEXEC) != 0 || ::pipe2(fromRelay, O_CLOEXEC) != 0 || ::pipe2(proof, O_CLOEXEC) != 0)
        return std::nullopt;

    std::vector<std::string> words = contender.command;
    for (auto& word : words) {
        if (word == "{self}")
            word = selfPath;
        const auto at = word.find("{}");
        if (at != std::string::npos)
            word.replace(at, 2, socketPath);
    }
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    const auto start = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(toRelay[0], STDIN_FILENO);
        ::dup2(fromRelay[1], STDOUT_FILENO);
        ::dup2(proof[1], 3);
        ::alarm(runLimitSeconds);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(toRelay[0]);
    ::close(fromRelay[1]);
    ::close(proof[1]);
    std::string proved;
    std::thread proofReader([&] {
        char buffer[256];
        ssize_t count = 0;
        while ((count = ::read(proof[0], buffer, sizeof buffer)) > 0) proved.append(buffer, static_cast<std::size_t>(count));
        ::close(proof[0]);
    });

    std::size_t peerReceived = 0;
    std::thread peer([&] {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            return;
        // The end of the socket side ends a relay, so the peer neither closes
        // nor half-closes before it has sent its stream and seen the whole input.
        std::thread talker([&] { source(connection, bytesEachWay, false); });
        peerReceived = sink(connection);
        talker.join();
        ::close(connection);
    });
    std::thread feeder([&] { source(toRelay[1], bytesEachWay, true); });
    const std::size_t relayed = sink(fromRelay[0]);
    ::close(fromRelay[0]);
    feeder.join();
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto end = Clock::now();
    peer.join();
    proofReader.join();
    ::close(listener);
    if (contender.proves && proved != "{\"version\":1,\"kind\":\"codex\",\"peerVerified\":true}\n") {
        std::fprintf(stderr, "%s: no proof line (%s)\n", contender.name.c_str(), proved.c_str());
        return std::nullopt;
    }

    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || relayed != bytesEachWay || peerReceived != bytesEachWay) {
        std::fprintf(stderr, "%s: run failed (status %d, relayed %zu, peer received %zu)\n", contender.name.c_str(),
                     status, relayed, peerReceived);
        return std::nullopt;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    return static_cast<double>(2 * bytesEachWay) / seconds / (1024.0 * 1024.0);
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 256;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    if (mebibytes == 0 || rounds <= 0) {
        std::fputs("usage: codex-bridge-relay-bench [MIB_EACH_WAY [ROUNDS]]\n", stderr);
        return 2;
    }
    const std::size_t bytesEachWay = mebibytes << 20;

    char pattern[] = "/tmp/cxb-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        return 2;
    const std::string socketPath = std::string(pattern) + "/peer.sock";

    // socat's default -t would cut the reply short half a second after the
    // input ends; the bridge waits for the socket side, so socat is given the same.
    const std::string self = std::filesystem::canonical("/proc/self/exe").string();
    const std::vector<Contender> contenders{
        {"bridge", {CODEX_BRIDGE_RELAY, "{}", "{self}"}, true},
        {"socat", {"socat", "-t", "60", "STDIO", "UNIX-CONNECT:{}"}},
    };
    std::vector<std::vector<double>> results(contenders.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t turn = 0; turn < contenders.size(); ++turn) {
            // Alternate who goes first, so neither always meets a warm cache.
            const std::size_t index = (turn + static_cast<std::size_t>(round)) % contenders.size();
            const auto rate = runOnce(contenders[index], bytesEachWay, socketPath, self);
            if (!rate) {
                std::filesystem::remove_all(pattern);
                return 1;
            }
            results[index].push_back(*rate);
        }
    }
    std::filesystem::remove_all(pattern);

    std::printf("%zu MiB each way, %d rounds, MiB/s of both directions together\n", mebibytes, rounds);
    for (std::size_t index = 0; index < contenders.size(); ++index) {
        const auto [low, high] = std::minmax_element(results[index].begin(), results[index].end());
        std::printf("  %-13s median %8.1f  (min %.1f, max %.1f)\n", contenders[index].name.c_str(),
                    median(results[index]), *low, *high);
    }
    std::printf("bridge (proof included) / socat: %.2f\n", median(results[0]) / median(results[1]));
    return 0;
}
