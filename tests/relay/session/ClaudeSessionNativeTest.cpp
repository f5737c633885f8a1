#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/session/ClaudeSessionNative.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ClaudeNativeIO::Seconds;

struct Pipe {
    UniqueFd reader;
    UniqueFd writer;
    Pipe()
    {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        reader.reset(ends[0]);
        writer.reset(ends[1]);
    }
};

std::shared_ptr<ClaudeNativeSocket> socketWithPeer(UniqueFd& peer)
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    peer.reset(ends[1]);
    return std::make_shared<ClaudeNativeSocket>(ends[0]);
}

// The bridge's two streams as the shuttle meets them: the service's pipes
// (non-blocking at the bridge's ends) and the relay's socket.
struct Streams {
    Pipe input;  // the service writes, the bridge reads
    Pipe output; // the bridge writes, the service reads
    UniqueFd relay;
    std::shared_ptr<ClaudeNativeSocket> socket = socketWithPeer(relay);
    ClaudeBridgeLifetime lifetime{socket};
    Streams()
    {
        EXPECT_TRUE(ClaudeNativeIO::nonblocking(input.reader.get()));
        EXPECT_TRUE(ClaudeNativeIO::nonblocking(output.writer.get()));
    }
    std::future<void> shuttle(double timeout)
    {
        return std::async(std::launch::async, [this, timeout] {
            ClaudeSessionNative::shuttle(input.reader.get(), output.writer.get(), *socket, lifetime, Seconds{timeout});
        });
    }
};

std::string pattern(std::size_t size, char seed)
{
    std::string bytes(size, '\0');
    for (std::size_t n = 0; n < size; ++n) bytes[n] = static_cast<char>(static_cast<std::size_t>(seed) + n % 61);
    return bytes;
}

// Megabytes both ways at once, the relay reading nothing until it has written
// all of its own: one thread carries both, so neither way may wait on the
// other. Every byte arrives in order, and the service's end ends it.
TEST(ClaudeSessionNativeTest, TheShuttleCarriesBothWaysAtOnceUntilTheServiceEnds)
{
    Streams streams;
    const std::string fromService = pattern(3 << 20, 'a');
    const std::string fromRelay = pattern(3 << 20, 'A');
    auto shuttled = streams.shuttle(60.0);
    auto service = std::async(std::launch::async, [&] {
        const bool written = ClaudeNativeIO::write(streams.input.writer.get(), fromService, Seconds{60.0}).has_value();
        streams.input.writer.reset();
        return written;
    });
    auto relay = std::async(std::launch::async, [&] {
        if (!ClaudeNativeIO::write(streams.relay.get(), fromRelay, Seconds{60.0})) return std::string("<write failed>");
        return ClaudeNativeIO::eof(streams.relay.get(), 4 << 20, Seconds{60.0}).value_or("<read failed>");
    });
    auto received = std::async(std::launch::async, [&] {
        return ClaudeNativeIO::eof(streams.output.reader.get(), 4 << 20, Seconds{60.0}).value_or("<read failed>");
    });
    ASSERT_EQ(shuttled.wait_for(TestSupport::scaled(60s)), std::future_status::ready) << "the shuttle never ended";
    streams.output.writer.reset();
    EXPECT_TRUE(service.get());
    EXPECT_TRUE(relay.get() == fromService) << "the relay did not get the service's bytes whole and in order";
    EXPECT_TRUE(received.get() == fromRelay) << "the service did not get the relay's bytes whole and in order";
    EXPECT_FALSE(streams.lifetime.active());
}

// A peer that takes nothing ends the stream within the timeout; so does an
// output whose reader has gone, at its first write. Either way the lifetime
// is stopped and the relay's socket shut.
TEST(ClaudeSessionNativeTest, AStalledOrMissingPeerEndsTheShuttle)
{
    // As in the bridge: a write to a gone reader fails rather than ends the process.
    const struct IgnoredPipeSignal {
        void (*before)(int) = std::signal(SIGPIPE, SIG_IGN);
        ~IgnoredPipeSignal() { std::signal(SIGPIPE, before); }
    } ignored;
    enum class Peer { relayReadsNothing, serviceReadsNothing, serviceGone };
    for (const Peer peer : {Peer::relayReadsNothing, Peer::serviceReadsNothing, Peer::serviceGone}) {
        SCOPED_TRACE(static_cast<int>(peer));
        Streams streams;
        if (peer == Peer::serviceGone) streams.output.reader.reset();
        const std::string flood(16 << 20, 'x');
        auto writer = std::async(std::launch::async, [&] {
            const int fd = peer == Peer::relayReadsNothing ? streams.input.writer.get() : streams.relay.get();
            return ClaudeNativeIO::write(fd, flood, Seconds{30.0}).has_value();
        });
        const auto start = std::chrono::steady_clock::now();
        auto shuttled = streams.shuttle(0.3);
        ASSERT_EQ(shuttled.wait_for(TestSupport::scaled(20s)), std::future_status::ready) << "a stalled peer held the shuttle";
        EXPECT_GE(std::chrono::steady_clock::now() - start, peer == Peer::serviceGone ? 0ms : 300ms) << "it gave up early";
        EXPECT_FALSE(streams.lifetime.active());
        EXPECT_TRUE(streams.socket->closed());
        // The flood's writer fails once nothing takes its bytes any more.
        streams.input.reader.reset();
        streams.relay.reset();
        (void)writer.get();
    }
}

// What the relay sent before the end still reaches the service, but nothing
// after it: the lifetime stops while the first of its bytes are written.
// Nothing to read and a stop elsewhere: the shuttle notices within a tick.
TEST(ClaudeSessionNativeTest, WhatTheRelaySentBeforeTheEndStillReachesTheServiceButNothingAfter)
{
    {
        Streams streams;
        const std::string sent = std::string(100000, 'a') + "\n";
        ASSERT_TRUE(ClaudeNativeIO::write(streams.relay.get(), sent, Seconds{5.0}));
        auto received = std::async(std::launch::async, [&] {
            std::array<char, 4096> first{};
            const ssize_t got = ::read(streams.output.reader.get(), first.data(), first.size());
            streams.lifetime.stop();
            const auto rest = ClaudeNativeIO::eof(streams.output.reader.get(), 1 << 20, Seconds{10.0});
            return got > 0 && rest ? std::string(first.data(), static_cast<std::size_t>(got)) + *rest : std::string("<failed>");
        });
        auto shuttled = streams.shuttle(5.0);
        ASSERT_EQ(shuttled.wait_for(TestSupport::scaled(10s)), std::future_status::ready);
        streams.output.writer.reset();
        EXPECT_TRUE(received.get() == sent) << "bytes the relay had sent were lost";
        EXPECT_FALSE(ClaudeNativeIO::write(streams.relay.get(), "late\n", Seconds{1.0})) << "the shut socket took more bytes";
    }
    Streams idle;
    auto shuttled = idle.shuttle(5.0);
    std::this_thread::sleep_for(100ms);
    idle.lifetime.stop();
    ASSERT_EQ(shuttled.wait_for(TestSupport::scaled(5s)), std::future_status::ready) << "the shuttle never noticed the stop";
}

// Runs `report` in a child whose standard output and error are pipes.
std::pair<std::string, std::string> reported(const ClaudeNativeError& error, bool rpc, int& status)
{
    Pipe out;
    Pipe err;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out.writer.get(), STDOUT_FILENO);
        ::dup2(err.writer.get(), STDERR_FILENO);
        ::_exit(ClaudeSessionNative::report(error, rpc));
    }
    out.writer.reset();
    err.writer.reset();
    auto output = ClaudeNativeIO::eof(out.reader.get(), 1 << 16, Seconds{5.0}).value_or("<none>");
    auto errors = ClaudeNativeIO::eof(err.reader.get(), 1 << 16, Seconds{5.0}).value_or("<none>");
    int raw = 0;
    ::waitpid(child, &raw, 0);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return {output, errors};
}

TEST(ClaudeSessionNativeTest, ReportWritesOneCodeLineAndInRPCModeTheFailureObjectFirst)
{
    struct Case {
        ClaudeNativeError error;
        std::string code;
    };
    const std::vector<Case> cases{
        {ClaudeNativeFailure::uncertain, "DELIVERY_UNCERTAIN"},
        {ClaudeNativeFailure::unsupported, "HOST_UNSUPPORTED"},
        {ClaudeNativeFailure::proof, "HOST_PROOF_UNAVAILABLE"},
        {ClaudeNativeFailure::protocolFailure, "HOST_PROOF_UNAVAILABLE"},
        {ClaudeNativeError::platform("listing failed"), "HOST_PROOF_UNAVAILABLE"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        for (const bool rpc : {false, true}) {
            int status = 0;
            const auto [output, errors] = reported(c.error, rpc, status);
            EXPECT_EQ(status, 2);
            EXPECT_EQ(errors, c.code + "\n");
            EXPECT_EQ(output, rpc ? ClaudeSessionFrames::failure(c.code).dump() + "\n" : "");
        }
    }
}

} // namespace
