/*
 * Checks the rules of the stop handshake that need no store: when an attempt is valid or
 * abandoned, how StopState moves from accepting an attempt to allowing exit, how records are
 * encoded and decoded, and how the owner scope is computed. Tests mostly start from one valid
 * attempt and change a single thing, so each result has one cause. Time is always passed in, which
 * lets the bounds be tested to the millisecond. The scope test also runs node through the shell
 * and needs it on the PATH.
 */
#include "handshakes/ReceiverUpdateTermination.h"

#include "common/ReceiverMcpEndpoints.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

using namespace ReceiverUpdateTermination;

namespace {

constexpr std::int64_t stopNow = 1'800'000'000'000;

// Valid at stopNow, with a deadline 90000 ms ahead, inside the accepted 1 to 120000. Tests rely on
// this to blame a refusal on the one field they change.
Attempt validAttempt()
{
    return Attempt{
        .id = "6F9619FF-8B86-D011-B42D-00C04FC964FF",
        .owner = Owner{.pid = 4242,
                       .instance = "0f8fad5b-d9cb-469f-a165-70867728950e",
                       .nonce = std::string(43, 'A'),
                       .endpoint = std::string(ReceiverMcpEndpoints::productionConnect),
                       .scope = std::string(64, 'a')},
        .receiverPID = 4343,
        .deadlineMs = stopNow + 90000,
    };
}

// Takes a copy and changes only the id; owner, receiver and deadline stay equal, so StopState has
// to tell the two attempts apart by id.
Attempt other(Attempt attempt, std::string id)
{
    attempt.id = std::move(id);
    return attempt;
}

// Returns standard output without its trailing newlines. The exit status is not looked at: a
// command that cannot start or prints nothing gives an empty string, which callers must check for.
std::string run(const std::string& command)
{
    std::string output;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
        ::pclose(pipe);
    }
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

// Within single quotes the shell takes every character literally except the quote itself. That one
// is written by closing the quotes, adding an escaped quote and opening them again: a'b becomes
// 'a'\''b'.
std::string shellQuoted(const std::string& text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

} // namespace

TEST(ReceiverUpdateTermination, AttemptValidityAtEveryBound)
{
    struct Case {
        const char* name;
        void (*change)(Attempt&);
        bool valid;
    };
    // Rows come in pairs around each bound: nonces of 15 and 16, then 256 and 257 characters, and
    // deadlines 0 and 1, then 120000 and 120001 ms ahead. Ids may be in either case, but a scope
    // must be lower-case hex.
    const Case cases[] = {
        {"as written", [](Attempt&) {}, true},
        {"lowercase id", [](Attempt& a) { a.id = "6f9619ff-8b86-d011-b42d-00c04fc964ff"; }, true},
        {"id without hyphens", [](Attempt& a) { a.id = "6F9619FF8B86D011B42D00C04FC964FF"; }, false},
        {"instance not a UUID", [](Attempt& a) { a.owner.instance = "instance"; }, false},
        {"owner pid 0", [](Attempt& a) { a.owner.pid = 0; }, false},
        {"receiver pid 0", [](Attempt& a) { a.receiverPID = 0; }, false},
        {"nonce of 15", [](Attempt& a) { a.owner.nonce = std::string(15, 'a'); }, false},
        {"nonce of 16", [](Attempt& a) { a.owner.nonce = std::string(16, 'a'); }, true},
        {"nonce of 256", [](Attempt& a) { a.owner.nonce = std::string(256, 'a'); }, true},
        {"nonce of 257", [](Attempt& a) { a.owner.nonce = std::string(257, 'a'); }, false},
        {"nonce alphabet", [](Attempt& a) { a.owner.nonce = "Az09+/=_-Az09+/=_-"; }, true},
        {"nonce with !", [](Attempt& a) { a.owner.nonce = "abcdefghijklmnop!"; }, false},
        {"upper-case scope", [](Attempt& a) { a.owner.scope = std::string(64, 'A'); }, false},
        {"short scope", [](Attempt& a) { a.owner.scope = std::string(63, 'a'); }, false},
        {"development endpoint", [](Attempt& a) { a.owner.endpoint = ReceiverMcpEndpoints::development; }, true},
        {"web endpoint", [](Attempt& a) { a.owner.endpoint = ReceiverMcpEndpoints::productionWeb; }, true},
        {"endpoint with trailing /",
         [](Attempt& a) { a.owner.endpoint = std::string(ReceiverMcpEndpoints::productionConnect) + "/"; }, false},
        {"deadline now", [](Attempt& a) { a.deadlineMs = stopNow; }, false},
        {"deadline passed", [](Attempt& a) { a.deadlineMs = stopNow - 1; }, false},
        {"deadline 1 ms ahead", [](Attempt& a) { a.deadlineMs = stopNow + 1; }, true},
        {"deadline 120000 ms ahead", [](Attempt& a) { a.deadlineMs = stopNow + 120000; }, true},
        {"deadline 120001 ms ahead", [](Attempt& a) { a.deadlineMs = stopNow + 120001; }, false},
        {"deadline at the end of time", [](Attempt& a) { a.deadlineMs = INT64_MAX; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Attempt attempt = validAttempt();
        c.change(attempt);
        EXPECT_EQ(valid(attempt, stopNow), c.valid);
    }
    // Subtracting this clock from the deadline would exceed the 64-bit range, which is undefined
    // for signed integers. The limit has to be tested without that subtraction, and the answer is
    // still false.
    EXPECT_FALSE(valid(validAttempt(), INT64_MIN)) << "no overflow for a clock far in the past";
}

TEST(ReceiverUpdateTermination, AbandonedWhenTheOwnerGoesChangesOrTheDeadlinePasses)
{
    const Attempt attempt = validAttempt();
    // Process id and instance stay the same; a new nonce alone makes it a different owner.
    Owner renewed = attempt.owner;
    renewed.nonce = std::string(43, 'B');
    EXPECT_FALSE(abandoned(attempt, true, attempt.owner, stopNow));
    EXPECT_TRUE(abandoned(attempt, false, attempt.owner, stopNow));
    EXPECT_TRUE(abandoned(attempt, true, std::nullopt, stopNow));
    EXPECT_TRUE(abandoned(attempt, true, renewed, stopNow));
    EXPECT_FALSE(abandoned(attempt, true, attempt.owner, attempt.deadlineMs - 1));
    // The deadline itself is already too late, as in valid(), where a deadline equal to the clock
    // is refused.
    EXPECT_TRUE(abandoned(attempt, true, attempt.owner, attempt.deadlineMs));
}

TEST(ReceiverUpdateTermination, StopStateHoldsOneAttemptAtATime)
{
    const Attempt first = validAttempt();
    const Attempt second = other(first, "0E8F5C4B-2F0B-4D7B-9A34-2E7A1C3D5B6F");

    StopState state;
    // The steps build on one state object, so their order matters: each expectation depends on the
    // calls before it.
    EXPECT_TRUE(state.accept(first, stopNow));
    EXPECT_FALSE(state.accept(first, stopNow)) << "the same attempt again";
    EXPECT_FALSE(state.accept(second, stopNow)) << "the held one has not finished";
    // A failed stop gives a receipt and frees the state, so another attempt can be accepted. A
    // successful one, further down, closes it to new attempts.
    EXPECT_EQ(state.stopped(false), (Receipt{.version = 1, .attempt = first, .status = Status::failed}));
    EXPECT_FALSE(state.readyAttempt());
    EXPECT_TRUE(state.accept(second, stopNow)) << "after a failed stop another attempt may start";
    EXPECT_EQ(state.stopped(true), (Receipt{.version = 1, .attempt = second, .status = Status::readyToExit}));
    EXPECT_EQ(state.readyAttempt(), second);
    EXPECT_FALSE(state.accept(first, stopNow)) << "never after a ready one";
    EXPECT_TRUE(state.mayExit(second, stopNow));
    EXPECT_FALSE(state.mayExit(first, stopNow));
    // Being ready is not enough to exit: the permission is tied to the held attempt and ends at
    // its deadline.
    EXPECT_FALSE(state.mayExit(second, second.deadlineMs));

    // A stop by the user overrides readiness. The receipt still names the held attempt, but the
    // permission to exit is withdrawn.
    EXPECT_EQ(state.userStop(), (Receipt{.version = 1, .attempt = second, .status = Status::userStopped}));
    EXPECT_FALSE(state.mayExit(second, stopNow));
    EXPECT_FALSE(state.readyAttempt());
}

TEST(ReceiverUpdateTermination, AfterAPersonStopNothingIsAcceptedAndTheStopReportsIt)
{
    StopState state;
    // With no attempt held there is nothing to answer, so no receipt comes back, but the flag is
    // set and blocks later attempts.
    EXPECT_EQ(state.userStop(), std::nullopt);
    EXPECT_TRUE(state.explicitlyStopped);
    EXPECT_FALSE(state.accept(validAttempt(), stopNow));
    EXPECT_EQ(state.stopped(true), std::nullopt);

    StopState held;
    ASSERT_TRUE(held.accept(validAttempt(), stopNow));
    ASSERT_TRUE(held.userStop());
    // The user's stop came first, so even a successful stop is reported as userStopped and never
    // turns into readyToExit.
    EXPECT_EQ(held.stopped(true), (Receipt{.version = 1, .attempt = validAttempt(), .status = Status::userStopped}));
    EXPECT_FALSE(held.ready);
    EXPECT_TRUE(held.finished);
}

TEST(ReceiverUpdateTermination, RecordsRoundTripThroughTheirFiles)
{
    const Request request{.version = 1, .attempt = validAttempt(), .command = Command::exit};
    const Receipt receipt{.version = 1, .attempt = validAttempt(), .status = Status::cancelledWithoutStop};
    EXPECT_EQ(decodeRequest(encode(request)), request);
    EXPECT_EQ(decodeReceipt(encode(receipt)), receipt);
    // The fields hold no spaces of their own, so a space could only come from the formatting; the
    // encoding has to be compact.
    EXPECT_EQ(encode(request).find(' '), std::string::npos);
    // Another writer may escape "/" and order the keys its own way.
    const std::string escaped = R"({"command":"stop","attempt":{"owner":{"scope":")" + std::string(64, 'a')
        + R"(","pid":7,"instance":"i","nonce":"n","endpoint":"https:\/\/x\/mcp"},"id":"a","receiverPID":8,"deadlineMs":9},"version":1})";
    // Decoding checks keys and types, not the limits of valid(): the instance "i" and the nonce
    // "n" are read here although valid() would refuse both.
    const auto decoded = decodeRequest(escaped);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->attempt.owner.endpoint, "https://x/mcp");
    EXPECT_EQ(decoded->command, Command::stop);
}

TEST(ReceiverUpdateTermination, RecordsWithAnythingMissingExtraOrMistypedAreRefusedWhole)
{
    // Cases edit a parsed copy of a real encoding, so apart from the change each is what encode()
    // produces.
    const nlohmann::json base = nlohmann::json::parse(encode(Request{.version = 1, .attempt = validAttempt()}));
    struct Case {
        const char* name;
        void (*change)(nlohmann::json&);
        Error error;
    };
    // Error::keys covers a wrong set of keys, a version other than the integer 1 and an attempt
    // that is not an object. Error::decode is for the right keys with a value of the wrong type,
    // range or name. 1.0 is dumped with its fraction, so it stays distinct from 1.
    const Case cases[] = {
        {"extra top-level key", [](nlohmann::json& j) { j["note"] = "x"; }, Error::keys},
        {"missing command", [](nlohmann::json& j) { j.erase("command"); }, Error::keys},
        {"status in a request", [](nlohmann::json& j) { j.erase("command"); j["status"] = "failed"; }, Error::keys},
        {"version 2", [](nlohmann::json& j) { j["version"] = 2; }, Error::keys},
        {"version as text", [](nlohmann::json& j) { j["version"] = "1"; }, Error::keys},
        {"version 1.0", [](nlohmann::json& j) { j["version"] = 1.0; }, Error::keys},
        {"extra attempt key", [](nlohmann::json& j) { j["attempt"]["extra"] = 1; }, Error::keys},
        {"owner without scope", [](nlohmann::json& j) { j["attempt"]["owner"].erase("scope"); }, Error::keys},
        {"extra owner key", [](nlohmann::json& j) { j["attempt"]["owner"]["x"] = 1; }, Error::keys},
        {"pid past 32 bits", [](nlohmann::json& j) { j["attempt"]["owner"]["pid"] = 2147483648LL; }, Error::decode},
        {"pid as text", [](nlohmann::json& j) { j["attempt"]["receiverPID"] = "8"; }, Error::decode},
        {"fractional deadline", [](nlohmann::json& j) { j["attempt"]["deadlineMs"] = 1.5; }, Error::decode},
        {"nonce as number", [](nlohmann::json& j) { j["attempt"]["owner"]["nonce"] = 5; }, Error::decode},
        {"unknown command", [](nlohmann::json& j) { j["command"] = "Stop"; }, Error::decode},
        {"attempt as array", [](nlohmann::json& j) { j["attempt"] = nlohmann::json::array(); }, Error::keys},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        nlohmann::json changed = base;
        c.change(changed);
        EXPECT_EQ(decodeRequest(changed.dump()), std::unexpected(c.error));
    }
    EXPECT_EQ(decodeRequest("{\"version\":1,"), std::unexpected(Error::json));
    // Correct JSON, but not an object, so it fails on keys and not on parsing.
    EXPECT_EQ(decodeRequest("[]"), std::unexpected(Error::keys));
    // A request has "command" where a receipt has "status", so neither can be read as the other.
    EXPECT_EQ(decodeReceipt(base.dump()), std::unexpected(Error::keys));
}

// The desktop app and the receiver app compare owners field by field, so the
// scope must be the same bytes whoever computes it: here an independent
// implementation (node) computes the expected digests.
TEST(ReceiverUpdateTermination, OwnerScopeMatchesAnIndependentComputation)
{
    ASSERT_FALSE(run("command -v node").empty()) << "node, a dependency of the build, is not installed";
    // The texts include slashes, quotes, a backslash, a tab and non-ASCII letters, the places
    // where two JSON writers may differ and so change the digest.
    const std::vector<std::vector<std::string>> cases = {
        {"locked", "https://connect.movra.app/mcp"},
        {"active", "https://dev.movra.app/mcp", "acct/with/slashes", "0f8fad5b-d9cb-469f-a165-70867728950e"},
        {"active", "https://movra.app/mcp", "계정 \"따옴표\" \\ 역슬래시\t탭", "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& parts : cases) {
        SCOPED_TRACE(nlohmann::json(parts).dump());
        // The script hashes the compact JSON array as UTF-8 after putting a backslash before each
        // slash, so acct/with/slashes goes in as acct\/with\/slashes. scope() must hash the same
        // bytes.
        const std::string script =
            "const p = JSON.parse(process.argv[1]);"
            "const text = JSON.stringify(p).replace(/\\//g, '\\\\/');"
            "process.stdout.write(require('crypto').createHash('sha256').update(text, 'utf8').digest('hex'));";
        // With node -e there is no script path, so the first extra argument is process.argv[1].
        // Both pieces are quoted because they contain characters the shell would interpret.
        const std::string expected =
            run("node -e " + shellQuoted(script) + " " + shellQuoted(nlohmann::json(parts).dump()));
        // A SHA-256 digest is 64 hex digits. If node fails, the empty output stops the test here
        // and is not taken for an expected value.
        ASSERT_EQ(expected.size(), 64u);
        EXPECT_EQ(scope(parts), expected);
    }
}
