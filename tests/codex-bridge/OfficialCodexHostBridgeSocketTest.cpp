/*
 * Checks the bridge's argument parsing, its connecting to a Unix socket, its writing and copying,
 * and its two-way relay. Parsing, connecting and copying run inside the test process, against real
 * pipes and listeners. The relay runs in a forked child that holds a pipe for input, a pipe for
 * output and one end of a socket pair, while the test plays both the user and the peer. Most cases
 * turn on who closes what and when, so each test drops its spare descriptors before it waits for
 * an end of file.
 */
#include "codex-bridge/OfficialCodexHostBridge.h"

#include "codex-bridge/BridgeTestSupport.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <thread>

namespace Bridge = OfficialCodexHostBridge;
using namespace BridgeTestSupport;

namespace {

// The standard fixes the output of mt19937, so equal size and seed give equal bytes on every run.
std::string patternBytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (auto& byte : bytes)
        byte = static_cast<char>(generator() & 0xff);
    return bytes;
}

// A socket path of exactly `size` bytes inside `directory`.
std::string pathOfSize(const TempDirectory& directory, std::size_t size)
{
    // `size` must be at least the length of the directory and its slash, or the subtraction wraps
    // around. With the 15-character directory, 103 adds 87 letters.
    std::string path = directory.path() + "/";
    path.append(size - path.size(), 's');
    return path;
}

struct SocketPair {
    UniqueFd bridge;
    UniqueFd peer;
};

SocketPair makeSocketPair()
{
    int ends[2] = {-1, -1};
    // One stream socket carries both directions, and each can be ended separately, which a pipe
    // cannot offer.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        std::abort();
    return SocketPair{UniqueFd(ends[0]), UniqueFd(ends[1])};
}

class IgnoreBrokenPipe : public ::testing::Environment {
public:
    // Otherwise a write to a pipe without a reader would kill the test process instead of failing
    // with EPIPE.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};
// Initialised at namespace scope, so it is registered before main runs the tests. GoogleTest takes
// ownership of the object and deletes it.
const auto* const ignoreBrokenPipe = ::testing::AddGlobalTestEnvironment(new IgnoreBrokenPipe);

} // namespace

TEST(OfficialCodexHostBridgeArguments, AcceptsOnlyTheTwoExactForms)
{
    struct Case {
        std::vector<std::string> arguments;
        // Absent means that the arguments must be refused.
        std::optional<Bridge::Command::Mode> mode;
        std::string socketPath;
    };
    using Mode = Bridge::Command::Mode;
    const std::vector<Case> cases{
        {{}, std::nullopt, ""},
        {{"--verify-installation"}, Mode::verifyInstallation, ""},
        {{"--verify-installation", "--verify-installation"}, std::nullopt, ""},
        {{"--verify-installation", "/tmp/a.sock"}, std::nullopt, ""},
        {{"--socket"}, std::nullopt, ""},
        {{"--socket", "/tmp/a.sock"}, Mode::socket, "/tmp/a.sock"},
        {{"--socket", "/tmp/a.sock", "/tmp/b.sock"}, std::nullopt, ""},
        {{"--socket", "/tmp/a.sock", "--verify-installation"}, std::nullopt, ""},
        {{"/tmp/a.sock", "--socket"}, std::nullopt, ""},
        {{"--socket=/tmp/a.sock"}, std::nullopt, ""},
        {{"--Socket", "/tmp/a.sock"}, std::nullopt, ""},
        {{"--verify-installation "}, std::nullopt, ""},
        {{"-verify-installation"}, std::nullopt, ""},
        {{""}, std::nullopt, ""},
        // The path is judged when connecting, not here.
        {{"--socket", ""}, Mode::socket, ""},
        {{"--socket", "--verify-installation"}, Mode::socket, "--verify-installation"},
    };
    for (const auto& entry : cases) {
        // The brackets make empty arguments and trailing spaces visible in a failure message.
        std::string shown;
        for (const auto& argument : entry.arguments)
            shown += "[" + argument + "]";
        SCOPED_TRACE(shown);
        const auto command = Bridge::parse(entry.arguments);
        // Must be an assertion that stops the test: below, the mode is read whenever a command
        // came back.
        ASSERT_EQ(command.has_value(), entry.mode.has_value());
        if (command) {
            EXPECT_EQ(command->mode, *entry.mode);
            EXPECT_EQ(command->socketPath, entry.socketPath);
        } else {
            EXPECT_EQ(command.error(), HostBridgeError::unsupported);
        }
    }
}

TEST(OfficialCodexHostBridgeConnect, PathOf103BytesConnectsAnd104IsRefusedBeforeAnySocket)
{
    TempDirectory directory;
    const std::string path103 = pathOfSize(directory, 103);
    const std::string path104 = pathOfSize(directory, 104);
    ASSERT_EQ(path103.size(), 103U);
    ASSERT_EQ(path104.size(), 104U);
    // Both listeners exist, since listenAt accepts 104 bytes too. The refusal below therefore
    // comes from the bridge's own limit and not from a missing socket.
    const UniqueFd listener103 = listenAt(path103);
    const UniqueFd listener104 = listenAt(path104);
    ASSERT_TRUE(listener103.valid() && listener104.valid());

    const auto connected = Bridge::connect(path103);
    ASSERT_TRUE(connected.has_value());
    // A successful connect hands over an open descriptor, which is owned from here on.
    const UniqueFd socket(*connected);
    EXPECT_TRUE(connectionPending(listener103.get(), 1s));

    // Descriptor numbers are handed out lowest first: an unchanged next
    // number shows that no socket was created and closed again.
    const UniqueFd probeBefore(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // The number is noted and then freed, so a descriptor left open by the refused connect would
    // take it and push probeAfter to a higher one.
    const int nextBefore = probeBefore.get();
    const_cast<UniqueFd&>(probeBefore).reset();
    EXPECT_EQ(Bridge::connect(path104), std::unexpected(HostBridgeError::unsupported));
    EXPECT_FALSE(connectionPending(listener104.get(), 200ms));
    const UniqueFd probeAfter(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(probeAfter.get(), nextBefore);
}

TEST(OfficialCodexHostBridgeConnect, RefusesPathsThatAreNotAbsoluteSocketPaths)
{
    TempDirectory directory;
    const UniqueFd listener = listenAt(directory.file("live.sock"));
    ASSERT_TRUE(listener.valid());
    // Makes the relative names below point at the live socket, so that they are refused for being
    // relative and not for being missing.
    ASSERT_EQ(::chdir(directory.path().c_str()), 0);
    const std::string regularFile = directory.file("plain");
    ASSERT_TRUE(UniqueFd(::open(regularFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)).valid());

    // The two paths with a null byte need their full length checked: cut at the null, the first
    // would name the live socket, while a leading null selects Linux's abstract namespace.
    const std::vector<std::string> paths{
        "",
        "live.sock",        // relative, though it names the live socket from here
        "./live.sock",
        "relative.sock",
        directory.file("live.sock") + std::string(1, '\0') + "x",
        std::string(1, '\0') + directory.file("live.sock"),
        directory.file("missing.sock"),
        regularFile,
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        EXPECT_EQ(Bridge::connect(path), std::unexpected(HostBridgeError::unsupported));
    }
    // One check covers the whole list, because nothing accepts connections from this listener in
    // between.
    EXPECT_FALSE(connectionPending(listener.get(), 100ms));
    // Leaves the directory before it is removed, so later tests do not run in a deleted one.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(OfficialCodexHostBridgeWriteAll, FailsWhenTheReaderIsGone)
{
    Pipe pipe = makePipe();
    pipe.read.reset();
    EXPECT_EQ(Bridge::writeAll(pipe.write.get(), std::string_view("x")),
              std::unexpected(HostBridgeError::unsupported));
    EXPECT_EQ(Bridge::writeAll(-1, std::string_view("x")), std::unexpected(HostBridgeError::unsupported));
    // With nothing to write the descriptor is not used, so even -1 succeeds.
    EXPECT_TRUE(Bridge::writeAll(-1, std::string_view()).has_value());
}

TEST(OfficialCodexHostBridgeCopy, CarriesEveryByteAcrossManyBufferFillsAndStopsAtTheEnd)
{
    // Covers an immediate end, one byte, both sides of a full buffer, and 3 MiB, which is 3145728
    // bytes.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, Bridge::copyBufferBytes - 1,
                                   Bridge::copyBufferBytes, Bridge::copyBufferBytes + 1, std::size_t{3} << 20}) {
        SCOPED_TRACE(size);
        const std::string bytes = patternBytes(size, static_cast<unsigned>(size));
        Pipe source = makePipe();
        Pipe target = makePipe();
        // Writing, copying and reading must run side by side: a pipe holds little, so doing them
        // in turn would block on the larger sizes.
        std::thread feeder([&] {
            writeText(source.write.get(), bytes);
            source.write.reset();
        });
        std::thread copier([&] {
            Bridge::copy(source.read.get(), target.write.get());
            // Gives readToEnd its end of file, which cannot come while this write end is open.
            target.write.reset();
        });
        const auto copied = readToEnd(target.read.get());
        // Both joins come before the assertion, as leaving the test with a joinable thread would
        // terminate the process.
        feeder.join();
        copier.join();
        ASSERT_TRUE(copied.has_value());
        EXPECT_TRUE(*copied == bytes);
    }
}

TEST(OfficialCodexHostBridgeCopy, StopsWithoutASignalWhenTheTargetIsClosed)
{
    Pipe source = makePipe();
    Pipe target = makePipe();
    target.read.reset();
    // Short enough to fit into the pipe, so no feeding thread is needed.
    ASSERT_TRUE(writeText(source.write.get(), "bytes nobody reads"));
    // Returning at all is the point: the source stays open, so only the
    // failed write can end this copy.
    Bridge::copy(source.read.get(), target.write.get());
    SUCCEED();
}

namespace {

// A type that a signal handler may write safely; volatile makes the test read the stored value
// again.
volatile sig_atomic_t interruptions = 0;
void countInterruption(int) { interruptions = interruptions + 1; }

} // namespace

TEST(OfficialCodexHostBridgeCopy, RepeatsReadsAndWritesInterruptedBySignals)
{
    // A handler without SA_RESTART makes blocked reads and writes return
    // EINTR; a copy that stopped on it would lose the rest of the stream.
    struct sigaction action{};
    action.sa_handler = countInterruption;
    ::sigemptyset(&action.sa_mask);
    struct sigaction previous{};
    // The old action is kept and put back at the end, so later tests are unaffected.
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);

    sigset_t alarmOnly;
    ::sigemptyset(&alarmOnly);
    ::sigaddset(&alarmOnly, SIGALRM);
    // Blocked before the threads start and restored in this thread afterwards, so each alarm lands
    // on the thread that runs the copy.
    sigset_t before;
    ::pthread_sigmask(SIG_BLOCK, &alarmOnly, &before);  // helpers inherit the block

    const std::string bytes = patternBytes(std::size_t{1} << 20, 7);
    Pipe source = makePipe();
    Pipe target = makePipe();
    std::string received;
    std::thread feeder([&] {
        // 1048576 bytes go out in 21 pieces: 20 of 50000 and a last one of 48576, which substr
        // shortens by itself.
        for (std::size_t offset = 0; offset < bytes.size(); offset += 50000) {
            std::this_thread::sleep_for(3ms);  // the copy waits in read
            writeText(source.write.get(), bytes.substr(offset, 50000));
        }
        source.write.reset();
    });
    std::thread reader([&] {
        std::this_thread::sleep_for(50ms);  // the copy waits in write on a full pipe
        received = readToEnd(target.read.get()).value_or("");
    });
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

    interruptions = 0;
    // Both values are 500 microseconds, so about six alarms fall into each 3 ms pause of the
    // feeder.
    itimerval timer{{0, 500}, {0, 500}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    Bridge::copy(source.read.get(), target.write.get());
    // A zero timer stops the alarms. This must precede restoring the old action, since SIGALRM
    // ends the process by default.
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    source.read.reset();  // a copy that stopped early must not strand the feeder
    target.write.reset();
    feeder.join();
    reader.join();
    ::sigaction(SIGALRM, &previous, nullptr);

    // Without at least one handled alarm, the test would have shown nothing about interruption.
    EXPECT_GT(interruptions, 0);
    EXPECT_EQ(received.size(), bytes.size());
    EXPECT_TRUE(received == bytes);
}

// The relay runs in a forked child, as in the bridge process, whose input
// copy may outlive the relay until the process ends.
class OfficialCodexHostBridgeRelay : public ::testing::Test {
protected:
    // In the child, 0 is the input, 1 the output, 2 the error stream, 3 is closed and 4 is the
    // socket, which matches relay(4, 0, 1).
    Child startRelay()
    {
        Child child = forkWithDescriptors({input.read.get(), output.write.get(), 2, -1, sockets.bridge.get()}, [] {
            ::signal(SIGPIPE, SIG_IGN);
            Bridge::relay(4, 0, 1);
            return 0;
        });
        // The test gives up its copies of the child's ends. While it held them, closing the
        // relay's output or socket would not appear as an end of file, and a closed output would
        // still seem to have its reader.
        input.read.reset();
        output.write.reset();
        sockets.bridge.reset();
        return child;
    }

    // GoogleTest builds a new fixture for each test, so every relay starts with fresh pipes and
    // sockets.
    Pipe input = makePipe();
    Pipe output = makePipe();
    SocketPair sockets = makeSocketPair();
};

TEST_F(OfficialCodexHostBridgeRelay, EndOfInputHalfClosesAndTheReplyStillReachesTheOutput)
{
    Child relay = startRelay();
    ASSERT_TRUE(writeText(input.write.get(), "question"));
    // Ends only the input direction; the socket must stay open for the answer that follows.
    input.write.reset();

    // The peer sees the whole input and then its end, while the relay lives on.
    EXPECT_EQ(readToEnd(sockets.peer.get()), std::optional<std::string>("question"));
    EXPECT_TRUE(relay.stillRunningAfter(100ms));

    ASSERT_TRUE(writeText(sockets.peer.get(), "answer after the end of input"));
    sockets.peer.reset();
    EXPECT_EQ(readToEnd(output.read.get()), std::optional<std::string>("answer after the end of input"));
    EXPECT_EQ(relay.wait(), exitedWith(0));
}

TEST_F(OfficialCodexHostBridgeRelay, PeerClosingFirstEndsTheRelayAtOnceWhileInputIsOpen)
{
    Child relay = startRelay();
    ASSERT_TRUE(writeText(sockets.peer.get(), "bye"));
    sockets.peer.reset();
    // The relay can end before its output is read, because three bytes wait in the pipe.
    // `input.write` is still open, so the end must come from the peer.
    EXPECT_EQ(relay.wait(TestSupport::scaled(std::chrono::seconds(5))), exitedWith(0));
    EXPECT_EQ(readToEnd(output.read.get()), std::optional<std::string>("bye"));
    ASSERT_TRUE(input.write.valid());  // never closed
}

TEST_F(OfficialCodexHostBridgeRelay, ClosedOutputEndsTheRelayWithoutASignal)
{
    Child relay = startRelay();
    // Closed before the peer writes, so the relay's first write to the output already finds no
    // reader.
    output.read.reset();
    ASSERT_TRUE(writeText(sockets.peer.get(), "nobody reads this"));
    EXPECT_EQ(relay.wait(TestSupport::scaled(std::chrono::seconds(5))), exitedWith(0));
    // The relay shut the socket down both ways on its way out.
    EXPECT_EQ(readToEnd(sockets.peer.get()), std::optional<std::string>(""));
}

TEST_F(OfficialCodexHostBridgeRelay, CarriesLargeStreamsBothWaysAtOnce)
{
    // Different sizes and seeds reveal streams that are mixed up. At 4 and 5 MiB they exceed what
    // the pipes and the socket hold, so a relay serving one direction at a time would stall.
    const std::string upstream = patternBytes(std::size_t{4} << 20, 1);
    const std::string downstream = patternBytes(std::size_t{5} << 20, 2);
    Child relay = startRelay();
    std::string peerReceived;
    std::thread peer([&] {
        // The peer sends and receives at once, as it would otherwise block in its own write. It
        // closes the socket only after both are done, and that close ends the relay's output.
        std::thread talker([&] { writeText(sockets.peer.get(), downstream); });
        peerReceived = readToEnd(sockets.peer.get()).value_or("");
        talker.join();
        sockets.peer.reset();
    });
    std::thread feeder([&] {
        writeText(input.write.get(), upstream);
        input.write.reset();
    });
    // Read in the main thread while the others run, because a full output pipe would hold up the
    // whole chain.
    const auto relayed = readToEnd(output.read.get());
    feeder.join();
    peer.join();
    EXPECT_EQ(relay.wait(), exitedWith(0));
    // Follows the joins, so a failure here does not leave a running thread behind.
    ASSERT_TRUE(relayed.has_value());
    EXPECT_TRUE(*relayed == downstream);
    EXPECT_TRUE(peerReceived == upstream);
}
