/*
 * Drives both ends of a local stream socket that carries open requests as single JSON lines. A
 * listener binds receiver-app.sock inside a root directory, post connects and writes one line, and
 * serve takes in connections and returns the lines that are complete. Posting does not wait for
 * the reader, so the tests post first and then serve on the same thread, directly or through a
 * polling helper. Deadlines for peers are reckoned from the time handed to serve, which lets a
 * test move that clock without sleeping. Peers that stay silent, send pieces or belong to another
 * user are connected by hand, because post would not behave that way.
 */
#include "receiver/core/ReceiverOpenChannel.h"

#include "receiver/core/ReceiverTestBundle.h"
#include "support/SkipStatus.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

using Message = ReceiverOpenChannel::Message;
using Clock = ReceiverOpenChannel::Clock;
using namespace std::chrono_literals;

namespace {

// Serves the channel whenever its descriptor wakes, as the app's loop does,
// until `count` messages came or `within` passed.
std::vector<Message> served(ReceiverOpenChannel& channel, std::size_t count, std::chrono::milliseconds within)
{
    // The result can hold more than `count` messages, since one serve may return several at once.
    // It holds fewer when the time runs out, so callers check the size.
    std::vector<Message> messages;
    const auto until = Clock::now() + within;
    while (messages.size() < count && Clock::now() < until) {
        pollfd entry{channel.fd(), POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        // Time may run out between the loop's check and this line, and poll takes a negative
        // timeout as waiting for ever, hence the floor of zero. A timeout or an interrupted poll
        // goes back to the loop condition, which decides whether to go on.
        if (::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0))) <= 0) continue;
        for (auto& message : channel.serve(Clock::now())) messages.push_back(std::move(message));
    }
    return messages;
}

// A connected peer that sends what the test says, when it says.
UniqueFd connectTo(const std::string& root)
{
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = root + "/receiver-app.sock";
    // The path and its closing zero must fit into sun_path, 108 bytes on Linux, so this helper is
    // for short roots only.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A failed connect gives back an empty descriptor, which a caller can test as false.
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return {};
    return socket;
}

// For short pieces that the socket buffer takes in one go, as a partial send counts as a failure.
// MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the whole
// test run. The assertion leaves only this helper, not the test that called it.
void send(const UniqueFd& socket, std::string_view bytes)
{
    ASSERT_EQ(::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

} // namespace

TEST(ReceiverOpenChannel, MessagesReadBackExactly)
{
    const Message open{Message::Kind::open, "/r", {}};
    const Message urls{Message::Kind::urls, "/r", {"movra-desktop-receiver://open", "movra-desktop-receiver://onboarding"}};
    for (const auto& message : {open, urls}) {
        const std::string line = ReceiverOpenChannel::encode(message);
        ASSERT_EQ(line.back(), '\n');
        // encode ends the line with a line feed, while parse wants the line without it, so the
        // last byte is cut off here.
        EXPECT_EQ(ReceiverOpenChannel::parse(line.substr(0, line.size() - 1)), message);
    }
    // Each line breaks one rule: another version, no root, an unknown key, a URL that is not a
    // string, an unknown kind. As unknown keys are refused, a new field cannot simply be added to
    // version 1 without this parser dropping the message.
    for (const char* line : {R"({"version":2,"kind":"open","root":"/r"})", R"({"version":1,"kind":"open"})",
                             R"({"version":1,"kind":"open","root":"/r","x":1})",
                             R"({"version":1,"kind":"urls","root":"/r","urls":[5]})",
                             R"({"version":1,"kind":"close","root":"/r"})"}) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(ReceiverOpenChannel::parse(line));
    }
}

TEST(ReceiverOpenChannel, APostReachesTheListenerEvenUnderALongRoot)
{
    ReceiverTest::TemporaryDirectory directory;
    // With 120 characters in the last directory name alone, the full socket path is longer than
    // the 108 bytes of sun_path on Linux. Both listen and post therefore have to manage without
    // putting the full path into the address.
    const std::string root = directory.path() + "/" + std::string(120, 'r');
    std::filesystem::create_directory(root);
    auto channel = ReceiverOpenChannel::listen(root);
    ASSERT_TRUE(channel);
    // True comes back although nothing has been served yet: the connection and its line wait in
    // the kernel until served runs below.
    EXPECT_TRUE(ReceiverOpenChannel::post(root, {Message::Kind::open, root, {}}, 1s));
    EXPECT_TRUE(ReceiverOpenChannel::post(root, {Message::Kind::urls, root, {"movra-desktop-receiver://open"}}, 1s));
    const auto messages = served(*channel, 2, 5s);
    // The messages are expected in the order in which they were posted.
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0].kind, Message::Kind::open);
    EXPECT_EQ(messages[0].root, root);
    EXPECT_EQ(messages[1].urls, std::vector<std::string>{"movra-desktop-receiver://open"});

    // Destroying the channel has to remove its socket file too, after which a post finds nobody
    // and reports failure.
    channel.reset();
    EXPECT_FALSE(std::filesystem::exists(root + "/receiver-app.sock"));
    EXPECT_FALSE(ReceiverOpenChannel::post(root, {Message::Kind::open, root, {}}, 200ms));
}

TEST(ReceiverOpenChannel, AStaleSocketIsReplacedButAnotherFileIsNot)
{
    ReceiverTest::TemporaryDirectory directory;
    {
        auto first = ReceiverOpenChannel::listen(directory.path());
        ASSERT_TRUE(first);
        // The first channel is still alive here, so a socket file is replaced whether or not
        // somebody holds it. The post below must then land in the second channel.
        auto second = ReceiverOpenChannel::listen(directory.path());
        ASSERT_TRUE(second);
        EXPECT_TRUE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, directory.path(), {}}, 1s));
        EXPECT_EQ(served(*second, 1, 5s).size(), 1U);
    }
    // Both channels are gone by now and the path is free. A socket file could not be opened for
    // writing, so this must stay outside the block above.
    ReceiverTest::writeText(directory.path() + "/receiver-app.sock", "data");
    EXPECT_FALSE(ReceiverOpenChannel::listen(directory.path()));
    EXPECT_EQ(ReceiverTest::readText(directory.path() + "/receiver-app.sock"), "data");
}

TEST(ReceiverOpenChannel, APeerOfAnotherUserIsIgnored)
{
    if (::getuid() != 0) MOVRA_SKIP_LACKING(root) << "needs root to post as another user";
    ReceiverTest::TemporaryDirectory directory;
    ::chmod(directory.path().c_str(), 0755);
    // Others may enter the directory, and the socket is opened to them below, so file permissions
    // do not stop the child's connect. Only the listener's own look at who is connected can turn
    // it away.
    auto channel = ReceiverOpenChannel::listen(directory.path());
    ASSERT_TRUE(channel);
    ::chmod((directory.path() + "/receiver-app.sock").c_str(), 0777);
    const pid_t child = ::fork();
    if (child == 0) {
        // The group goes first, because once the user is no longer root the process may not change
        // its groups. The child leaves through _exit so that it does not run the destructors of
        // the objects it shares with the parent, such as the temporary directory. Code 3 means the
        // switch failed, 4 that connecting or sending did.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(3);
        // By hand: the client itself posts only into a root of its own user.
        const UniqueFd socket = connectTo(directory.path());
        const std::string line = ReceiverOpenChannel::encode({Message::Kind::open, directory.path(), {}});
        const bool sent = socket && ::send(socket.get(), line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size());
        ::_exit(sent ? 0 : 4);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    // Zero means the child's whole line was already in its socket, so its connection is queued
    // ahead of the post below.
    ASSERT_EQ(WEXITSTATUS(status), 0);
    // A later post of this user's, served after the other's connection was
    // taken, is all that comes.
    ASSERT_TRUE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, "/later", {}}, 60s));
    const auto messages = served(*channel, 1, 60s);
    ASSERT_EQ(messages.size(), 1U);
    // Had the child's line been accepted, it would have come first and carried the directory as
    // its root.
    EXPECT_EQ(messages[0].root, "/later");
    EXPECT_EQ(channel->openPeers(), 0U);
}

TEST(ReceiverOpenChannel, APostGoesIntoNoRootOthersCanWrite)
{
    // There the socket may have been planted by anyone.
    ReceiverTest::TemporaryDirectory directory;
    auto channel = ReceiverOpenChannel::listen(directory.path());
    ASSERT_TRUE(channel);
    // Write permission for the group, for everyone, for everyone with the sticky bit, and without
    // read permission. The sticky bit does not help, as it limits who may delete entries, not who
    // may create them. The trace prints the mode in decimal, so 0770 shows as 504.
    for (const mode_t mode : {0770U, 0777U, 01777U, 0733U}) {
        SCOPED_TRACE(mode);
        ASSERT_EQ(::chmod(directory.path().c_str(), mode), 0);
        // The listener is there the whole time, so the refusal can only come from the directory's
        // mode.
        EXPECT_FALSE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::urls, directory.path(), {"movra-desktop-receiver://x"}}, 1s));
    }
    // Read and passed by others is fine; only this later post arrives.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
    ASSERT_TRUE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, "/later", {}}, 60s));
    const auto messages = served(*channel, 1, 60s);
    ASSERT_EQ(messages.size(), 1U);
    // A line written by one of the refused posts would be queued earlier and show up here instead.
    EXPECT_EQ(messages[0].root, "/later");
    EXPECT_EQ(channel->openPeers(), 0U);
}

TEST(ReceiverOpenChannel, AListenerOfAnotherUserIsToldNothing)
{
    if (::getuid() != 0) MOVRA_SKIP_LACKING(root) << "needs root to listen as another user";
    // Another user's socket left in the root from a time it was open to
    // them; the root is the user's own and closed again now.
    ReceiverTest::TemporaryDirectory directory;
    ASSERT_EQ(::chmod(directory.path().c_str(), 0777), 0);
    // The child tells the parent that it listens by closing the write end; no byte is ever
    // written.
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = directory.path() + "/receiver-app.sock";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::chmod(path.c_str(), 0777) != 0 || ::listen(listener, 4) != 0) {
            ::_exit(11);
        }
        ::close(ready[1]);
        pollfd waiting{listener, POLLIN, 0};
        // The child insists on a connection: post is expected to connect, find out whose socket it
        // is and hang up without sending. If nobody connects, the code is 12.
        if (::poll(&waiting, 1, TestSupport::scaledMs(60s)) != 1) ::_exit(12);
        const int peer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) ::_exit(13);
        // Whatever comes before the poster hangs up.
        char byte = 0;
        // Zero bytes means the poster hung up in silence. A received byte and a failed recv both
        // end in code 1.
        const ssize_t got = ::recv(peer, &byte, 1, 0);
        ::_exit(got == 0 ? 0 : 1);
    }
    ::close(ready[1]);
    char byte = 0;
    // The end of the pipe is seen only once every write end is closed, so the parent closes its
    // own copy first or would wait here for ever. A child that failed early closes it as well, and
    // its exit code tells that below.
    ASSERT_EQ(::read(ready[0], &byte, 1), 0); // closed once the other user listens
    ::close(ready[0]);
    // Without this post would already refuse the directory for its mode and never connect, and the
    // check of the listener's user would go untested.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0755), 0);
    EXPECT_FALSE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::urls, directory.path(), {"movra-desktop-receiver://x"}}, 1s));
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the other user was sent the line; 10-13: the listener could not be set up";
}

TEST(ReceiverOpenChannel, SilentPeersNeitherDelayAGoodOneNorHoldTheLoop)
{
    ReceiverTest::TemporaryDirectory directory;
    auto channel = ReceiverOpenChannel::listen(directory.path());
    ASSERT_TRUE(channel);
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 6; ++i) silent.push_back(connectTo(directory.path()));
    const UniqueFd slow = connectTo(directory.path());
    // The first half of a line; the rest follows further down, after the channel has served other
    // peers.
    send(slow, R"({"version":1,"kind":"op)");
    ASSERT_TRUE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, directory.path(), {}}, 1s));

    // The channel's clock runs an hour ahead of the real one: serving that
    // waited for a silent peer's time would wait that hour, far past the
    // safety net, instead of a second a loaded machine may take anyway.
    const auto start = Clock::now() + 1h;
    std::vector<Message> first;
    std::atomic<bool> returned = false;
    std::thread serving([&] {
        // This single call has to take in all eight connections, although the one with a complete
        // line is the last in the queue.
        first = channel->serve(start);
        returned = true;
    });
    const bool inTime = TestSupport::waitUntil([&] { return returned.load(); }, 60s);
    if (!inTime) {
        // Their end wakes any wait on them, so the thread can be joined.
        silent.clear();
        ::shutdown(slow.get(), SHUT_RDWR);
    }
    // Only after the join may `first` be read here, as the other thread writes it.
    serving.join();
    ASSERT_TRUE(inTime) << "serving waited for silent peers";
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(first[0].root, directory.path());
    // Six silent peers and the slow one. The poster's connection was closed as soon as its line
    // had been read.
    EXPECT_EQ(channel->openPeers(), 7U);
    EXPECT_EQ(channel->nextDeadline(), start + ReceiverOpenChannel::perPeer);

    // A line sent in pieces is read once its line feed arrives.
    send(slow, R"(en","root":"/r"})" "\n");
    // served passes the real time, an hour behind `start`, so no deadline passes while the slow
    // peer finishes its line.
    const auto second = served(*channel, 1, 2s);
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].root, "/r");
    EXPECT_EQ(channel->openPeers(), 6U);

    // The silent ones are let go once their time is up.
    EXPECT_TRUE(channel->serve(start + ReceiverOpenChannel::perPeer - 1ms).empty());
    EXPECT_EQ(channel->openPeers(), 6U);
    // The deadline itself already counts as over: a millisecond earlier all six were still kept.
    EXPECT_TRUE(channel->serve(start + ReceiverOpenChannel::perPeer).empty());
    EXPECT_EQ(channel->openPeers(), 0U);
    // With no peer left there is no deadline, so a loop has no timer to set.
    EXPECT_FALSE(channel->nextDeadline());
    char byte = 0;
    EXPECT_EQ(::recv(silent[0].get(), &byte, 1, 0), 0) << "a dropped peer sees the end of its connection";
}

TEST(ReceiverOpenChannel, PeersBeyondTheCapWaitInTheBacklogUntilASlotFrees)
{
    ReceiverTest::TemporaryDirectory directory;
    auto channel = ReceiverOpenChannel::listen(directory.path());
    ASSERT_TRUE(channel);
    std::vector<UniqueFd> silent;
    const auto start = Clock::now();
    // Served as they come: the listen backlog is short.
    for (std::size_t i = 0; i < ReceiverOpenChannel::maxPeers; ++i) {
        silent.push_back(connectTo(directory.path()));
        // Each peer is taken in at the same `start`, so all of them run out together at start +
        // perPeer.
        EXPECT_TRUE(channel->serve(start).empty());
    }
    ASSERT_EQ(channel->openPeers(), ReceiverOpenChannel::maxPeers);

    ASSERT_TRUE(ReceiverOpenChannel::post(directory.path(), {Message::Kind::open, "/late", {}}, 1s));
    // The waiting connection does not wake the loop while every slot is taken.
    pollfd entry{channel->fd(), POLLIN, 0};
    // If the descriptor stayed readable here, a loop would spin, waking again and again for a
    // connection it cannot take.
    EXPECT_EQ(::poll(&entry, 1, 100), 0);
    EXPECT_TRUE(channel->serve(Clock::now()).empty());
    EXPECT_EQ(channel->openPeers(), ReceiverOpenChannel::maxPeers);

    // One call has to drop the expired peers first, then accept the waiting connection and read
    // its line. In the other order the late message would need another wake.
    const auto late = channel->serve(start + ReceiverOpenChannel::perPeer);
    ASSERT_EQ(late.size(), 1U);
    EXPECT_EQ(late[0].root, "/late");
    EXPECT_EQ(channel->openPeers(), 0U);
}

TEST(ReceiverOpenChannel, ALineIsBoundedAndOnlyAWholeLineCounts)
{
    ReceiverTest::TemporaryDirectory directory;
    auto channel = ReceiverOpenChannel::listen(directory.path());
    ASSERT_TRUE(channel);
    // A line of exactly `bytes` bytes, padded with white space inside the object.
    const auto lineOf = [](std::size_t bytes, const std::string& root) {
        // With root "/a" the head is 38 bytes, so a line of 60 gets 21 spaces and the closing
        // brace. `bytes` must be at least the head's length plus one, or the unsigned subtraction
        // wraps around.
        const std::string head = R"({"version":1,"kind":"open","root":")" + root + "\"";
        return head + std::string(bytes - head.size() - 1, ' ') + "}";
    };
    // An empty `root` means that no message may come. The limit does not count the line feed, so
    // maxLineBytes bytes plus the line feed still pass.
    const struct {
        std::string name;
        std::string bytes;
        std::optional<std::string> root;
    } cases[] = {
        {"longest line", lineOf(ReceiverOpenChannel::maxLineBytes, "/a") + "\n", "/a"},
        {"one byte more", lineOf(ReceiverOpenChannel::maxLineBytes + 1, "/a") + "\n", std::nullopt},
        {"end before the line feed", lineOf(60, "/a"), std::nullopt},
        {"malformed line", "{\"version\":1}\n", std::nullopt},
        {"bytes after the line are ignored", lineOf(60, "/a") + "\n" + lineOf(60, "/b") + "\n", "/a"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        UniqueFd peer = connectTo(directory.path());
        std::atomic<bool> written = false;
        // Written from a thread: a line longer than the socket buffer needs the reader.
        std::thread writer([&] {
            std::string_view rest = test.bytes;
            while (!rest.empty()) {
                const ssize_t n = ::send(peer.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
                // The channel may drop the peer in the middle of an overlong line; send then fails
                // and the writer simply stops.
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            ::shutdown(peer.get(), SHUT_WR);
            written = true;
        });
        std::vector<Message> messages;
        const auto until = Clock::now() + 5s;
        for (bool last = false; !last && Clock::now() < until;) {
            // The flag is read before polling and serving, so at least one full round follows the
            // writer's last byte. Read afterwards, it could end the loop with bytes still
            // unserved.
            last = written;
            pollfd entry{channel->fd(), POLLIN, 0};
            ::poll(&entry, 1, 20);
            for (auto& message : channel->serve(Clock::now())) messages.push_back(std::move(message));
            // A peer still open means that its line or its end has not been handled yet, so
            // another round is needed.
            if (channel->openPeers() > 0) last = false;
        }
        // Joined before the assertions, since leaving the test with a joinable thread would
        // terminate the process.
        writer.join();
        EXPECT_EQ(channel->openPeers(), 0U);
        ASSERT_EQ(messages.size(), test.root ? 1U : 0U);
        if (test.root) {
            EXPECT_EQ(messages[0].root, *test.root);
        }
    }
}
