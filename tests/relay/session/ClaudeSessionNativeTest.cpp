#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/session/ClaudeSessionNative.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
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

// The pump's two sources: the service's pipe and the relay's socket.
struct Source {
    const char* label;
    UniqueFd reader;
    UniqueFd writer;
};

std::vector<Source> sources()
{
    std::vector<Source> made;
    Pipe pipe;
    made.push_back({"pipe", std::move(pipe.reader), std::move(pipe.writer)});
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    made.push_back({"socket", UniqueFd(ends[0]), UniqueFd(ends[1])});
    return made;
}

TEST(ClaudeSessionNativeTest, CopyPassesEveryByteUntilEndOfFile)
{
    for (Source& source : sources()) {
        SCOPED_TRACE(source.label);
        UniqueFd peer;
        ClaudeBridgeLifetime lifetime(socketWithPeer(peer));
        const std::string bytes = std::string(100000, 'a') + "\n" + std::string(5, 'b');
        auto writer = std::async(std::launch::async, [&] {
            (void)ClaudeNativeIO::write(source.writer.get(), bytes, Seconds{5.0});
            source.writer.reset();
        });
        std::string copied;
        ClaudeSessionNative::copy(source.reader.get(), lifetime, [&](std::string_view chunk) {
            EXPECT_LE(chunk.size(), 32768u);
            copied.append(chunk);
            return true;
        });
        writer.get();
        EXPECT_EQ(copied, bytes);
        EXPECT_TRUE(lifetime.active()) << "the caller, not the pump, ends the lifetime";
    }
}

TEST(ClaudeSessionNativeTest, CopyEndsOnAFailedWriteOrAStoppedLifetime)
{
    for (Source& source : sources()) {
        SCOPED_TRACE(source.label);
        UniqueFd peer;
        auto socket = socketWithPeer(peer);
        ClaudeBridgeLifetime lifetime(socket);
        ASSERT_TRUE(ClaudeNativeIO::write(source.writer.get(), "one", Seconds{1.0}));
        int writes = 0;
        ClaudeSessionNative::copy(source.reader.get(), lifetime, [&](std::string_view) {
            ++writes;
            return false;
        });
        EXPECT_EQ(writes, 1);

        // Nothing to read and the lifetime stops elsewhere: the pump notices within a tick.
        auto pump = std::async(std::launch::async, [&] {
            ClaudeSessionNative::copy(source.reader.get(), lifetime, [](std::string_view) { return true; });
        });
        std::this_thread::sleep_for(100ms);
        lifetime.stop();
        ASSERT_EQ(pump.wait_for(TestSupport::scaled(5s)), std::future_status::ready) << "the pump never noticed the stop";
        EXPECT_FALSE(lifetime.active());
        EXPECT_TRUE(socket->closed());
        lifetime.stop();
    }
}

TEST(ClaudeSessionNativeTest, WhatTheRelaySentBeforeTheEndStillReachesTheServiceButNothingAfter)
{
    UniqueFd peer;
    auto socket = socketWithPeer(peer);
    ClaudeBridgeLifetime lifetime(socket);
    // More than one chunk is queued when the lifetime ends during the first write.
    const std::string sent = std::string(100000, 'a') + "\n";
    ASSERT_TRUE(ClaudeNativeIO::write(peer.get(), sent, Seconds{5.0}));
    std::string copied;
    ClaudeSessionNative::copyToEnd(socket->fd(), lifetime, [&](std::string_view chunk) {
        lifetime.stop();
        copied.append(chunk);
        return true;
    });
    EXPECT_EQ(copied, sent);
    EXPECT_FALSE(lifetime.active());
    EXPECT_FALSE(ClaudeNativeIO::write(peer.get(), "late\n", Seconds{1.0})) << "the shut socket took more bytes";

    // A write that failed ends it: nothing more is tried.
    UniqueFd other;
    auto second = socketWithPeer(other);
    ClaudeBridgeLifetime failing(second);
    ASSERT_TRUE(ClaudeNativeIO::write(other.get(), sent, Seconds{5.0}));
    int writes = 0;
    ClaudeSessionNative::copyToEnd(second->fd(), failing, [&](std::string_view) {
        ++writes;
        return false;
    });
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(failing.active());
}

// The relay's socket is read by reads that wait themselves: what comes later
// still arrives, a send on the same socket keeps its own deadline, and a stop
// elsewhere ends the wait.
TEST(ClaudeSessionNativeTest, TheRelaysSocketIsReadByWaitingReadsThatKeepEveryDeadline)
{
    UniqueFd peer;
    auto socket = socketWithPeer(peer);
    ClaudeBridgeLifetime lifetime(socket);
    std::promise<void> firstCame;
    std::promise<void> secondCame;
    std::string copied;
    auto pump = std::async(std::launch::async, [&] {
        ClaudeSessionNative::copyToEnd(socket->fd(), lifetime, [&](std::string_view chunk) {
            const bool hadFirst = copied.contains('\n');
            copied.append(chunk);
            if (!hadFirst) firstCame.set_value();
            if (copied.ends_with("second\n")) secondCame.set_value();
            return true;
        });
    });
    // Whatever fails below, the pump ends before the test does.
    const struct Stop {
        ClaudeBridgeLifetime& lifetime;
        ~Stop() { lifetime.stop(); }
    } stopAtEnd{lifetime};
    ASSERT_TRUE(ClaudeNativeIO::write(peer.get(), "first\n", Seconds{1.0}));
    ASSERT_EQ(firstCame.get_future().wait_for(TestSupport::scaled(5s)), std::future_status::ready) << "the first bytes never came";

    // The peer reads nothing: a send larger than any socket buffer gives up at its deadline.
    auto send = std::async(std::launch::async, [&] { return socket->send(std::string(16 << 20, 'x'), 0.2); });
    ASSERT_EQ(send.wait_for(TestSupport::scaled(10s)), std::future_status::ready) << "a send on the socket outlived its deadline";
    EXPECT_FALSE(send.get());

    ASSERT_TRUE(ClaudeNativeIO::write(peer.get(), "second\n", Seconds{1.0}));
    ASSERT_EQ(secondCame.get_future().wait_for(TestSupport::scaled(5s)), std::future_status::ready) << "later bytes never came";
    lifetime.stop();
    ASSERT_EQ(pump.wait_for(TestSupport::scaled(5s)), std::future_status::ready) << "the waiting read never noticed the stop";
    EXPECT_EQ(copied, "first\nsecond\n");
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
