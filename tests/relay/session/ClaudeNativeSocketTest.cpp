#include "relay/session/ClaudeLineReader.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/session/ClaudeNativeSocket.h"
#include "relay/session/ClaudeRelayEndpoint.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ClaudeNativeIO::Seconds;

struct Pair {
    std::shared_ptr<ClaudeNativeSocket> socket;
    UniqueFd peer;
};

Pair connectedPair()
{
    int ends[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    return {std::make_shared<ClaudeNativeSocket>(ends[0]), UniqueFd(ends[1])};
}

class TempDirectory {
public:
    TempDirectory()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "relay-socket-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDirectory() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

TEST(ClaudeNativeSocketTest, LinesSentFromTwoThreadsArriveWhole)
{
    auto pair = connectedPair();
    const std::string longLine = std::string(200000 - 1, 'L') + "\n";
    const std::string shortLine = std::string(60 - 1, 's') + "\n";
    auto reader = std::async(std::launch::async, [&] {
        std::string first = ClaudeNativeIO::line(pair.peer.get(), 262144, Seconds{10.0}).value_or("<none>");
        std::string second = ClaudeNativeIO::line(pair.peer.get(), 262144, Seconds{10.0}).value_or("<none>");
        return std::make_pair(first, second);
    });
    auto a = std::async(std::launch::async, [&] { return pair.socket->send(longLine, 10.0).has_value(); });
    auto b = std::async(std::launch::async, [&] { return pair.socket->send(shortLine, 10.0).has_value(); });
    EXPECT_TRUE(a.get());
    EXPECT_TRUE(b.get());
    const auto [first, second] = reader.get();
    const std::string longText = longLine.substr(0, longLine.size() - 1);
    const std::string shortText = shortLine.substr(0, shortLine.size() - 1);
    EXPECT_TRUE((first == longText && second == shortText) || (first == shortText && second == longText));
}

TEST(ClaudeNativeSocketTest, StopWakesABlockedSendAndLaterSendsWriteNothing)
{
    auto pair = connectedPair();
    // Fill the socket so the next send has to wait for room.
    const std::string filler(1 << 16, 'f');
    while (::send(pair.socket->fd(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) {
    }
    // A deadline far beyond the wait below: a send that ends was woken by the stop.
    auto blocked = std::async(std::launch::async, [&] { return pair.socket->send(std::string(4096, 'x'), 120.0); });
    EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
    pair.socket->stop();
    ASSERT_EQ(blocked.wait_for(TestSupport::scaled(60s)), std::future_status::ready) << "the stop did not wake the send";
    EXPECT_EQ(blocked.get().error(), ClaudeNativeFailure::protocolFailure);
    EXPECT_TRUE(pair.socket->closed());

    auto later = pair.socket->send(std::string("late\n"), 1.0);
    EXPECT_EQ(later.error(), ClaudeNativeFailure::protocolFailure);
}

TEST(ClaudeNativeSocketTest, StopTwiceShutsDownOnceAndKeepsTheDescriptorOpen)
{
    auto pair = connectedPair();
    pair.socket->stop();
    pair.socket->stop();
    EXPECT_TRUE(pair.socket->closed());
    // Still our descriptor: a shut-down socket, not a closed number.
    EXPECT_NE(::fcntl(pair.socket->fd(), F_GETFD), -1);
    char byte = 0;
    EXPECT_EQ(::read(pair.peer.get(), &byte, 1), 0);
}

TEST(ClaudeNativeSocketTest, ReleaseClosesTheDescriptor)
{
    auto pair = connectedPair();
    const int fd = pair.socket->fd();
    pair.socket.reset();
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(ClaudeNativeSocketTest, ObjectsAreSentAsOneSortedLine)
{
    auto pair = connectedPair();
    ASSERT_TRUE(pair.socket->sendObject(nlohmann::json{{"b", 1}, {"a", "/x"}}, 1.0));
    EXPECT_EQ(ClaudeNativeIO::line(pair.peer.get(), 1024).value_or(""), R"({"a":"/x","b":1})");
    EXPECT_FALSE(pair.socket->sendObject(nlohmann::json::array(), 1.0));
}

TEST(ClaudeRelayEndpointTest, SocketFileHasMode0600WhateverTheMask)
{
    TempDirectory directory;
    const mode_t previous = ::umask(0);
    auto endpoint = ClaudeRelayEndpoint::create(directory.path() + "/a.sock");
    ::umask(previous);
    ASSERT_TRUE(endpoint.has_value());
    struct stat status {};
    ASSERT_EQ(::lstat(endpoint->path().c_str(), &status), 0);
    EXPECT_TRUE(S_ISSOCK(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_NE(::fcntl(endpoint->fd(), F_GETFL) & O_NONBLOCK, 0);

    auto client = ClaudeNativeIO::connect(endpoint->path());
    ASSERT_TRUE(client.has_value());
    std::shared_ptr<ClaudeNativeSocket> accepted;
    TestSupport::waitUntil([&] {
        if (auto result = endpoint->accept()) accepted = *result;
        return accepted != nullptr;
    });
    ASSERT_TRUE(accepted);
    EXPECT_NE(::fcntl(accepted->fd(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(endpoint->accept().error(), ClaudeRelayEndpoint::AcceptError::retry);

    endpoint->remove();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(endpoint->path())));
}

TEST(ClaudeRelayEndpointTest, ASocketFileReplacedByAnotherSurvivesRemoval)
{
    TempDirectory directory;
    const std::string path = directory.path() + "/b.sock";
    auto endpoint = ClaudeRelayEndpoint::create(path);
    ASSERT_TRUE(endpoint.has_value());
    ASSERT_EQ(::unlink(path.c_str()), 0);
    auto other = ClaudeRelayEndpoint::create(path);
    ASSERT_TRUE(other.has_value());
    endpoint->remove();
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
    other->remove();
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST(ClaudeRelayEndpointTest, PathsOverTheAddressLimitFailBeforeAnythingIsCreated)
{
    TempDirectory directory;
    for (const std::size_t length : {std::size_t{103}, std::size_t{104}}) {
        SCOPED_TRACE(length);
        std::string path = directory.path() + "/";
        path += std::string(length - path.size(), 'p');
        auto endpoint = ClaudeRelayEndpoint::create(path);
        EXPECT_EQ(endpoint.has_value(), length == 103);
        if (endpoint) endpoint->remove();
        EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
    }
}

TEST(ClaudeRelayEndpointTest, BindingAnExistingPathFails)
{
    TempDirectory directory;
    const std::string path = directory.path() + "/taken.sock";
    { std::ofstream(path) << "x"; }
    EXPECT_EQ(ClaudeRelayEndpoint::create(path).error(), ClaudeNativeFailure::protocolFailure);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

} // namespace

namespace {

TEST(ClaudeLineReaderTest, LinesKeepTheirLimitAndWhatFollowsThem)
{
    for (const std::size_t length : {std::size_t{262143}, std::size_t{262144}}) {
        SCOPED_TRACE(length);
        auto pair = connectedPair();
        auto writer = std::async(std::launch::async, [&] {
            return ClaudeNativeIO::write(pair.peer.get(), "a\n" + std::string(length, 'x') + "\nnext\n", Seconds{10.0}).has_value();
        });
        ClaudeLineReader reader(pair.socket->fd());
        EXPECT_EQ(reader.line(262144, Seconds{5.0}).value_or("<none>"), "a");
        const auto big = reader.line(262144, Seconds{5.0});
        EXPECT_EQ(big.has_value(), length == 262143);
        if (big) {
            EXPECT_EQ(big->size(), length);
            EXPECT_EQ(reader.line(262144, Seconds{5.0}).value_or("<none>"), "next");
        }
        pair.peer.reset();
        (void)writer.get();
    }
}

// After the batching probe's empty read, or a read that brought one line, the
// reader waits before it reads again: a line that came meanwhile is taken at
// once, one still to come is waited for, and several that came together are
// all taken from one read.
TEST(ClaudeLineReaderTest, ALineAfterAReadThatFoundNothingOrALoneLineIsStillTaken)
{
    auto pair = connectedPair();
    ClaudeLineReader reader(pair.socket->fd());
    EXPECT_FALSE(reader.fill());
    ASSERT_TRUE(ClaudeNativeIO::write(pair.peer.get(), "here\n", Seconds{1.0}));
    EXPECT_EQ(reader.line(1024, Seconds{5.0}).value_or("<none>"), "here");
    EXPECT_TRUE(reader.lone());
    auto later = std::async(std::launch::async, [&] { return std::string(reader.line(1024, Seconds{5.0}).value_or("<none>")); });
    ASSERT_TRUE(ClaudeNativeIO::write(pair.peer.get(), "later\n", Seconds{1.0}));
    EXPECT_EQ(later.get(), "later");
    ASSERT_TRUE(ClaudeNativeIO::write(pair.peer.get(), "one\ntwo\n", Seconds{1.0}));
    EXPECT_EQ(reader.line(1024, Seconds{5.0}).value_or("<none>"), "one");
    EXPECT_EQ(reader.line(1024, Seconds{5.0}).value_or("<none>"), "two");
    EXPECT_FALSE(reader.lone());
    EXPECT_EQ(reader.reads(), 3u);
}

// The relay asks whether a line is here before it takes it, across reads
// that drop what was handed out: every line still comes whole and in order.
TEST(ClaudeLineReaderTest, ALineFoundByTheLookAheadIsTheLineTaken)
{
    auto pair = connectedPair();
    std::vector<std::string> sent;
    std::string bytes;
    for (std::size_t n = 0; bytes.size() < 3 * 262144; ++n) {
        sent.push_back(std::to_string(n) + std::string(n * 7919 % 3000, static_cast<char>('a' + n % 26)));
        bytes += sent.back() + "\n";
    }
    auto writer = std::async(std::launch::async, [&] { return ClaudeNativeIO::write(pair.peer.get(), bytes, Seconds{30.0}).has_value(); });
    ClaudeLineReader reader(pair.socket->fd());
    for (std::size_t n = 0; n < sent.size(); ++n) {
        if (n % 3 != 0 && !reader.buffered()) (void)reader.fill();
        const auto line = reader.line(4096, Seconds{30.0});
        ASSERT_TRUE(line.has_value()) << n;
        ASSERT_EQ(*line, sent[n]) << n;
    }
    EXPECT_TRUE(writer.get());
}

TEST(ClaudeLineReaderTest, EndOfStreamAndTheDeadlineFail)
{
    auto pair = connectedPair();
    ClaudeLineReader reader(pair.socket->fd());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.line(1024, Seconds{0.2}).error(), ClaudeNativeFailure::protocolFailure);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "the read failed before its deadline";
    ASSERT_TRUE(ClaudeNativeIO::write(pair.peer.get(), "partial", Seconds{1.0}));
    pair.peer.reset();
    EXPECT_EQ(reader.line(1024, Seconds{2.0}).error(), ClaudeNativeFailure::protocolFailure);
}

} // namespace

namespace {

// A watched descriptor that becomes readable ends the stream: no line read
// with it or after it is handed out, however the read was made: after a
// wait that the end cut short, after a wait that found bytes and the end
// together, or at once (a read after a read of several lines, or the
// batching probe's) followed by its own look.
TEST(ClaudeLineReaderTest, AWatchedDescriptorThatBecomesReadableEndsTheStream)
{
    enum class Way { waiting, endAndBytesTogether, readAtOnce, probe };
    for (const Way way : {Way::waiting, Way::endAndBytesTogether, Way::readAtOnce, Way::probe}) {
        SCOPED_TRACE(static_cast<int>(way));
        auto pair = connectedPair();
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        const UniqueFd watched(ends[0]);
        const UniqueFd end(ends[1]);
        ClaudeLineReader reader(pair.socket->fd(), watched.get());
        if (way == Way::readAtOnce || way == Way::probe) {
            // Two lines from one read: the next read is made without a wait.
            ASSERT_TRUE(ClaudeNativeIO::write(pair.peer.get(), "a\nb\n", Seconds{1.0}));
            EXPECT_EQ(reader.line(1024, Seconds{5.0}).value_or("<none>"), "a");
            EXPECT_EQ(reader.line(1024, Seconds{5.0}).value_or("<none>"), "b");
            ASSERT_FALSE(reader.lone());
        }
        if (way == Way::waiting) {
            auto line = std::async(std::launch::async, [&] { return reader.line(1024, Seconds{60.0}); });
            ASSERT_EQ(::write(end.get(), "x", 1), 1);
            ASSERT_EQ(line.wait_for(TestSupport::scaled(30s)), std::future_status::ready) << "the end did not cut the wait short";
            EXPECT_EQ(line.get().error(), ClaudeNativeFailure::proof);
        } else {
            ASSERT_TRUE(ClaudeNativeIO::write(pair.peer.get(), "c\n", Seconds{1.0}));
            ASSERT_EQ(::write(end.get(), "x", 1), 1);
            if (way == Way::probe) {
                // A probe that brought bytes looked at the end after them.
                EXPECT_FALSE(reader.fill());
                EXPECT_TRUE(reader.watchedEnded());
            }
            EXPECT_EQ(reader.line(1024, Seconds{5.0}).error(), ClaudeNativeFailure::proof);
        }
        EXPECT_TRUE(reader.watchedEnded());
        EXPECT_EQ(reader.line(1024, Seconds{5.0}).error(), ClaudeNativeFailure::proof);
    }
}

} // namespace

namespace {

// Lines handed out from a region that is held stay where they are while the
// reader goes on through many more reads and regions; a line cut by a
// region's end comes whole from the next; a released region's bytes may be
// taken again.
TEST(ClaudeLineReaderTest, AHeldRegionKeepsItsLinesInPlace)
{
    auto pair = connectedPair();
    std::vector<std::string> sent;
    std::string bytes;
    for (std::size_t n = 0; bytes.size() < 6 * 1024 * 1024; ++n) {
        // Mostly short lines, now and then one of up to 200 000 bytes, so that
        // lines of every size cross the regions' ends.
        const std::size_t length = n % 97 == 0 ? 150000 + n * 7919 % 50000 : n * 7919 % 3000;
        sent.push_back(std::to_string(n) + ":" + std::string(length, static_cast<char>('a' + n % 26)));
        bytes += sent.back() + "\n";
    }
    auto writer = std::async(std::launch::async, [&] { return ClaudeNativeIO::write(pair.peer.get(), bytes, Seconds{60.0}).has_value(); });
    ClaudeLineReader reader(pair.socket->fd());
    struct Kept {
        std::size_t n;
        std::string_view line;
        ClaudeLineReader::Region region;
    };
    std::vector<Kept> kept;
    for (std::size_t n = 0; n < sent.size(); ++n) {
        if (n % 5 != 0 && !reader.buffered()) (void)reader.fill();
        const auto line = reader.line(262144, Seconds{60.0});
        ASSERT_TRUE(line.has_value()) << n;
        ASSERT_EQ(*line, sent[n]) << n;
        EXPECT_EQ(line->data()[line->size()], '\n') << n;
        if (n % 3 == 0) {
            reader.hold(reader.region());
            kept.push_back({n, *line, reader.region()});
        }
        // Each kept line is checked and let go some 400 lines later.
        while (!kept.empty() && kept.front().n + 400 < n) {
            ASSERT_EQ(kept.front().line, sent[kept.front().n]) << "line " << kept.front().n << " moved, at line " << n;
            reader.release(kept.front().region);
            kept.erase(kept.begin());
        }
    }
    for (const auto& line : kept) EXPECT_EQ(line.line, sent[line.n]) << line.n;
    EXPECT_TRUE(writer.get());
}

} // namespace
