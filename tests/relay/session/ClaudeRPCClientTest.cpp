/*
 * Checks the client's side of handing a request to a relay over a Unix socket, from the inside
 * out. The scan tests pass lambdas for the steps and need no sockets. The handshake tests put one
 * end of a socket pair under the client, while the test plays the relay on the other. The last
 * group runs the whole call against listeners in a temporary directory, where the expected outcome
 * is a failure in each case, so the evidence is which error comes back and whether a listener saw
 * a connection.
 */
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/session/ClaudeRPCClient.h"
#include "relay/session/ClaudeRelayEndpoint.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/session/ClaudeSessionNative.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace Frames = ClaudeSessionFrames;
namespace fs = std::filesystem;

// Calls with equal arguments give equal process stamps, which the scan tests rely on when separate
// calls have to stand for one engine. Changing `seconds` alone gives a different process under the
// same pid, as after pid reuse.
ClaudeVerifiedHost host(std::int32_t pid = 700, std::uint64_t seconds = 10)
{
    ClaudeVerifiedHost verified;
    verified.process = {.pid = pid, .parent = 1, .uid = ::getuid(), .seconds = seconds, .microseconds = 20};
    verified.version = "2.1.328";
    return verified;
}

// The payload sits under "reply" for both operations, but its shape follows the operation:
// "profiles" asks for an offset under a request id, anything else carries a body.
Json rpcReplyInput(const std::string& operation = "reply")
{
    Json input{{"version", 1}, {"operation", operation}, {"session_id", "s-1"}, {"lease", "l-1"}};
    input["reply"] = operation == "profiles" ? Json{{"event_id", "e"}, {"dispatch_id", "d"}, {"request_id", "r"}, {"offset", 0}}
                                              : Json{{"event_id", "e"}, {"dispatch_id", "d"}, {"body", "b"}};
    return input;
}

TEST(ClaudeRPCScanTest, EachFailingStepDropsItsItemAndReleasesIt)
{
    const auto engine = host();
    // What each item's steps answer; absent means the step fails.
    struct Item {
        std::optional<ProcessStamp> parent;
        std::optional<ClaudeVerifiedHost> verified;
        std::optional<bool> eligible;
    };
    // Same pid, start time one second later (11 instead of 10): the pid alone must not make two
    // processes equal.
    auto otherParent = engine.process;
    otherParent.seconds += 1;
    // Differs from the engine in its own parent pid alone. Such a stamp still counts as the same
    // process, so item "h" has to pass.
    auto sameButParentField = engine.process;
    sameButParentField.parent = 4242;
    // Each item from "b" to "g" spoils one step and leaves the others good, so a release can be
    // traced to that step. The map is sorted by key, which fixes the order of the names and so of
    // both expected lists below.
    const std::map<std::string, Item> items{
        {"a-passes", {engine.process, engine, true}},
        {"b-no-parent", {std::nullopt, engine, true}},
        {"c-other-engine-process", {otherParent, engine, true}},
        {"d-other-instance", {engine.process, host(700, 11), true}},
        {"e-unverified", {engine.process, std::nullopt, true}},
        {"f-not-eligible", {engine.process, engine, false}},
        {"g-eligibility-failed", {engine.process, engine, std::nullopt}},
        {"h-parent-field-ignored", {sameButParentField, engine, true}},
    };
    std::vector<std::string> names;
    for (const auto& [name, item] : items) names.push_back(name);
    std::vector<std::string> released;
    std::vector<std::string> verified;
    // The callbacks go in the order the scan needs them: time left, parent process, verified host,
    // eligibility, and last the release of an item that is dropped.
    const auto passed = ClaudeRPCScan::candidates(
        names, engine, [] { return true; },
        [&](const std::string& name) -> std::expected<ProcessStamp, ClaudeNativeFailure> {
            if (const auto& p = items.at(name).parent) return *p;
            return std::unexpected(ClaudeNativeFailure::proof);
        },
        [&](const std::string& name) -> std::expected<ClaudeVerifiedHost, ClaudeNativeFailure> {
            // Recorded before the answer is looked up, so an item whose verification fails is
            // counted as well.
            verified.push_back(name);
            if (const auto& v = items.at(name).verified) return *v;
            return std::unexpected(ClaudeNativeFailure::proof);
        },
        [&](const std::string& name) -> std::expected<bool, ClaudeNativeFailure> {
            if (const auto& e = items.at(name).eligible) return *e;
            return std::unexpected(ClaudeNativeFailure::protocolFailure);
        },
        [&](const std::string& name) { released.push_back(name); });
    // The two lists together cover the eight items with no overlap: a passed item is not released
    // by the scan and stays with the caller.
    EXPECT_EQ(passed, (std::vector<std::string>{"a-passes", "h-parent-field-ignored"}));
    EXPECT_EQ(released, (std::vector<std::string>{"b-no-parent", "c-other-engine-process", "d-other-instance",
                                                  "e-unverified", "f-not-eligible", "g-eligibility-failed"}));
    // Another engine's relay is dropped before any signature work.
    EXPECT_EQ(std::count(verified.begin(), verified.end(), "b-no-parent"), 0);
    EXPECT_EQ(std::count(verified.begin(), verified.end(), "c-other-engine-process"), 0);
}

TEST(ClaudeRPCScanTest, NoItemIsStartedOnceTimeRunsOut)
{
    // The time check compares before it decrements: 2 and 1 answer true, 0 answers false. Asked
    // once per item, it lets "1" and "2" through and stops "3", which must still be released
    // although none of its steps ran.
    int budget = 2;
    std::vector<std::string> released;
    const auto passed = ClaudeRPCScan::candidates(
        {"1", "2", "3"}, host(), [&] { return budget-- > 0; },
        [](const std::string&) -> std::expected<ProcessStamp, ClaudeNativeFailure> { return host().process; },
        [](const std::string&) -> std::expected<ClaudeVerifiedHost, ClaudeNativeFailure> { return host(); },
        [](const std::string&) -> std::expected<bool, ClaudeNativeFailure> { return true; },
        [&](const std::string& name) { released.push_back(name); });
    EXPECT_EQ(passed, (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(released, (std::vector<std::string>{"3"}));
}

TEST(ClaudeRPCScanTest, SocketNamesAreThirtyTwoLowercaseDigitsAndSock)
{
    const std::string digits(32, 'a');
    EXPECT_TRUE(ClaudeRPCScan::socketName(digits + ".sock"));
    EXPECT_TRUE(ClaudeRPCScan::socketName("0123456789abcdef0123456789abcdef.sock"));
    // Each name breaks one rule: upper case, 31 digits, 33 digits, a longer extension, something
    // after the extension, a "g" among the digits, no extension.
    for (const std::string& bad : {std::string(32, 'A') + ".sock", std::string(31, 'a') + ".sock",
                                  std::string(33, 'a') + ".sock", digits + ".socket", digits + ".sock.tmp",
                                  std::string(31, 'a') + "g.sock", digits}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ClaudeRPCScan::socketName(bad));
    }
}

// One end of a connected pair as the client's socket; the test plays the relay on the other.
struct Exchange {
    std::shared_ptr<ClaudeNativeSocket> client;
    // Resetting this descriptor closes the relay's end, which the client sees as the end of the
    // stream.
    UniqueFd relay;
    Exchange()
    {
        int ends[2];
        // A non-fatal check, because googletest's ASSERT macros return from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
        client = std::make_shared<ClaudeNativeSocket>(ends[0]);
        relay.reset(ends[1]);
    }
    std::string received() { return ClaudeNativeIO::line(relay.get(), 1 << 20).value_or("<none>"); }
    // Sends the text as it stands; the caller supplies the line feed that ends an answer.
    void answer(const std::string& line) { EXPECT_TRUE(ClaudeNativeIO::write(relay.get(), line, ClaudeNativeIO::Seconds{2.0})); }
};

TEST(ClaudeRPCHandshakeTest, EligibilityAnswersAreReadStrictly)
{
    struct Case {
        const char* label;
        std::string reply;
        // Empty means that the reply must be refused as a protocol failure, not read as "no".
        std::optional<bool> expected;
    };
    const std::vector<Case> cases{
        {"yes", R"({"version":1,"eligible":true})", true},
        {"no", R"({"eligible":false,"version":1.0})", false},
        {"extra key", R"({"version":1,"eligible":true,"x":1})", std::nullopt},
        {"text instead of Boolean", R"({"version":1,"eligible":"true"})", std::nullopt},
        {"number instead of Boolean", R"({"version":1,"eligible":1})", std::nullopt},
        {"version 2", R"({"version":2,"eligible":true})", std::nullopt},
        {"version as text", R"({"version":"1","eligible":true})", std::nullopt},
        {"not JSON", "yes", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange exchange;
        // The answer is queued in the socket before the question is asked, so this test needs no
        // second thread. The request is read back afterwards.
        exchange.answer(c.reply + "\n");
        const auto answer = ClaudeRPCHandshake::eligible(*exchange.client, "s-1", "l-1", Clock::now() + 5s);
        // Compared as exact text: nlohmann's default object keeps its keys sorted, so the order is
        // stable.
        EXPECT_EQ(exchange.received(), R"({"lease":"l-1","operation":"rpc-check","session_id":"s-1","version":1})");
        if (c.expected) {
            // A failed call falls back to the opposite of the expected Boolean. When false is
            // expected, a failure yields true and the check fails instead of passing by accident.
            EXPECT_EQ(answer.value_or(!*c.expected), *c.expected);
        } else {
            EXPECT_EQ(answer.error(), ClaudeNativeFailure::protocolFailure);
        }
    }
    Exchange late;
    const auto start = Clock::now();
    EXPECT_EQ(ClaudeRPCHandshake::eligible(*late.client, "s", "l", start + 300ms).error(), ClaudeNativeFailure::protocolFailure);
    EXPECT_GE(Clock::now() - start, 300ms) << "the wait ended before its deadline";
    // Here the deadline has already passed on entry; the result is the same failure as for a relay
    // that stays silent.
    EXPECT_EQ(ClaudeRPCHandshake::eligible(*late.client, "s", "l", start).error(), ClaudeNativeFailure::protocolFailure);
}

// `json` padded with spaces to exactly `bytes` bytes, line feed included.
std::string paddedLine(const std::string& json, std::size_t bytes) { return json + std::string(bytes - json.size() - 1, ' ') + "\n"; }

TEST(ClaudeRPCHandshakeTest, AnswersAreReceiptsOrAcceptedErrorsWithinTheirLimits)
{
    const std::string message512(512, 'm');
    const auto error = [](const std::string& code, const std::string& message) {
        return Json{{"error", {{"code", code}, {"message", message}}}}.dump() + "\n";
    };
    const std::string profiles =
        R"({"request_id":"r","revision":1,"profiles":[],"offset":0,"next_offset":null,"total":0})";
    struct Case {
        const char* label;
        std::string operation;
        std::string reply;
        bool accepted;
    };
    // The limits are tried on both sides of the edge. Counting the line feed, a reply may take
    // 4096 bytes and a profiles answer 98305, so the edge falls at 4095 and 98304 bytes of
    // content.
    const std::vector<Case> cases{
        {"receipt", "reply", R"({"status":"success"})" "\n", true},
        {"receipt of another operation", "reply", R"({"status":"assigned"})" "\n", false},
        {"error with a 512-character message", "reply", error("REPLY_HELD", message512), true},
        {"error with a 513-character message", "reply", error("REPLY_HELD", message512 + "m"), false},
        {"error with an empty message", "reply", error("REPLY_HELD", ""), false},
        {"error with an unknown code", "reply", error("NOPE", "m"), false},
        {"error with an extra key", "reply", R"({"error":{"code":"REPLY_HELD","message":"m","x":1}})" "\n", false},
        {"reply of 4095 bytes and its line feed", "reply", paddedLine(R"({"status":"success"})", 4096), true},
        {"reply of 4096 bytes and its line feed", "reply", paddedLine(R"({"status":"success"})", 4097), false},
        {"profiles of 98304 bytes and its line feed", "profiles", paddedLine(profiles, 98305), true},
        {"profiles of 98305 bytes and its line feed", "profiles", paddedLine(profiles, 98306), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Exchange exchange;
        const Json input = rpcReplyInput(c.operation);
        // submit() blocks until an answer comes, so the relay's part runs on its own thread. It
        // reads the request first, which keeps the order of a real exchange.
        auto relay = std::async(std::launch::async, [&] {
            const std::string submitted = exchange.received();
            exchange.answer(c.reply);
            return submitted;
        });
        const auto answer = ClaudeRPCHandshake::submit(*exchange.client, input, Clock::now() + 5s);
        // get() also waits for the relay thread to finish with the exchange. Both sides are
        // compared as parsed JSON, so spacing and key order do not matter.
        EXPECT_EQ(Json::parse(relay.get()), Frames::rpcSubmit(input));
        if (c.accepted) {
            EXPECT_TRUE(answer.has_value());
        } else {
            // Unlike the eligibility question, a submission has already gone out when its answer
            // proves unusable. The relay may have acted on it, so the error is `uncertain` and not
            // a protocol failure.
            EXPECT_EQ(answer.error(), ClaudeNativeFailure::uncertain);
        }
    }
}

TEST(ClaudeRPCHandshakeTest, ARelayThatClosesOrAnswersTooLateLeavesTheOutcomeUncertain)
{
    {
        Exchange exchange;
        // The future is declared after the exchange and so is destroyed first; its destructor
        // waits for the thread, which therefore cannot outlive the sockets it uses.
        auto relay = std::async(std::launch::async, [&] {
            (void)exchange.received();
            exchange.relay.reset();
        });
        EXPECT_EQ(ClaudeRPCHandshake::submit(*exchange.client, rpcReplyInput(), Clock::now() + 5s).error(),
                  ClaudeNativeFailure::uncertain);
    }
    Exchange exchange;
    const auto start = Clock::now();
    // No one reads this request: it stays in the socket's buffer, and the call must wait out its
    // full 300 ms.
    EXPECT_EQ(ClaudeRPCHandshake::submit(*exchange.client, rpcReplyInput(), start + 300ms).error(),
              ClaudeNativeFailure::uncertain);
    EXPECT_GE(Clock::now() - start, 300ms) << "the wait ended before its deadline";
}

// A relay socket directory of this user, as the relays make it.
class SocketDirectory {
public:
    SocketDirectory()
    {
        std::string suffix = "/tmp/movra-cs-" + std::to_string(::getuid()) + "-";
        for (int tries = 0; tries < 100; ++tries) {
            // The last part of the path is 16 characters long whatever the try: 7 gives fifteen
            // "f" and "7", 42 gives fourteen "f" and "42". mkdir() fails on a name that exists, so
            // a directory left over or in use by another run leads to the next try.
            path_ = suffix + std::string(16 - std::to_string(tries).size(), 'f') + std::to_string(tries);
            if (::mkdir(path_.c_str(), 0700) == 0) return;
        }
        ADD_FAILURE() << "no socket directory";
    }
    ~SocketDirectory() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

std::string name(int n)
{
    // Room for 32 digits and the terminating null. Zero padding makes the order of the names
    // follow the numbers: 127 ends in "07f", 128 in "080".
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return std::string(text) + ".sock";
}

ClaudeNativePackage package()
{
    return {.helper = "/nowhere/MovraDesktopReceiver", .bridge = "/nowhere/MovraOfficialClaudeHostBridge", .resources = "/nowhere"};
}

// A connection the client made is queued by the time its connect() returned.
bool accepted(const ClaudeRelayEndpoint& endpoint)
{
    // Takes the connection off the queue and drops it, so a second call would ask about the next
    // one.
    return endpoint.accept().has_value();
}

TEST(ClaudeRPCClientTest, NoRelayInAnEmptyOrUnrelatedDirectory)
{
    SocketDirectory directory;
    EXPECT_EQ(ClaudeSessionNative::rpc(rpcReplyInput(), package(), host(), directory.path(), Clock::now() + 30s, "/tmp").error(),
              ClaudeNativeFailure::proof);

    // Listening sockets with names outside the pattern are never connected to.
    std::vector<ClaudeRelayEndpoint> endpoints;
    // The names fail by upper case, by length and by extension. The endpoints are kept in the
    // vector so that they are still listening when the queues are checked below.
    for (const std::string& bad : {std::string(32, 'A') + ".sock", std::string(31, 'a') + ".sock", std::string(32, 'a') + ".socket"}) {
        auto endpoint = ClaudeRelayEndpoint::create(directory.path() + "/" + bad);
        ASSERT_TRUE(endpoint.has_value());
        endpoints.push_back(std::move(*endpoint));
    }
    EXPECT_EQ(ClaudeSessionNative::rpc(rpcReplyInput(), package(), host(), directory.path(), Clock::now() + 30s, "/tmp").error(),
              ClaudeNativeFailure::proof);
    for (const auto& endpoint : endpoints) EXPECT_FALSE(accepted(endpoint));

    // A directory that cannot be opened is reported as a platform error, distinct from the `proof`
    // that an empty one gives.
    const auto missing = ClaudeSessionNative::rpc(rpcReplyInput(), package(), host(), directory.path() + "/gone",
                                                  Clock::now() + 30s);
    EXPECT_TRUE(missing.error().isPlatform());
}

TEST(ClaudeRPCClientTest, MoreThan128SocketsAreRefusedBeforeAnyConnection)
{
    // 128 is the largest count still scanned. Both counts end in `proof`, so the error cannot tell
    // them apart; the listener's queue does, holding a connection for 128 and none for 129.
    for (const int count : {128, 129}) {
        SCOPED_TRACE(count);
        SocketDirectory directory;
        // The last name in order is a live listener; the rest are plain files.
        for (int n = 0; n < count - 1; ++n) std::ofstream(directory.path() + "/" + name(n)) << "";
        auto listener = ClaudeRelayEndpoint::create(directory.path() + "/" + name(count - 1));
        ASSERT_TRUE(listener.has_value());
        const auto answer = ClaudeSessionNative::rpc(rpcReplyInput(), package(), host(), directory.path(), Clock::now() + 30s, "/tmp");
        EXPECT_EQ(answer.error(), ClaudeNativeFailure::proof);
        EXPECT_EQ(accepted(*listener), count == 128);
    }
}

TEST(ClaudeRPCClientTest, ARelayOfAnotherEngineIsDroppedAndNothingIsSubmitted)
{
    SocketDirectory directory;
    auto listener = ClaudeRelayEndpoint::create(directory.path() + "/" + name(1));
    ASSERT_TRUE(listener.has_value());
    // This process's parent is the peer's parent, but it is not the host.
    const auto answer = ClaudeSessionNative::rpc(rpcReplyInput(), package(), host(), directory.path(), Clock::now() + 30s, "/tmp");
    EXPECT_EQ(answer.error(), ClaudeNativeFailure::proof);
    // The client did connect, since it needs the connection to learn who is at the other end. The
    // read that follows shows that it sent no line, neither an eligibility question nor a
    // submission.
    auto connection = listener->accept();
    ASSERT_TRUE(connection.has_value());
    EXPECT_FALSE(ClaudeNativeIO::line((*connection)->fd(), 1024, ClaudeNativeIO::Seconds{0.2}).has_value());
}

TEST(ClaudeRPCClientTest, TooLittleTimeAfterTheScanIsAProtocolFailure)
{
    SocketDirectory directory;
    // The directory is empty, which with 30 seconds left gives `proof`. With 500 ms the shortage
    // of time is reported instead, so a caller can tell "no relay" from "no time".
    EXPECT_EQ(ClaudeSessionNative::rpc(rpcReplyInput(), package(), host(), directory.path(), Clock::now() + 500ms, "/tmp").error(),
              ClaudeNativeFailure::protocolFailure);
}

} // namespace
