#include "common/StrictJson.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/session/ClaudeNativeRelayServer.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"
#include "support/WaitUntil.h"
#include "relay/SessionSamples.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <linux/sockios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ClaudeNativeIO::Seconds;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

using RelaySessionSamples::sessionUuid;
using RelaySessionSamples::instanceHex;
const std::string challenge = std::string(63, 'c') + "0";
constexpr std::int32_t enginePid = 4242;
constexpr std::int32_t clientPid = 4343;

std::string id(int n)
{
    std::string text = std::to_string(n);
    return std::string(48 - text.size(), '0') + text;
}

ClaudeSessionMetadata metadata(bool waits)
{
    Json object{{"version", 1},        {"session_id", sessionUuid}, {"workspace", "/work/project"},
                {"engine_version", "2.1.328"}, {"surface", "terminal"},  {"instance_id", instanceHex},
                {"connection_ticket", "ticket-1"}};
    if (waits) object["capabilities"] = Json::array({"connect_wait"});
    auto parsed = Wire::metadata(object.dump());
    EXPECT_TRUE(parsed.has_value());
    return parsed.value_or(ClaudeSessionMetadata{});
}

Json ready(int n, const std::string& lease = "lease-1", const std::string& context = "ctx-1")
{
    return {{"type", "ready"},          {"request_id", id(n)}, {"session_id", sessionUuid}, {"instance_id", instanceHex},
            {"context_id", context},    {"lease", lease},      {"receiving", true}};
}

Json event(int n, const std::string& body = "안녕하세요")
{
    return {{"type", "event"}, {"request_id", id(n)}, {"event_id", "ev-" + std::to_string(n)}, {"dispatch_id", "d-1"},
            {"body", body},    {"reply_allowed", true}, {"automatic_response", false}};
}

Json status(int n) { return {{"type", "status"}, {"request_id", id(n)}, {"receiving", false}}; }

Json replyInput(const std::string& lease = "lease-1")
{
    return {{"version", 1}, {"operation", "reply"}, {"session_id", sessionUuid}, {"lease", lease},
            {"reply", {{"event_id", "ev-1"}, {"dispatch_id", "d-1"}, {"body", "답장"}}}};
}

class Connection {
public:
    explicit Connection(const std::string& path)
    {
        TestSupport::waitUntil([&] {
            if (auto connected = ClaudeNativeIO::connect(path)) fd_ = std::move(*connected);
            return fd_.valid();
        });
        EXPECT_TRUE(fd_.valid());
    }
    int fd() const { return fd_.get(); }
    void send(const Json& object) { sendRaw(object.dump() + "\n"); }
    void sendRaw(const std::string& bytes) { EXPECT_TRUE(ClaudeNativeIO::write(fd_.get(), bytes, Seconds{5.0})); }
    std::optional<Json> read(double seconds = 5.0)
    {
        auto line = ClaudeNativeIO::line(fd_.get(), 1 << 20, Seconds{seconds});
        if (!line) return std::nullopt;
        return Json::parse(*line);
    }
    // True when the relay closed the connection without another line.
    bool closedByPeer(double seconds = 5.0)
    {
        char byte = 0;
        if (!ClaudeNativeIO::wait(fd_.get(), POLLIN, ClaudeNativeIO::Clock::now() + std::chrono::milliseconds(
                                                                                           static_cast<int>(seconds * 1000)))) {
            return false;
        }
        return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) == 0;
    }

private:
    UniqueFd fd_;
};

class RelayServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = "/tmp/relay-server-XXXXXX";
        directory_ = ::mkdtemp(pattern.data());
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        claudeOut_.reset(ends[0]);
        claudeIn_.reset(ends[1]);
        // A big pipe so a burst of frames never waits for this test to read.
        ::fcntl(claudeIn_.get(), F_SETPIPE_SZ, 1 << 20);
    }

    void TearDown() override
    {
        if (server_) server_->stop();
        if (runner_.valid()) runner_.wait();
        std::filesystem::remove_all(directory_);
    }

    void start(bool waits = false)
    {
        const ClaudeVerifiedHost host = this->host();
        ClaudeNativeRelayServer::System system;
        system.parent = [this] { return parent_.load(); };
        system.stamp = [this](std::int32_t pid) -> std::optional<ProcessStamp> {
            if (pid == enginePid) {
                ++engineReads_;
                // The liveness check that read the stamp after the engine left
                // has ended the relay before the next one reads it.
                if (parent_ != enginePid && ++readsAfterLoss_ > 1 && server_->active()) lossOverlooked_ = true;
            }
            if (pid == enginePid && engineAlive_) return engine_;
            if (pid == clientPid && clientAlive_) return client_;
            return std::nullopt;
        };
        // The engine's process descriptor: the read end of a pipe that the
        // test writes to end the engine for the primary's stream alone.
        system.pin = [this](std::int32_t pid) {
            int ends[2];
            if (pid != enginePid || !engineAlive_ || ::pipe2(ends, O_CLOEXEC) != 0) return UniqueFd();
            engineEnd_.reset(ends[1]);
            return UniqueFd(ends[0]);
        };
        system.bridgePeer = [this](int, const std::string& expected) -> std::expected<ProcessStamp, ClaudeNativeFailure> {
            EXPECT_EQ(expected, "/bundle/Contents/MacOS/MovraOfficialClaudeHostBridge");
            if (!bridgeTrusted_) return std::unexpected(ClaudeNativeFailure::proof);
            return ProcessStamp{.pid = 99, .parent = 1, .uid = ::getuid(), .seconds = 1, .microseconds = 1};
        };
        system.output = claudeIn_.get();
        auto verifier = [this, host](int, const std::string& expected)
            -> std::expected<ClaudeNativeRelayServer::Verified, ClaudeNativeFailure> {
            EXPECT_EQ(expected, "/bundle/Contents/MacOS/MovraDesktopReceiver");
            if (!clientTrusted_) return std::unexpected(ClaudeNativeFailure::proof);
            if (clientOfAnotherEngine_) {
                ClaudeVerifiedHost other = host;
                other.process.seconds += 1; // the same pid, restarted: another instance
                return std::make_pair(client_, other);
            }
            return std::make_pair(client_, host);
        };
        ClaudeNativePackage package{.helper = "/bundle/Contents/MacOS/MovraDesktopReceiver",
                                    .bridge = "/bundle/Contents/MacOS/MovraOfficialClaudeHostBridge",
                                    .resources = "/bundle/Contents/Resources"};
        auto created = ClaudeNativeRelayServer::create(package, host, metadata(waits), directory_, verifier, system,
                                                       timing_);
        ASSERT_TRUE(created.has_value());
        server_ = *created;
        runner_ = std::async(std::launch::async, [server = server_] { return server->run(); });
    }

    // A client found eligible whose request has gone in; the primary is to read it.
    std::unique_ptr<Connection> submitted()
    {
        auto client = std::make_unique<Connection>(server_->path());
        client->send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
        EXPECT_EQ(client->read().value_or(nullptr), Frames::eligibility(true));
        client->send(Frames::rpcSubmit(replyInput()));
        return client;
    }

    // A connected bridge past the handshake, its proof line checked.
    std::unique_ptr<Connection> bridge()
    {
        auto connection = std::make_unique<Connection>(server_->path());
        connection->send(Frames::proofRequest(challenge));
        auto proof = connection->read();
        EXPECT_TRUE(proof.has_value());
        if (proof) {
            auto accepted = Frames::acceptProof(
                *proof, {.hostInstance = host().instance(), .challenge = challenge,
                         .engineVersion = "2.1.328"});
            EXPECT_TRUE(accepted.has_value()) << proof->dump();
        }
        return connection;
    }

    ClaudeVerifiedHost host() const
    {
        ClaudeVerifiedHost verified;
        verified.process = engine_;
        verified.version = "2.1.328";
        return verified;
    }

    std::optional<Json> claudeLine(double seconds = 5.0)
    {
        auto line = ClaudeNativeIO::line(claudeOut_.get(), 1 << 20, Seconds{seconds});
        if (!line) return std::nullopt;
        return Json::parse(*line);
    }

    // Nothing written to Claude Code is waiting to be read.
    bool claudeQuiet() const
    {
        pollfd entry{claudeOut_.get(), POLLIN, 0};
        return ::poll(&entry, 1, 0) == 0;
    }

    // A safety net by default; 0 asks whether it has ended already.
    bool ended(std::chrono::milliseconds within = 60s)
    {
        return runner_.wait_for(within) == std::future_status::ready;
    }

    std::string directory_;
    UniqueFd claudeOut_;
    UniqueFd claudeIn_;
    std::atomic<std::int32_t> parent_{enginePid};
    std::atomic<bool> engineAlive_{true};
    UniqueFd engineEnd_; // written once the engine's process descriptor is to report its end
    // Reads of the engine's whole stamp: each liveness tick makes one.
    std::atomic<int> engineReads_{0};
    std::atomic<int> readsAfterLoss_{0};
    std::atomic<bool> lossOverlooked_{false};
    ClaudeNativeRelayServer::Timing timing_;
    std::atomic<bool> clientAlive_{true};
    std::atomic<bool> bridgeTrusted_{true};
    std::atomic<bool> clientTrusted_{true};
    std::atomic<bool> clientOfAnotherEngine_{false};
    ProcessStamp engine_{.pid = enginePid, .parent = 1, .uid = ::getuid(), .seconds = 100, .microseconds = 5};
    ProcessStamp client_{.pid = clientPid, .parent = enginePid, .uid = ::getuid(), .seconds = 101, .microseconds = 7};
    std::shared_ptr<ClaudeNativeRelayServer> server_;
    std::future<std::expected<void, ClaudeNativeFailure>> runner_;
};

TEST_F(RelayServerTest, FramesReachClaudeCodeOnceAndEveryCopyIsAcknowledged)
{
    start();
    auto primary = bridge();
    primary->send(ready(1));
    EXPECT_EQ(claudeLine().value_or(nullptr), ready(1));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(1)));

    // Written byte for byte differently from how the relay encodes it: the
    // digest is over the bridge's bytes, the output is re-encoded and sorted.
    const std::string raw = R"({"type":"event","request_id":")" + id(2)
        + R"(","event_id":"ev-2","dispatch_id":"d-1","body":"b\/x","reply_allowed":true,"automatic_response":false})";
    primary->sendRaw(raw + "\n");
    primary->sendRaw(raw + "\n");
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(2)));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(2)));
    auto line = ClaudeNativeIO::line(claudeOut_.get(), 1 << 20, Seconds{5.0});
    EXPECT_EQ(line.value_or(""), R"({"automatic_response":false,"body":"b/x","dispatch_id":"d-1","event_id":"ev-2",)"
                                 R"("reply_allowed":true,"request_id":")" + id(2) + R"(","type":"event"})");

    primary->send(status(3));
    EXPECT_EQ(claudeLine().value_or(nullptr), status(3));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(3)));
    EXPECT_FALSE(claudeLine(0.3).has_value()) << "the duplicate was written twice";
    EXPECT_FALSE(ended(0ms));
}

TEST_F(RelayServerTest, EventsOutsideReceivingAreRefusedAndTheRelayGoesOn)
{
    start();
    auto primary = bridge();
    primary->send(event(1));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::refusedEvent(id(1)));
    primary->send(ready(2));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(2)));
    primary->send(status(3));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(3)));
    primary->send(event(4));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::refusedEvent(id(4)));
    // A refused event is not remembered: once receiving again it is delivered.
    primary->send(ready(5));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(5)));
    primary->send(event(4));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(4)));
    EXPECT_EQ(claudeLine().value_or(nullptr), ready(2));
    EXPECT_EQ(claudeLine().value_or(nullptr), status(3));
    EXPECT_EQ(claudeLine().value_or(nullptr), ready(5));
    EXPECT_EQ(claudeLine().value_or(nullptr), event(4));
    EXPECT_FALSE(ended(0ms));
}

TEST_F(RelayServerTest, BrokenStreamsEndTheRelayAndRemoveItsSocket)
{
    struct Case {
        const char* label;
        std::vector<Json> frames;
        std::size_t delivered; // the frames before the broken one still reach Claude Code
    };
    const std::vector<Case> cases{
        {"same id, other bytes", {ready(1), event(2, "one"), event(2, "two")}, 2},
        {"ready while receiving", {ready(1), ready(2)}, 1},
        {"ready with another context", {ready(1), status(2), ready(3, "lease-2", "ctx-2")}, 2},
        {"invalid frame", {ready(1), Json{{"type", "event"}, {"request_id", id(2)}}}, 1},
        {"unknown type", {Json{{"type", "ack"}, {"request_id", id(1)}, {"accepted", true}}}, 0},
        // Deep in a burst, in the middle of a batch.
        {"same id, other bytes, deep in a burst", [] {
             std::vector<Json> frames{ready(1)};
             for (int n = 2; n <= 40; ++n) frames.push_back(event(n, "x"));
             frames.push_back(event(20, "y"));
             for (int n = 41; n <= 60; ++n) frames.push_back(event(n, "x"));
             return frames;
         }(), 40},
        {"invalid frame deep in a burst", [] {
             std::vector<Json> frames{ready(1)};
             for (int n = 2; n <= 40; ++n) frames.push_back(event(n, n % 2 ? "x" : "안녕"));
             frames.push_back(Json{{"type", "event"}, {"request_id", id(41)}});
             for (int n = 42; n <= 60; ++n) frames.push_back(event(n, "x"));
             return frames;
         }(), 40},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start();
        auto primary = bridge();
        std::string burst;
        for (const auto& frame : c.frames) burst += frame.dump() + "\n";
        primary->sendRaw(burst);
        ASSERT_TRUE(ended());
        EXPECT_TRUE(runner_.get().has_value());
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(server_->path())));
        for (std::size_t n = 0; n < c.delivered; ++n) {
            EXPECT_EQ(claudeLine(1.0).value_or(nullptr), c.frames[n]) << n;
            EXPECT_EQ(primary->read(1.0).value_or(nullptr), Frames::ack(c.frames[n]["request_id"].get<std::string>()));
        }
        EXPECT_FALSE(claudeLine(0.05).has_value());
        server_.reset();
    }
}

// A classification's profiles are the one open part of a frame. The frame,
// its classification, the profile list and a profile make four levels; the
// rest of `depth` goes into a member of the profile.
std::string classifyingEvent(int n, std::size_t depth)
{
    Json frame = event(n);
    frame["reply_allowed"] = false;
    frame["classification"] = {{"kind", "person_request_classification"},
                               {"request_id", "person-request-1"},
                               {"revision", 1},
                               {"candidate_inbox_ids", {"in-a"}},
                               {"profiles_page", {{"offset", 0}, {"next_offset", nullptr}, {"total", 1}}},
                               {"profiles", Json::array({{{"inbox_id", "in-a"}, {"more", "nested"}}})}};
    std::string text = frame.dump();
    const std::size_t levels = depth - 4;
    text.replace(text.find("\"nested\""), 8, std::string(levels, '[') + "\"x\"" + std::string(levels, ']'));
    return text;
}

TEST_F(RelayServerTest, AFrameNestedPastTheBoundEndsTheRelayLikeAnyBrokenFrame)
{
    struct Case {
        std::size_t depth;
        bool delivered;
    };
    for (const Case c : {Case{StrictJson::maxDepth, true}, Case{StrictJson::maxDepth + 1, false}, Case{100000, false}}) {
        SCOPED_TRACE(c.depth);
        start();
        auto primary = bridge();
        primary->send(ready(1));
        EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(1)));
        EXPECT_EQ(claudeLine().value_or(nullptr), ready(1));
        const std::string frame = classifyingEvent(2, c.depth);
        ASSERT_LE(frame.size() + 1, Wire::defaultMax);
        primary->sendRaw(frame + "\n");
        if (c.delivered) {
            EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(2)));
            EXPECT_EQ(claudeLine().value_or(nullptr), Json::parse(frame));
            EXPECT_FALSE(ended(0ms));
        } else {
            ASSERT_TRUE(ended());
            EXPECT_TRUE(runner_.get().has_value());
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(server_->path())));
            EXPECT_FALSE(claudeLine(0.05).has_value());
        }
        server_->stop();
        if (runner_.valid()) runner_.wait();
        server_.reset();
    }
}

TEST_F(RelayServerTest, ASecondBridgeIsRefusedAndTheFirstIsUnaffected)
{
    start();
    auto first = bridge();
    Connection second(server_->path());
    second.send(Frames::proofRequest(challenge));
    EXPECT_TRUE(second.closedByPeer());
    first->send(ready(1));
    EXPECT_EQ(first->read().value_or(nullptr), Frames::ack(id(1)));
}

TEST_F(RelayServerTest, AnUntrustedBridgeLeavesTheSlotEmpty)
{
    start();
    bridgeTrusted_ = false;
    Connection impostor(server_->path());
    impostor.send(Frames::proofRequest(challenge));
    EXPECT_TRUE(impostor.closedByPeer());
    bridgeTrusted_ = true;
    auto genuine = bridge();
    genuine->send(ready(1));
    EXPECT_EQ(genuine->read().value_or(nullptr), Frames::ack(id(1)));
}

// The engine's process descriptor reports its end while the liveness check
// still sees the engine: the frame that comes next gets no answer, whether it
// would have been written or only acknowledged, and the relay ends.
TEST_F(RelayServerTest, AFrameAfterTheEngineEndedGetsNoAnswer)
{
    struct Case {
        const char* label;
        std::vector<Json> before;
        Json after;
    };
    const std::vector<Case> cases{
        {"a repeated frame", {ready(1), event(2)}, event(2)},
        {"an event while not receiving", {}, event(1)},
        {"a new event", {ready(1)}, event(2)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        start();
        auto primary = bridge();
        for (const auto& frame : c.before) {
            primary->send(frame);
            EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(frame["request_id"].get<std::string>()));
            EXPECT_EQ(claudeLine().value_or(nullptr), frame);
        }
        ASSERT_EQ(::write(engineEnd_.get(), "x", 1), 1);
        // The relay may have shut the connection already; or it closes it
        // with the frame unread, which the connection reports as a reset.
        (void)ClaudeNativeIO::write(primary->fd(), c.after.dump() + "\n", Seconds{1.0});
        EXPECT_TRUE(ended());
        EXPECT_FALSE(primary->read().has_value());
        EXPECT_FALSE(claudeLine(0.05).has_value());
        server_.reset();
    }
}

// Claude Code gone between a ready and what follows: whether the frames came
// alone or as a burst, the failed write ends the relay without waiting for
// another frame, and none of them is acknowledged.
TEST_F(RelayServerTest, ABatchThatCannotBeWrittenEndsTheRelayWithoutWaitingForMore)
{
    struct IgnoredPipeSignal {
        IgnoredPipeSignal() : before(::signal(SIGPIPE, SIG_IGN)) {}
        ~IgnoredPipeSignal() { ::signal(SIGPIPE, before); }
        sighandler_t before;
    } ignored;
    for (const int count : {1, 40}) {
        SCOPED_TRACE(count);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        claudeOut_.reset(ends[0]);
        claudeIn_.reset(ends[1]);
        start();
        auto primary = bridge();
        primary->send(ready(1));
        ASSERT_EQ(primary->read().value_or(nullptr), Frames::ack(id(1)));
        ASSERT_EQ(claudeLine().value_or(nullptr), ready(1));

        claudeOut_.reset();
        std::string burst;
        for (int n = 2; n < 2 + count; ++n) burst += event(n).dump() + "\n";
        primary->sendRaw(burst);
        EXPECT_TRUE(primary->closedByPeer(60.0)) << "a frame was acknowledged, or the relay waits for more";
        EXPECT_TRUE(ended());
        server_.reset();
    }
}

// A burst of every kind of frame: plain events, events with escapes, text
// beyond ASCII or a display, a status and a ready among them, and copies of
// earlier frames. Each frame reaches Claude Code once, in order and written
// as the encoder writes it; every frame is acknowledged in order.
TEST_F(RelayServerTest, EveryFrameOfABurstIsWrittenOnceInOrderAsTheEncoderWritesIt)
{
    start();
    auto primary = bridge();
    std::vector<Json> sent{ready(1)};
    std::vector<Json> written{ready(1)};
    for (int n = 2; n < 200; ++n) {
        Json frame = event(n, n % 3 == 0 ? "plain body" : n % 3 == 1 ? "\"quoted\"\n\u00e9" : "안녕하세요");
        if (n % 7 == 0) frame["display"] = {{"sender", "s-" + std::to_string(n)}, {"channel", "c"}};
        if (n == 100) frame = status(n);
        if (n == 101) frame = ready(n);
        sent.push_back(frame);
        written.push_back(frame);
        if (n % 11 == 0) sent.push_back(sent[sent.size() - 5]); // a copy, acked again, not written
    }
    std::string burst;
    for (const auto& frame : sent) burst += frame.dump() + "\n";
    primary->sendRaw(burst);
    for (const auto& frame : sent) {
        ASSERT_EQ(primary->read().value_or(nullptr), Frames::ack(frame["request_id"].get<std::string>()));
    }
    for (const auto& frame : written) {
        const auto line = ClaudeNativeIO::line(claudeOut_.get(), 1 << 20, Seconds{5.0});
        ASSERT_TRUE(line.has_value());
        ASSERT_EQ(std::string(*line) + "\n", *Wire::encode(frame)) << frame.dump();
    }
    EXPECT_TRUE(claudeQuiet()) << "a copy was written again";
    EXPECT_FALSE(ended(0ms));
}

// A burst of several megabytes: batches span many reads, frames are cut by
// the end of what one read brought and by the end of the reader's regions,
// and copies come of frames still in the batch, in the batch being written,
// and already recorded. Every frame is written once, in order, as the
// encoder writes it, and every copy is acknowledged again.
TEST_F(RelayServerTest, ABurstAcrossManyReadsIsWrittenOnceInOrder)
{
    start();
    auto primary = bridge();
    std::vector<Json> sent{ready(1)};
    std::vector<Json> written{ready(1)};
    std::size_t bytes = 0;
    for (int n = 2; bytes < 5 * 1024 * 1024; ++n) {
        const std::size_t length = 200 + static_cast<std::size_t>(n) * 7919 % 16000;
        Json frame = event(n, std::string(length, static_cast<char>('a' + n % 26)));
        if (n % 5 == 0) frame["body"] = "\"escaped\"\n" + std::string(length / 2, 'e');
        if (n % 17 == 0) frame["display_text"] = std::string(20000, 'd');
        sent.push_back(frame);
        written.push_back(frame);
        bytes += frame.dump().size() + 1;
        if (n % 13 == 0) {
            const std::size_t back = std::vector<std::size_t>{1, 7, 40, 300, 2000}[static_cast<std::size_t>(n / 13) % 5];
            if (back < written.size()) sent.push_back(written[written.size() - 1 - back]);
        }
    }
    // Claude Code reads as the relay writes: more than its pipe holds comes.
    auto claude = std::async(std::launch::async, [&] {
        std::vector<std::string> lines;
        while (lines.size() < written.size()) {
            auto line = ClaudeNativeIO::line(claudeOut_.get(), 1 << 20, Seconds{60.0});
            if (!line) break;
            lines.push_back(*line + "\n");
        }
        return lines;
    });
    auto acks = std::async(std::launch::async, [&] {
        std::vector<Json> lines;
        while (lines.size() < sent.size()) {
            auto ack = primary->read(60.0);
            if (!ack) break;
            lines.push_back(*ack);
        }
        return lines;
    });
    std::string burst;
    for (const auto& frame : sent) burst += frame.dump() + "\n";
    ASSERT_TRUE(ClaudeNativeIO::write(primary->fd(), burst, Seconds{60.0}));
    const auto acked = acks.get();
    ASSERT_EQ(acked.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        ASSERT_EQ(acked[i], Frames::ack(sent[i]["request_id"].get<std::string>())) << i;
    }
    const auto lines = claude.get();
    ASSERT_EQ(lines.size(), written.size());
    for (std::size_t i = 0; i < written.size(); ++i) ASSERT_EQ(lines[i], *Wire::encode(written[i])) << i;
    EXPECT_TRUE(claudeQuiet()) << "a copy was written again";
    EXPECT_FALSE(ended(0ms));
}

// A copy that arrives in the same read as its original (ids that differ only
// in their last digits) is acknowledged again and not written again.
TEST_F(RelayServerTest, ACopyInTheSameBurstIsAcknowledgedButWrittenOnce)
{
    start();
    auto primary = bridge();
    const std::vector<Json> frames{ready(1), event(2), event(3), event(2), event(12)};
    std::string burst;
    for (const auto& frame : frames) burst += frame.dump() + "\n";
    primary->sendRaw(burst);
    for (const auto& frame : frames) {
        EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(frame["request_id"].get<std::string>()));
    }
    for (const auto& frame : {ready(1), event(2), event(3), event(12)}) EXPECT_EQ(claudeLine().value_or(nullptr), frame);
    EXPECT_FALSE(claudeLine(0.3).has_value()) << "the copy was written again";
    EXPECT_FALSE(ended(0ms));
}

// A full batch goes to Claude Code while the next is read. A copy of a frame
// of the batch still being written is acknowledged and not written again; a
// copy with other bytes is a broken stream, and every frame before it still
// reaches Claude Code exactly once.
TEST_F(RelayServerTest, ACopyOfAFrameStillBeingWrittenIsCaughtLikeAnyOther)
{
    struct Case {
        const char* name;
        bool otherBytes;
    };
    for (const Case& c : {Case{"the same bytes", false}, Case{"other bytes", true}}) {
        SCOPED_TRACE(c.name);
        // Claude Code's end as a socket with a small buffer (a socket cannot
        // be grown like a pipe): the first batch's write waits for this test.
        int ends[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        claudeOut_.reset(ends[0]);
        claudeIn_.reset(ends[1]);
        const int small = 4096;
        ASSERT_EQ(::setsockopt(claudeIn_.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
        start();
        auto primary = bridge();

        constexpr int firstBatch = 300; // past one batch
        std::vector<Json> sent{ready(1)};
        for (int n = 2; n <= firstBatch; ++n) sent.push_back(event(n));
        Json copy = event(7);
        if (c.otherBytes) copy["body"] = "다른 내용";
        sent.push_back(copy);
        sent.push_back(event(firstBatch + 1));
        std::string burst;
        for (const auto& frame : sent) burst += frame.dump() + "\n";
        primary->sendRaw(burst);
        // Everything has been read by the relay before Claude Code reads:
        // the copy is taken while the first batch is still being written.
        TestSupport::waitUntil([&] {
            int queued = -1;
            return ::ioctl(primary->fd(), SIOCOUTQ, &queued) == 0 && queued == 0;
        });

        std::vector<Json> expected(sent.begin(), sent.begin() + firstBatch);
        if (!c.otherBytes) expected.push_back(event(firstBatch + 1));
        std::vector<Json> written;
        while (written.size() < expected.size()) {
            auto line = claudeLine(60.0);
            if (!line) break;
            written.push_back(*line);
        }
        EXPECT_TRUE(written == expected);
        // Every frame before the broken copy is acknowledged, the copy of the
        // same bytes too.
        const std::size_t acked = c.otherBytes ? firstBatch : sent.size();
        for (std::size_t i = 0; i < acked; ++i) {
            ASSERT_EQ(primary->read(60.0).value_or(nullptr), Frames::ack(sent[i]["request_id"].get<std::string>()));
        }
        EXPECT_EQ(ended(c.otherBytes ? 60s : 0ms), c.otherBytes);
        EXPECT_TRUE(claudeQuiet()) << "a frame was written again";
        server_->stop();
        runner_.wait();
        server_.reset();
    }
}

// Claude Code's pipe is grown to hold a whole batch, never shrunk: a pipe
// its owner made larger keeps its size.
TEST_F(RelayServerTest, ClaudeCodesPipeGrowsForABatchButNeverShrinks)
{
    constexpr int room = 1 << 20;
    for (const int before : {1 << 16, 1 << 22}) {
        SCOPED_TRACE(before);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        claudeOut_.reset(ends[0]);
        claudeIn_.reset(ends[1]);
        // Past the system's pipe limit only a privileged owner could set it.
        const int set = ::fcntl(claudeIn_.get(), F_SETPIPE_SZ, before);
        const int size = ::fcntl(claudeIn_.get(), F_GETPIPE_SZ);
        ASSERT_GT(size, 0);
        if (set < 0) {
            ASSERT_EQ(before, 1 << 22) << "a small pipe could not be set";
        }
        start();
        auto primary = bridge();
        primary->send(ready(1));
        ASSERT_EQ(primary->read().value_or(nullptr), Frames::ack(id(1)));
        EXPECT_EQ(::fcntl(claudeIn_.get(), F_GETPIPE_SZ), std::max(size, room));
        server_->stop();
        runner_.wait();
        server_.reset();
    }
}

TEST_F(RelayServerTest, TheRelayEndsWithItsPrimaryOrItsEngine)
{
    start();
    {
        auto primary = bridge();
    }
    EXPECT_TRUE(ended());

    start();
    auto primary = bridge();
    parent_ = 1; // the engine is gone and the relay was adopted
    ASSERT_TRUE(ended());
    EXPECT_FALSE(lossOverlooked_.load()) << "the relay outlived the first liveness check after its engine left";
    EXPECT_TRUE(primary->closedByPeer());
}

TEST_F(RelayServerTest, RPCIsForwardedToThePrimaryAndItsResultReturned)
{
    start();
    auto primary = bridge();

    // Not receiving yet: not eligible.
    {
        Connection client(server_->path());
        client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
        EXPECT_EQ(client.read().value_or(nullptr), Frames::eligibility(false));
        EXPECT_TRUE(client.closedByPeer());
    }
    primary->send(ready(1));
    ASSERT_EQ(primary->read().value_or(nullptr), Frames::ack(id(1)));
    {
        Connection client(server_->path());
        client.send(Frames::rpcCheckLine(sessionUuid, "lease-other"));
        EXPECT_EQ(client.read().value_or(nullptr), Frames::eligibility(false));
    }

    Connection client(server_->path());
    client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
    ASSERT_EQ(client.read().value_or(nullptr), Frames::eligibility(true));
    client.send(Frames::rpcSubmit(replyInput()));
    auto forwarded = primary->read();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ((*forwarded)["type"], "rpc");
    EXPECT_EQ((*forwarded)["input"], replyInput());
    const std::string requestID = (*forwarded)["request_id"].get<std::string>();
    EXPECT_TRUE(Wire::lowerHex(requestID, 48));
    primary->send({{"type", "rpc-result"}, {"request_id", requestID}, {"result", {{"status", "success"}}}});
    // The second result for the same id changes nothing.
    primary->send({{"type", "rpc-result"}, {"request_id", requestID}, {"result", {{"status", "assigned"}}}});
    EXPECT_EQ(client.read().value_or(nullptr), (Json{{"status", "success"}}));
    EXPECT_TRUE(client.closedByPeer());
}

TEST_F(RelayServerTest, RPCErrorsArriveAsErrorObjects)
{
    start();
    auto primary = bridge();
    primary->send(ready(1));
    ASSERT_TRUE(primary->read());

    Connection client(server_->path());
    client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
    ASSERT_EQ(client.read().value_or(nullptr), Frames::eligibility(true));
    client.send(Frames::rpcSubmit(replyInput()));
    auto forwarded = primary->read();
    ASSERT_TRUE(forwarded.has_value());
    const Json error{{"code", "REPLY_HELD"}, {"message", "보류"}};
    primary->send({{"type", "rpc-result"}, {"request_id", (*forwarded)["request_id"]}, {"error", error}});
    EXPECT_EQ(client.read().value_or(nullptr), (Json{{"error", error}}));
}

TEST_F(RelayServerTest, RPCClientsThatFailACheckAreClosedWithoutAnswer)
{
    start();
    auto primary = bridge();
    primary->send(ready(1));
    ASSERT_TRUE(primary->read());

    clientTrusted_ = false;
    {
        Connection client(server_->path());
        client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
        EXPECT_TRUE(client.closedByPeer());
    }
    clientTrusted_ = true;
    clientOfAnotherEngine_ = true;
    {
        Connection client(server_->path());
        client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
        EXPECT_TRUE(client.closedByPeer());
    }
    clientOfAnotherEngine_ = false;
    {
        Connection client(server_->path());
        client.send({{"version", 1}, {"operation", "rpc-check"}, {"session_id", sessionUuid}, {"lease", "lease-1"}, {"x", 1}});
        EXPECT_TRUE(client.closedByPeer());
    }
    struct Case {
        const char* label;
        Json submission;
    };
    const std::vector<Case> cases{
        {"input for another lease", Frames::rpcSubmit(replyInput("lease-2"))},
        {"input refused by the payload rules", Frames::rpcSubmit(Json{{"version", 1}, {"operation", "reply"}})},
        {"not a submission", Json{{"version", 1}, {"operation", "rpc-check"}, {"input", replyInput()}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Connection client(server_->path());
        client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
        ASSERT_EQ(client.read().value_or(nullptr), Frames::eligibility(true));
        client.send(c.submission);
        EXPECT_TRUE(client.closedByPeer());
    }
    // The client process was replaced between check and submission.
    {
        Connection client(server_->path());
        client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
        ASSERT_EQ(client.read().value_or(nullptr), Frames::eligibility(true));
        clientAlive_ = false;
        client.send(Frames::rpcSubmit(replyInput()));
        EXPECT_TRUE(client.closedByPeer());
        clientAlive_ = true;
    }
    EXPECT_FALSE(primary->read(0.3).has_value()) << "nothing may reach the primary";
}

TEST_F(RelayServerTest, BesideTheBridge32RequestsWaitTheNextClientIsClosedAndStopAnswersThemUncertain)
{
    // No request may expire on its own while the clients are set up, or its
    // freed place would let the next client in: only the stop answers here.
    timing_.result = std::chrono::hours(1);
    start();
    auto primary = bridge();
    primary->send(ready(1));
    ASSERT_TRUE(primary->read());

    // The bridge's connection does not take a client's place: all 32
    // requests that may be pending reach the primary.
    std::vector<std::unique_ptr<Connection>> clients;
    for (int n = 0; n < 32; ++n) {
        auto client = submitted();
        ASSERT_EQ(primary->read().value_or(nullptr)["type"], "rpc") << n;
        clients.push_back(std::move(client));
    }
    // The 33rd client finds every place taken and is closed unanswered.
    {
        Connection refused(server_->path());
        EXPECT_TRUE(refused.closedByPeer());
    }
    EXPECT_FALSE(ended(0ms));

    server_->stop();
    for (auto& client : clients) {
        EXPECT_EQ(client->read().value_or(nullptr), Frames::failure("DELIVERY_UNCERTAIN"));
    }
    ASSERT_TRUE(ended());
    EXPECT_TRUE(runner_.get().has_value());
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(server_->path())));
}

TEST_F(RelayServerTest, AnAcceptThatFailsStopsTheRelayBeforeItReturnsSoEveryWaitingClientIsAnswered)
{
    timing_.result = std::chrono::hours(1);
    start();
    auto primary = bridge();
    primary->send(ready(1));
    ASSERT_TRUE(primary->read());
    const auto client = submitted();
    ASSERT_EQ(primary->read().value_or(nullptr)["type"], "rpc");

    // No descriptor left for this process: the relay's next accept fails for good.
    UniqueFd late(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(late.valid());
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = ::fcntl(0, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit lowered = saved;
    lowered.rlim_cur = static_cast<rlim_t>(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, server_->path().c_str(), sizeof address.sun_path - 1);
    const bool connected = ::connect(late.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const bool stopped = ended();
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(stopped);
    EXPECT_EQ(runner_.get().error(), ClaudeNativeFailure::protocolFailure);
    // The answer was written before the relay returned, not by a task the
    // process's end could cut short.
    pollfd answered{client->fd(), POLLIN, 0};
    EXPECT_EQ(::poll(&answered, 1, 0), 1);
    EXPECT_EQ(client->read().value_or(nullptr), Frames::failure("DELIVERY_UNCERTAIN"));
}

TEST_F(RelayServerTest, TheProductWaitsEightSecondsForAResultAndFifteenForABridge)
{
    const ClaudeNativeRelayServer::Timing product;
    EXPECT_EQ(product.result, 8s);
    EXPECT_EQ(product.waitNotice, 15s);
}

TEST_F(RelayServerTest, AResultThatNeverComesIsUncertainOnceItsDeadlinePasses)
{
    timing_.result = 300ms;
    start();
    auto primary = bridge();
    primary->send(ready(1));
    ASSERT_TRUE(primary->read());
    Connection client(server_->path());
    client.send(Frames::rpcCheckLine(sessionUuid, "lease-1"));
    ASSERT_EQ(client.read().value_or(nullptr), Frames::eligibility(true));
    const auto before = std::chrono::steady_clock::now();
    client.send(Frames::rpcSubmit(replyInput()));
    auto forwarded = primary->read();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(client.read(30.0).value_or(nullptr), Frames::failure("DELIVERY_UNCERTAIN"));
    // Never early: the wait began after the submission was sent.
    EXPECT_GE(std::chrono::steady_clock::now() - before, timing_.result);
    // Too late: changes nothing and the relay goes on.
    primary->send({{"type", "rpc-result"}, {"request_id", (*forwarded)["request_id"]}, {"result", {{"status", "success"}}}});
    primary->send(event(2));
    EXPECT_EQ(primary->read().value_or(nullptr), Frames::ack(id(2)));
}

TEST_F(RelayServerTest, OneWaitNoticeWithoutABridgeAndItsEndWhenOneComes)
{
    timing_.waitNotice = 200ms;
    for (const bool waits : {true, false}) {
        SCOPED_TRACE(waits ? "the session takes wait notices" : "the session takes none");
        engineReads_ = 0;
        start(waits);
        std::optional<Json> notice;
        if (waits) {
            notice = claudeLine(30.0);
            ASSERT_TRUE(notice.has_value());
            EXPECT_EQ((*notice)["type"], "status");
            EXPECT_EQ((*notice)["receiving"], false);
            EXPECT_TRUE(notice->contains("wait")) << notice->dump();
        }
        // Two more whole ticks of the timer, both past the delay, write nothing.
        const int seen = engineReads_.load();
        ASSERT_TRUE(TestSupport::waitUntil([&] { return engineReads_.load() >= std::max(seen, 1) + 3; }));
        EXPECT_TRUE(claudeQuiet());

        auto primary = bridge();
        if (waits) {
            auto taken = claudeLine();
            ASSERT_TRUE(taken.has_value());
            EXPECT_EQ(*taken, (Json{{"type", "status"}, {"request_id", (*taken)["request_id"]}, {"receiving", false}}));
            EXPECT_NE((*taken)["request_id"], (*notice)["request_id"]);
        }
        primary->send(ready(1));
        EXPECT_EQ(claudeLine().value_or(nullptr), ready(1));
        server_->stop();
        runner_.wait();
    }
}

TEST_F(RelayServerTest, ASocketFileReplacedMeanwhileSurvivesTheEnd)
{
    start();
    Connection probe(server_->path());
    ASSERT_EQ(::unlink(server_->path().c_str()), 0);
    { std::ofstream(server_->path()) << "someone else's"; }
    server_->stop();
    ASSERT_TRUE(ended());
    EXPECT_TRUE(std::filesystem::is_regular_file(server_->path()));
}

} // namespace
