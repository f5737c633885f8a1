/*
 * Checks the helpers that read a line or a whole stream, wait, write under a deadline and connect
 * to Unix sockets, using real descriptors throughout. Most stream cases run over a socket pair and
 * a pipe in turn, with a thread or async task playing the far side whenever the data could outgrow
 * the kernel's buffer. Line cases then call rest(), which closes the writer and reads what the
 * call left behind, so a helper that takes one byte too many is caught. Deadline cases compare
 * elapsed time with a loose upper bound of several seconds, so that a busy machine does not fail
 * them.
 */
#include "relay/wire/ClaudeNativeIO.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ClaudeNativeIO::Seconds;

// recv with MSG_PEEK can look ahead on a socket but fails on a pipe, so stopping exactly at a line
// feed is a different problem for each kind.
enum class ChannelKind { socket, pipe };

const char* name(ChannelKind kind) { return kind == ChannelKind::socket ? "socketpair" : "pipe"; }

struct Channel {
    UniqueFd reader;
    UniqueFd writer;
};

Channel makeChannel(ChannelKind kind)
{
    int ends[2];
    if (kind == ChannelKind::socket) {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    } else {
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    }
    // For a pipe the order matters, since ends[0] is the read end. A socket pair works both ways,
    // and the tests use it in this one direction.
    return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Repeats because one write() may take only part of the bytes. An error ends it silently, and the
// test then notices the shortfall on the reading side.
void writeAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

// What is left in the channel once the writer is gone.
std::string rest(Channel& channel)
{
    // Without this, eof would see no end of file and would fail after its five seconds.
    channel.writer.reset();
    auto bytes = ClaudeNativeIO::eof(channel.reader.get(), 1 << 24, Seconds{5.0});
    EXPECT_TRUE(bytes.has_value());
    // The marker keeps a failed read from passing for an empty remainder.
    return bytes.value_or("<unreadable>");
}

// The count includes the descriptor that the directory walk itself opens. It is there in every
// call, so compare two counts and do not rely on one alone.
std::size_t openDescriptors()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

std::string socketDirectory()
{
    // mkdtemp fills in the name in place and returns a pointer into this local array, so the
    // result is copied into a string before the function ends.
    char pattern[] = "/tmp/movra-io-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    return made ? made : "/tmp";
}

// Binding creates the socket file, and closing the listener does not remove it. The connect
// failure case depends on that to get a path nobody listens at.
UniqueFd listenAt(const std::string& path, int backlog)
{
    auto address = ClaudeNativeIO::socketPath(path);
    EXPECT_TRUE(address.has_value());
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address->address), address->length), 0);
    EXPECT_EQ(::listen(listener.get(), backlog), 0);
    return listener;
}

// Ignoring the signal affects the whole process, helper threads included, and is done once before
// the suite's first test.
class ClaudeNativeIOTest : public ::testing::Test {
protected:
    // Every entry point ignores SIGPIPE; a broken pipe is an ordinary error.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
};

// The two ways to write: once, and through a writer that keeps what the
// descriptor is (made anew here, so its first try is the one tested).
struct WriteWay {
    const char* label;
    ClaudeNativeIO::Result<void> (*write)(int fd, std::string_view bytes, Seconds timeout);
};
// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// WriteWay.
const WriteWay writeWays[] = {
    {"write", [](int fd, std::string_view bytes, Seconds timeout) { return ClaudeNativeIO::write(fd, bytes, timeout); }},
    {"writer", [](int fd, std::string_view bytes, Seconds timeout) { return ClaudeNativeIO::Writer(fd).write(bytes, timeout); }},
};

struct LineCase {
    const char* label;
    std::vector<std::string> pieces; // written with a pause between them, then the writer closes
    // The limit counts the line feed. With 5, "abcd\n" just fits, while "abcde" uses up all five
    // bytes without one and fails, leaving "\nX" in the channel.
    std::size_t max;
    // No value means the call has to fail with protocolFailure, whether the line was too long or
    // the stream ended first.
    std::optional<std::string> expected;
    std::string left; // still in the channel after the call
};

TEST_F(ClaudeNativeIOTest, LineTakesOneLineAndLeavesTheRestForTheNextReader)
{
    // With its line feed this makes 262144 bytes, exactly the limit used below. One more character
    // pushes the line feed out of reach.
    const std::string longest(262143, 'x');
    const std::vector<LineCase> cases = {
        {"line below the limit", {"abcd\nrest"}, 5, "abcd", "rest"},
        {"line at the limit fails before its line feed", {"abcde\nX"}, 5, std::nullopt, "\nX"},
        {"empty line", {"\nnext\n"}, 5, "", "next\n"},
        {"end of file inside a line", {"abc"}, 10, std::nullopt, ""},
        {"end of file before any byte", {}, 10, std::nullopt, ""},
        {"line arriving in pieces", {"ab", "c", "\nd"}, 10, "abc", "d"},
        {"second line untouched", {"one\ntwo\nthree"}, 100, "one", "two\nthree"},
        {"longest line at the default limit", {longest + "\nz"}, 262144, longest, "z"},
        {"one byte over the default limit", {longest + "y\nz"}, 262144, std::nullopt, "\nz"},
    };
    for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(kind)) + ": " + c.label);
            Channel channel = makeChannel(kind);
            // The longest cases exceed a pipe's default buffer, so writing them before the read
            // starts would block for good.
            std::thread writer([&] {
                for (std::size_t index = 0; index < c.pieces.size(); ++index) {
                    // The pause makes it likely that each piece arrives in a read of its own, so
                    // the call has to join them.
                    if (index > 0) std::this_thread::sleep_for(20ms);
                    writeAll(channel.writer.get(), c.pieces[index]);
                }
                channel.writer.reset();
            });
            auto got = ClaudeNativeIO::line(channel.reader.get(), c.max, Seconds{5.0});
            // Joined before rest() because both reset channel.writer, and before the assertions
            // because destroying a thread that is still joinable ends the process.
            writer.join();
            if (c.expected) {
                ASSERT_TRUE(got.has_value());
                EXPECT_EQ(got->size(), c.expected->size());
                EXPECT_EQ(*got, *c.expected);
            } else {
                ASSERT_FALSE(got.has_value());
                EXPECT_EQ(got.error(), ClaudeNativeFailure::protocolFailure);
            }
            EXPECT_EQ(rest(channel), c.left);
        }
    }
}

TEST_F(ClaudeNativeIOTest, LineReadsSuccessiveLinesFromOneStream)
{
    for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
        SCOPED_TRACE(name(kind));
        Channel channel = makeChannel(kind);
        std::string stream;
        // Lengths run 0, 37, 74 and so on up to 7363, which adds up to 736500 bytes with the line
        // feeds. A byte taken beyond one line would shorten the next, so the length check below
        // would fail.
        for (int index = 0; index < 200; ++index) stream += std::string(static_cast<std::size_t>(index) * 37, 'a') + "\n";
        std::thread writer([&] { writeAll(channel.writer.get(), stream); });
        for (int index = 0; index < 200; ++index) {
            auto got = ClaudeNativeIO::line(channel.reader.get(), 262144, Seconds{5.0});
            ASSERT_TRUE(got.has_value()) << index;
            ASSERT_EQ(got->size(), static_cast<std::size_t>(index) * 37) << index;
        }
        writer.join();
        EXPECT_EQ(rest(channel), "");
    }
}

TEST_F(ClaudeNativeIOTest, LineFromARegularFileStopsAtTheLineFeed)
{
    char path[] = "/tmp/movra-io-file-XXXXXX";
    UniqueFd file(::mkstemp(path));
    ::unlink(path);
    writeAll(file.get(), "first\nsecond");
    ::lseek(file.get(), 0, SEEK_SET);
    // The file offset has to stand at 6 afterwards, just past "first\n", or the eof call that
    // follows would not return "second".
    EXPECT_EQ(ClaudeNativeIO::line(file.get(), 100).value_or("<failed>"), "first");
    EXPECT_EQ(ClaudeNativeIO::eof(file.get(), 100, Seconds{1.0}).value_or("<failed>"), "second");
}

TEST_F(ClaudeNativeIOTest, LineFailsAtTheDeadlineWhenNoLineFeedComes)
{
    for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
        SCOPED_TRACE(name(kind));
        Channel channel = makeChannel(kind);
        // Seven bytes against a limit of 100, with the writer left open: neither the limit nor end
        // of file can end the call, only the deadline.
        writeAll(channel.writer.get(), "partial");
        const auto start = std::chrono::steady_clock::now();
        auto got = ClaudeNativeIO::line(channel.reader.get(), 100, Seconds{0.2});
        const auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(got.has_value());
        // The lower bound shows that the call waited for its deadline and did not give up on the
        // first empty read.
        EXPECT_GE(elapsed, 200ms);
        EXPECT_LT(elapsed, TestSupport::scaled(5s)) << "failed long after its deadline";
    }
}

TEST_F(ClaudeNativeIOTest, EofReadsUpToItsLimitAndNoFurther)
{
    struct Case {
        const char* label;
        std::string bytes;
        std::size_t max;
        bool accepted;
    };
    // A stream over its limit has to fail, not come back cut short: 11 bytes against 10 give no
    // value at all. The larger pair tries the same edge, 24576 and 24577, with more data.
    const std::vector<Case> cases = {
        {"exactly the limit", std::string(10, 'a'), 10, true},
        {"one over the limit", std::string(11, 'a'), 10, false},
        {"nothing", "", 10, true},
        {"several chunks at the limit", std::string(24576, 'm'), 24576, true},
        {"several chunks over the limit", std::string(24577, 'm'), 24576, false},
    };
    for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name(kind)) + ": " + c.label);
            Channel channel = makeChannel(kind);
            std::thread writer([&] {
                writeAll(channel.writer.get(), c.bytes);
                channel.writer.reset();
            });
            auto got = ClaudeNativeIO::eof(channel.reader.get(), c.max, Seconds{5.0});
            writer.join();
            EXPECT_EQ(got.has_value(), c.accepted);
            // The second condition keeps a failed read, already reported above, from being
            // dereferenced.
            if (c.accepted && got) {
                EXPECT_EQ(*got, c.bytes);
            }
        }
    }
}

TEST_F(ClaudeNativeIOTest, EofFailsAtTheDeadlineWhileTheWriterStaysOpen)
{
    Channel channel = makeChannel(ChannelKind::pipe);
    writeAll(channel.writer.get(), "some");
    const auto start = std::chrono::steady_clock::now();
    // The four bytes already received are not handed back as a partial result.
    EXPECT_FALSE(ClaudeNativeIO::eof(channel.reader.get(), 100, Seconds{0.2}).has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, TestSupport::scaled(5s)) << "failed long after its deadline";
}

TEST_F(ClaudeNativeIOTest, WaitCountsHangUpAsReadyAndTheReadThenSeesEndOfFile)
{
    for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
        SCOPED_TRACE(name(kind));
        Channel channel = makeChannel(kind);
        channel.writer.reset();
        // A Linux pipe that is empty and has lost its writer reports POLLHUP without POLLIN, so a
        // wait that looked only for the requested event would miss it.
        EXPECT_TRUE(ClaudeNativeIO::wait(channel.reader.get(), POLLIN, ClaudeNativeIO::Clock::now() + 1s).has_value());
        char byte;
        EXPECT_EQ(::read(channel.reader.get(), &byte, 1), 0);
    }
}

TEST_F(ClaudeNativeIOTest, WaitWithAPastDeadlineFailsEvenOnAReadyDescriptor)
{
    Channel channel = makeChannel(ChannelKind::pipe);
    writeAll(channel.writer.get(), "ready");
    // Taken before the calls, so a deadline equal to it has already been reached when wait looks
    // at the clock. The last call, with a second to spare, proves that the descriptor was ready
    // all along.
    const auto now = ClaudeNativeIO::Clock::now();
    EXPECT_FALSE(ClaudeNativeIO::wait(channel.reader.get(), POLLIN, now).has_value());
    EXPECT_FALSE(ClaudeNativeIO::wait(channel.reader.get(), POLLIN, now - 1s).has_value());
    EXPECT_TRUE(ClaudeNativeIO::wait(channel.reader.get(), POLLIN, now + 1s).has_value());
}

TEST_F(ClaudeNativeIOTest, WaitFailsOnAClosedDescriptorAndAtTheDeadline)
{
    Channel channel = makeChannel(ChannelKind::pipe);
    // Released first, so the UniqueFd does not close the same number again after it may have been
    // given to another descriptor.
    const int closed = channel.reader.release();
    ::close(closed);
    // Has to run before the next channel is made, because that one may reuse the closed number and
    // turn it valid again.
    EXPECT_FALSE(ClaudeNativeIO::wait(closed, POLLIN, ClaudeNativeIO::Clock::now() + 1s).has_value());

    Channel idle = makeChannel(ChannelKind::socket);
    const auto start = ClaudeNativeIO::Clock::now();
    EXPECT_FALSE(ClaudeNativeIO::wait(idle.reader.get(), POLLIN, start + 150ms).has_value());
    const auto elapsed = ClaudeNativeIO::Clock::now() - start;
    EXPECT_GE(elapsed, 150ms);
    EXPECT_LT(elapsed, TestSupport::scaled(5s)) << "failed long after its deadline";
}

TEST_F(ClaudeNativeIOTest, WriteOfNothingReturnsAtOnceEvenWhenNotWritable)
{
    for (const WriteWay& way : writeWays) {
        SCOPED_TRACE(way.label);
        Channel channel = makeChannel(ChannelKind::pipe);
        // The read end of a pipe is never writable.
        EXPECT_TRUE(way.write(channel.reader.get(), "", Seconds{0.0}).has_value());
        // One byte fails where none succeeded, which shows that the empty write passed without
        // waiting for the descriptor.
        EXPECT_FALSE(way.write(channel.reader.get(), "x", Seconds{0.1}).has_value());
    }
}

TEST_F(ClaudeNativeIOTest, WriteDeliversEveryByteInOrder)
{
    // More than 3 MiB does not fit a default socket or pipe buffer, so the write has to go on in
    // many parts. The extra 17 bytes leave a tail that fills no round chunk.
    std::string payload(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes. No power of two is a multiple of that, so a chunk of
    // such a size that is lost, doubled or swapped changes the comparison.
    for (std::size_t index = 0; index < payload.size(); ++index) payload[index] = static_cast<char>(index * 7 % 251);
    for (const WriteWay& way : writeWays) {
        for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
            for (const bool nonblocking : {false, true}) {
                SCOPED_TRACE(std::string(way.label) + " " + name(kind) + (nonblocking ? " non-blocking" : " blocking"));
                Channel channel = makeChannel(kind);
                if (nonblocking) {
                    ASSERT_TRUE(ClaudeNativeIO::nonblocking(channel.writer.get()).has_value());
                }
                auto received = std::async(std::launch::async, [&] {
                    // The limit is the exact payload size, so even one surplus byte makes the read
                    // fail.
                    return ClaudeNativeIO::eof(channel.reader.get(), payload.size(), Seconds{10.0});
                });
                EXPECT_TRUE(way.write(channel.writer.get(), payload, Seconds{10.0}).has_value());
                // eof returns only once the writer is closed, so this has to come before
                // received.get().
                channel.writer.reset();
                auto got = received.get();
                EXPECT_TRUE(got && *got == payload);
            }
        }
    }
}

TEST_F(ClaudeNativeIOTest, AWriterWritesLineAfterLineToAFile)
{
    char pattern[] = "/tmp/movra-io-file-XXXXXX";
    UniqueFd file(::mkstemp(pattern));
    ASSERT_TRUE(file);
    ::unlink(pattern);
    // One Writer serves both lines here, whereas writeWays makes a new one for each call. The
    // second write therefore tests what the first left in it.
    ClaudeNativeIO::Writer writer(file.get());
    ASSERT_TRUE(writer.write("one\n", Seconds{1.0}).has_value());
    ASSERT_TRUE(writer.write("two\n", Seconds{1.0}).has_value());
    // Zero-filled and longer than the eight bytes expected, so the string built from it below ends
    // where the data does.
    char read[16] = {};
    ASSERT_EQ(::pread(file.get(), read, sizeof read, 0), 8);
    EXPECT_EQ(std::string(read), "one\ntwo\n");
}

// A blocking descriptor that polls writable has room for a little, not for
// everything: one large write() would sleep until the reader drains it, long
// past the deadline.
TEST_F(ClaudeNativeIOTest, WriteToABlockingDescriptorNeverOutlastsItsDeadline)
{
    for (const WriteWay& way : writeWays) {
        for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
            SCOPED_TRACE(std::string(way.label) + " " + name(kind));
            Channel channel = makeChannel(kind);
            // 8 MiB is far more than either channel buffers by default, so with nobody reading the
            // write cannot complete.
            const std::string payload(8 * 1024 * 1024, 'p');
            const auto start = std::chrono::steady_clock::now();
            auto outcome = std::async(std::launch::async, [&] {
                return way.write(channel.writer.get(), payload, Seconds{0.3});
            });
            // A write stuck in the kernel never ends while nobody reads: ending
            // at all, within a safety net, shows the deadline ended it.
            const bool finished = outcome.wait_for(TestSupport::scaled(60s)) == std::future_status::ready;
            // Unblocks a write stuck in the kernel so the test can end either way.
            channel.reader.reset();
            // Getting the result waits for the task, and so would the future's destructor. A write
            // still stuck in the kernel would hang the test here if the reader had not been closed
            // first.
            const auto result = outcome.get();
            EXPECT_TRUE(finished) << "write blocked past its deadline";
            EXPECT_FALSE(result.has_value());
            EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms) << "it gave up before its deadline";
        }
    }
}

// Lines written together keep the time each would have had alone: a reader
// that takes them one at a time, slower in all than one timeout, still gets
// every line, where a bound on the whole write gives up half-way. (A reader
// that stops still ends the write within one timeout: see above.)
TEST_F(ClaudeNativeIOTest, EachLineOfAWriteHasTheWholeTimeout)
{
    using ClaudeNativeIO::Bound;
    struct Case {
        const char* label;
        Bound bound;
        bool delivered;
    };
    const auto timeout = TestSupport::scaled(250ms);
    // Larger than the channel's buffer, made small: each line waits for the
    // reader, and goes through in a few turns of the two threads.
    const std::string line = std::string(32 * 1024, 'l') + "\n";
    // Three lines mean two pauses of 0.6 timeouts each, 1.2 in all. With two lines the single
    // pause would fit inside one timeout, and both bounds would deliver everything.
    constexpr std::size_t count = 3;
    std::string lines;
    for (std::size_t n = 0; n < count; ++n) lines += line;
    // At the unscaled 250 ms the reader pauses 150 ms before the second line and again before the
    // third. Each line waits less than its own 250 ms, but the third is not taken until about 300
    // ms, after a bound on the whole has run out.
    for (const Case& c : {Case{"each line", Bound::eachLine, true}, Case{"the whole", Bound::whole, false}}) {
        for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
            SCOPED_TRACE(std::string(c.label) + " " + name(kind));
            Channel channel = makeChannel(kind);
            const int small = 4096;
            if (kind == ChannelKind::pipe) {
                // fcntl returns the capacity it really set, which the kernel rounds up to at least
                // one page, so the check confirms that the buffer is small.
                ASSERT_EQ(::fcntl(channel.writer.get(), F_SETPIPE_SZ, small), small);
            } else {
                // Linux doubles the requested size for its own bookkeeping, so only the success of
                // the call is checked, not the resulting size.
                ASSERT_EQ(::setsockopt(channel.writer.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
            }
            auto taken = std::async(std::launch::async, [&] {
                std::size_t got = 0;
                for (; got < count; ++got) {
                    // A slow reader: each pause well within one timeout, all of them past it.
                    if (got > 0) std::this_thread::sleep_for(timeout * 6 / 10);
                    // The reader's limit is far beyond the writer's, so only the bound under test
                    // decides the outcome. The loop ends early when the writer gives up and closes
                    // in the middle of a line.
                    if (!ClaudeNativeIO::line(channel.reader.get(), 1 << 20, Seconds{60.0})) break;
                }
                return got;
            });
            // As the relay writes: a writer on Claude Code's pipe, a plain write on a socket.
            const Seconds limit = timeout;
            const auto written = kind == ChannelKind::pipe
                ? ClaudeNativeIO::Writer(channel.writer.get()).write(lines, limit, c.bound)
                : ClaudeNativeIO::write(channel.writer.get(), lines, limit, c.bound);
            // Closed before taken.get(), because after a failed write the reader would otherwise
            // wait a full minute for the rest of a line.
            channel.writer.reset();
            EXPECT_EQ(written.has_value(), c.delivered);
            EXPECT_EQ(taken.get() == count, c.delivered);
        }
    }
}

TEST_F(ClaudeNativeIOTest, WriteToAPeerThatLeftFails)
{
    for (const WriteWay& way : writeWays) {
        for (const ChannelKind kind : {ChannelKind::socket, ChannelKind::pipe}) {
            SCOPED_TRACE(std::string(way.label) + " " + name(kind));
            Channel channel = makeChannel(kind);
            channel.reader.reset();
            // The kernel refuses the bytes with EPIPE, which arrives as an ordinary failed result
            // because the suite ignores SIGPIPE.
            EXPECT_FALSE(way.write(channel.writer.get(), "lost\n", Seconds{1.0}).has_value());
        }
    }
}

TEST_F(ClaudeNativeIOTest, NonblockingSetsTheFlagAndFailsOnABadDescriptor)
{
    Channel channel = makeChannel(ChannelKind::pipe);
    ASSERT_TRUE(ClaudeNativeIO::nonblocking(channel.reader.get()).has_value());
    EXPECT_NE(::fcntl(channel.reader.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_FALSE(ClaudeNativeIO::nonblocking(-1).has_value());
}

TEST_F(ClaudeNativeIOTest, SocketPathAcceptsAbsolutePathsOfAtMost103Bytes)
{
    // The slash and 102 letters make 103 bytes. With the terminating NUL that is 104, which fits
    // the 108 bytes of sun_path on Linux.
    const std::string longest = "/" + std::string(102, 'a');
    struct Case {
        const char* label;
        std::string path;
        bool accepted;
    };
    // The embedded NUL case passes its length, 8, because a string built from the literal alone
    // would stop at "/tmp/a" and be accepted.
    const std::vector<Case> cases = {
        {"103 bytes", longest, true},
        {"104 bytes", longest + "b", false},
        {"relative", "tmp/relay.sock", false},
        {"empty", "", false},
        {"embedded NUL", std::string("/tmp/a\0b", 8), false},
        {"root", "/", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto address = ClaudeNativeIO::socketPath(c.path);
        ASSERT_EQ(address.has_value(), c.accepted);
        if (!address) continue;
        EXPECT_EQ(address->address.sun_family, AF_UNIX);
        EXPECT_EQ(std::string(address->address.sun_path), c.path);
        // The length covers the family field, the path and its NUL. For the longest path on Linux
        // that is 2 + 103 + 1 = 106.
        EXPECT_EQ(address->length, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
        // Starts at the terminator, so it also checks that no stray bytes follow the path.
        for (std::size_t index = c.path.size(); index < sizeof address->address.sun_path; ++index) {
            ASSERT_EQ(address->address.sun_path[index], '\0');
        }
    }
}

TEST_F(ClaudeNativeIOTest, ConnectHandsBackAConnectedNonblockingSocket)
{
    const std::string directory = socketDirectory();
    const std::string path = directory + "/relay.sock";
    UniqueFd listener = listenAt(path, 8);
    // Succeeds before anyone accepts: the kernel completes a Unix connection as soon as it is in
    // the listener's queue, so one thread can play both sides.
    auto connected = ClaudeNativeIO::connect(path);
    ASSERT_TRUE(connected.has_value());
    EXPECT_NE(::fcntl(connected->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(connected->get(), F_GETFD) & FD_CLOEXEC, 0);

    UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(accepted.valid());
    // Written and read in turn on the same thread, which works because ten bytes fit in the
    // socket's buffer.
    ASSERT_TRUE(ClaudeNativeIO::write(connected->get(), "hello\nmore", Seconds{1.0}).has_value());
    EXPECT_EQ(ClaudeNativeIO::line(accepted.get(), 100).value_or("<failed>"), "hello");
    std::filesystem::remove_all(directory);
}

TEST_F(ClaudeNativeIOTest, ConnectFailuresLeaveNoDescriptorOpen)
{
    const std::string directory = socketDirectory();
    const std::string plainFile = directory + "/file";
    // The temporary closes at the end of this statement, leaving an empty ordinary file behind and
    // no descriptor to disturb the counts.
    UniqueFd(::open(plainFile.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    {
        // A socket file whose listener is gone.
        UniqueFd gone = listenAt(directory + "/stale.sock", 1);
    }
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"no such path", directory + "/missing.sock"},
        {"not a socket", plainFile},
        {"listener gone", directory + "/stale.sock"},
        {"relative path", "relative.sock"},
    };
    for (const auto& [label, path] : cases) {
        SCOPED_TRACE(label);
        // Counted anew for each path, so a descriptor leaked by one failure is reported under that
        // label and not under the later ones.
        const std::size_t before = openDescriptors();
        auto connected = ClaudeNativeIO::connect(path);
        EXPECT_FALSE(connected.has_value());
        EXPECT_EQ(openDescriptors(), before);
    }
    std::filesystem::remove_all(directory);
}

// Linux refuses a non-blocking connect with EAGAIN while the listener's queue
// is full and leaves the socket unconnected; it still polls writable, so
// treating EAGAIN as "in progress" would hand back a dead socket.
TEST_F(ClaudeNativeIOTest, ConnectToAListenerWithAFullBacklogFails)
{
    const std::string directory = socketDirectory();
    const std::string path = directory + "/busy.sock";
    // Even with a backlog of 0, Linux lets one connection wait, so the first attempt connects.
    // Nobody accepts, so the queue stays full for the attempts after it.
    UniqueFd listener = listenAt(path, 0);
    std::vector<UniqueFd> queued;
    for (int attempt = 0; attempt < 8; ++attempt) {
        const std::size_t before = openDescriptors();
        auto connected = ClaudeNativeIO::connect(path);
        if (!connected) {
            EXPECT_EQ(openDescriptors(), before);
            break;
        }
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        // getpeername fails with ENOTCONN on a socket that never connected, which polling for
        // writability would not reveal.
        ASSERT_EQ(::getpeername(connected->get(), reinterpret_cast<sockaddr*>(&peer), &length), 0)
            << "connect handed back an unconnected socket";
        queued.push_back(std::move(*connected));
    }
    // At least one success shows that the listener worked, and fewer than eight shows that a
    // refusal was really reached.
    EXPECT_GE(queued.size(), 1u);
    EXPECT_LT(queued.size(), 8u) << "the backlog never filled";
    std::filesystem::remove_all(directory);
}

} // namespace
