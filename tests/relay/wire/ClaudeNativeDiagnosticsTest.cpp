/*
 * Checks the text of a diagnostic line, which role may report which stage, and when emit writes to
 * standard error at all. Cases that emit run in a forked child whose descriptor 2 is replaced by a
 * socket, pipe, terminal or file, because the record of emitted keys belongs to the process and
 * has to start empty. Where the test process does the reading, it waits for the child, closes its
 * own copy of the child's end and drains the other, comparing the bytes with line().
 */
#include "relay/wire/ClaudeNativeDiagnostics.h"

#include "common/UniqueFd.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ClaudeNativeDiagnostics;

struct Pair {
    UniqueFd ours;
    UniqueFd theirs;
};

// The kernel records the creator's credentials on both ends during the call, so the calling
// process decides who the peer is. Made before inChild, the peer is the child's parent; made
// inside the child, it is the child itself.
Pair socketPair()
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// ours: the read end, theirs: the write end.
Pair pipePair(bool nonblockingWriter)
{
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // The flag belongs to the open pipe end, not to the descriptor number, so it survives both
    // fork and the dup2 onto descriptor 2.
    if (nonblockingWriter) ::fcntl(ends[1], F_SETFL, ::fcntl(ends[1], F_GETFL) | O_NONBLOCK);
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Runs `body` in a child of this process, so every case starts with a fresh
// record of emitted lines (this process never emits), and returns its status.
int inChild(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    // _exit skips exit handlers and stdio buffers copied from the parent, so no test output
    // appears twice. A failed expectation inside the child stays in the child's memory; only the
    // returned status reaches the test.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child ended by a signal gives -1, which no exit status (0 to 255) can equal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Called only in children, so the test process keeps its own standard error.
void useAsStandardError(int fd) { ::dup2(fd, STDERR_FILENO); }

std::string drain(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        // End of file, an empty non-blocking channel and a read error all end the loop alike, so
        // an empty result means only that nothing could be read.
        if (got <= 0) return bytes;
        bytes.append(chunk, static_cast<std::size_t>(got));
    }
}

TEST(ClaudeNativeDiagnosticsTest, LineIsTheNameAndACompactObjectInFixedOrder)
{
    EXPECT_EQ(line(Role::relay, Stage::bridgePeer, Outcome::ok),
              "MOVRA_CLAUDE_NATIVE_DIAG {\"v\":1,\"role\":\"relay\",\"stage\":\"bridge_peer\",\"outcome\":\"ok\"}\n");
    EXPECT_EQ(line(Role::bridge, Stage::streamClosed, Outcome::failed),
              "MOVRA_CLAUDE_NATIVE_DIAG {\"v\":1,\"role\":\"bridge\",\"stage\":\"stream_closed\",\"outcome\":\"failed\"}\n");
}

TEST(ClaudeNativeDiagnosticsTest, EachStageBelongsToExactlyOneRole)
{
    const std::vector<std::pair<Stage, const char*>> relay = {
        {Stage::bridgePeer, "bridge_peer"}, {Stage::hello, "hello"}, {Stage::hostLive, "host_live"},
        {Stage::primarySlot, "primary_slot"}, {Stage::proofSent, "proof_sent"}};
    // Both lists are written out by hand: a new stage is covered only once it is added to one of
    // them.
    const std::vector<std::pair<Stage, const char*>> bridge = {
        {Stage::package, "package"}, {Stage::candidate, "candidate"}, {Stage::challenge, "challenge"},
        {Stage::connect, "connect"}, {Stage::relayPeer, "relay_peer"}, {Stage::helloSent, "hello_sent"},
        {Stage::proofReceived, "proof_received"}, {Stage::proofValidated, "proof_validated"},
        {Stage::proofEmitted, "proof_emitted"}, {Stage::streamClosed, "stream_closed"}};
    for (const auto& [stage, raw] : relay) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(rawValue(stage), raw);
        EXPECT_TRUE(allowed(Role::relay, stage));
        EXPECT_FALSE(allowed(Role::bridge, stage));
    }
    for (const auto& [stage, raw] : bridge) {
        SCOPED_TRACE(raw);
        EXPECT_EQ(rawValue(stage), raw);
        EXPECT_TRUE(allowed(Role::bridge, stage));
        EXPECT_FALSE(allowed(Role::relay, stage));
    }
}

// The key is role, stage and outcome together. Of the five emits, the second repeats a key and the
// fourth has a role that may not report hello, so three lines arrive, in the order they were
// emitted.
TEST(ClaudeNativeDiagnosticsTest, WritesOncePerKeyToASocketWhosePeerIsTheParent)
{
    Pair pair = socketPair();
    const int status = inChild([&] {
        useAsStandardError(pair.theirs.get());
        emit(Role::relay, Stage::hello, Outcome::ok);
        emit(Role::relay, Stage::hello, Outcome::ok);
        emit(Role::relay, Stage::hello, Outcome::failed);
        emit(Role::bridge, Stage::hello, Outcome::ok); // hello is the relay's
        emit(Role::bridge, Stage::package, Outcome::ok);
        return 0;
    });
    ASSERT_EQ(status, 0);
    pair.theirs.reset();
    EXPECT_EQ(drain(pair.ours.get()), line(Role::relay, Stage::hello, Outcome::ok)
                                          + line(Role::relay, Stage::hello, Outcome::failed)
                                          + line(Role::bridge, Stage::package, Outcome::ok));
}

TEST(ClaudeNativeDiagnosticsTest, RacingEmitsOfOneKeyWriteAtMostOneLine)
{
    Pair pair = socketPair();
    const int status = inChild([&] {
        useAsStandardError(pair.theirs.get());
        std::vector<std::thread> threads;
        // 800 calls compete for one key in a process that has not emitted before.
        for (int index = 0; index < 8; ++index) {
            threads.emplace_back([] {
                for (int round = 0; round < 100; ++round) emit(Role::bridge, Stage::proofEmitted, Outcome::ok);
            });
        }
        for (auto& thread : threads) thread.join();
        return 0;
    });
    ASSERT_EQ(status, 0);
    pair.theirs.reset();
    const std::string written = drain(pair.ours.get());
    // Nothing at all is accepted too: the case rules out a second or a torn line, not a dropped
    // one.
    EXPECT_TRUE(written.empty() || written == line(Role::bridge, Stage::proofEmitted, Outcome::ok)) << written;
}

TEST(ClaudeNativeDiagnosticsTest, WritesNothingToASocketWhosePeerIsNotTheParent)
{
    const int written = inChild([] {
        Pair own = socketPair(); // its peer is this child, not the parent
        useAsStandardError(own.theirs.get());
        emit(Role::relay, Stage::hello, Outcome::ok);
        // This pair exists only in the child, so the child has to read it and report through its
        // status: 0 for nothing written.
        return drain(own.ours.get()).empty() ? 0 : 1;
    });
    EXPECT_EQ(written, 0);
}

TEST(ClaudeNativeDiagnosticsTest, WritesToAPipeOnlyWhenNonblockingAndReadByTheParent)
{
    struct Case {
        const char* label;
        bool nonblocking;
        bool parentReads; // otherwise only the grandparent (this test) reads
        bool written;
    };
    const std::vector<Case> cases = {
        {"non-blocking, parent reads", true, true, true},
        {"blocking, parent reads", false, true, false},
        {"non-blocking, only the grandparent reads", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Pair pipe = pipePair(c.nonblocking);
        const auto emitter = [&] {
            useAsStandardError(pipe.theirs.get());
            emit(Role::bridge, Stage::connect, Outcome::ok);
            return 0;
        };
        int status = 0;
        if (c.parentReads) {
            status = inChild(emitter);
        } else {
            // The middle process keeps only the write end, as a process that
            // handed its own standard error down would.
            status = inChild([&] {
                // Reset before the second fork, so neither the middle process nor the emitter
                // holds the read end. The test still does, so the pipe is not broken and only the
                // missing parent reader can stop the line.
                pipe.ours.reset();
                return inChild(emitter);
            });
        }
        ASSERT_EQ(status, 0);
        pipe.theirs.reset();
        EXPECT_EQ(drain(pipe.ours.get()), c.written ? line(Role::bridge, Stage::connect, Outcome::ok) : "");
    }
}

TEST(ClaudeNativeDiagnosticsTest, ATerminalOrFileGetsNothingYetTheKeyIsUsed)
{
    // The follower can be opened only after grantpt and unlockpt. O_NOCTTY keeps either end from
    // becoming the controlling terminal of the test.
    UniqueFd terminal(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(terminal.valid());
    ASSERT_EQ(::grantpt(terminal.get()), 0);
    ASSERT_EQ(::unlockpt(terminal.get()), 0);
    UniqueFd follower(::open(::ptsname(terminal.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
    ASSERT_TRUE(follower.valid());
    char filePath[] = "/tmp/movra-diag-XXXXXX";
    UniqueFd file(::mkstemp(filePath));
    ::unlink(filePath);

    for (const int target : {follower.get(), file.get()}) {
        Pair pair = socketPair();
        const int status = inChild([&] {
            useAsStandardError(target);
            // This emit writes nothing but uses up the hostLive key, so the same key stays silent
            // on the good socket below. The primarySlot line then proves that the socket itself
            // would have been written to.
            emit(Role::relay, Stage::hostLive, Outcome::ok);
            useAsStandardError(pair.theirs.get());
            emit(Role::relay, Stage::hostLive, Outcome::ok);
            emit(Role::relay, Stage::primarySlot, Outcome::ok);
            return 0;
        });
        ASSERT_EQ(status, 0);
        pair.theirs.reset();
        EXPECT_EQ(drain(pair.ours.get()), line(Role::relay, Stage::primarySlot, Outcome::ok));
    }
    // The terminal side shows whatever was written to the follower, and the end offset of the file
    // is its size, so both checks catch a stray byte.
    EXPECT_EQ(drain(terminal.get()), "");
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_END), 0);
}

} // namespace
