// The account hand-over on a plain quit, with real files in a temporary state
// root; the test plays the receiver service's side.

#include "desktop/supervision/ReceiverTerminationAttempt.h"

#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

const std::string owner = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string nonce(43, 'N');
const std::string requestId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

// Runs the attempt against a real store while a second thread plays the receiver service. The two
// sides meet only through files: the request, the response, and the lease in app.json.
class HandOver : public ::testing::Test {
protected:
    // Long enough that only an answer, never the deadline, ends a wait that should be answered
    // (stretched by the time scale, as the other side is a thread of a loaded machine).
    static constexpr std::chrono::milliseconds answerWait = 60s;

    void SetUp() override
    {
        ASSERT_TRUE(store.prepare());
        // The lease must name this owner and nonce before an attempt starts, since a lease that
        // names another ends the wait.
        ASSERT_TRUE(store.write("app.json", Json{{"appInstanceId", owner}, {"nonce", nonce}, {"version", 2}}.dump()));
    }

    // The text the attempt must write, byte for byte. Account and generation are JSON null, so
    // their keys are present without a value.
    Json request() const
    {
        return Json{{"version", 1},         {"operation", "detach"},       {"requestId", requestId},
                    {"appInstanceId", owner}, {"nonce", nonce},             {"appPid", 4242},
                    {"receiverPid", 4343},  {"endpoint", "https://m/mcp"}, {"accountId", nullptr},
                    {"generation", nullptr}, {"expiresAt", 1700000005000}};
    }
    static Json response(const std::string& status)
    {
        return Json{{"version", 1}, {"requestId", requestId}, {"appInstanceId", owner}, {"nonce", nonce}, {"status", status}};
    }
    // Looks at the disk directly instead of through the store, so a removal is confirmed
    // independently of the store's own reading.
    bool exists(const std::string& name) const
    {
        return std::filesystem::exists(root.path() + "/state/integrated-auth/" + name);
    }

    // Runs one hand-over, waiting `within` for the answer, while `service`
    // plays the other side; the outcome and how long it took.
    std::pair<std::optional<bool>, std::chrono::milliseconds>
    handOver(const std::function<void(const ReceiverTerminationAttempt&)>& service,
             std::chrono::milliseconds within = TestSupport::scaled(answerWait))
    {
        ReceiverTerminationAttempt attempt(store, request(), owner, nonce, 7, within);
        // Taken before start(), so the measured time covers the whole wait and can be compared
        // with the deadline from below.
        const auto started = std::chrono::steady_clock::now();
        attempt.start();
        // start() must return without waiting: the service thread does not exist yet, so no answer
        // can have come.
        EXPECT_EQ(attempt.result(), std::nullopt);
        // The attempt is passed by reference because std::thread copies its arguments otherwise.
        // It stays valid for the thread, which is joined before this function returns.
        std::thread other(service, std::cref(attempt));
        // Bounded by the attempt's own deadline; the margin only catches an attempt that ignores it.
        EXPECT_TRUE(TestSupport::waitUntil([&] { return attempt.result().has_value(); }, within + 30s));
        // Must be reached even when the wait above failed, hence the EXPECT there: destroying a
        // thread that was not joined terminates the program.
        other.join();
        return {attempt.result(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)};
    }
    bool requestWritten() const
    {
        // Polls, since the request may appear only some time after start().
        return TestSupport::waitUntil([this] { return exists("lifecycle-request.json"); });
    }

    TestSupport::TempDir root;
    ReceiverConsentStore store{root.path() + "/state"};
};

} // namespace

TEST_F(HandOver, TheServicesAnswerDecidesAndBothFilesAreRemoved)
{
    const struct {
        const char* name;
        Json answer;
        bool handedOver;
    } cases[] = {
        {"detached", response("detached"), true},
        {"idle", response("idle"), true},
        {"refused", response("failed"), false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto [outcome, took] = handOver([&](const ReceiverTerminationAttempt&) {
            // A fatal assertion leaves only this lambda, not the test; the attempt then gets no
            // answer and the outcome check below fails too.
            ASSERT_TRUE(requestWritten());
            const auto written = store.read("lifecycle-request.json");
            ASSERT_TRUE(written && *written);
            EXPECT_EQ(Json::parse(**written), request());
            // Comparing parsed values ignores key order and spacing, so this second check pins the
            // bytes themselves.
            EXPECT_EQ(**written, request().dump()) << "sorted keys, no white space";
            ASSERT_TRUE(store.write("lifecycle-response.json", item.answer.dump()));
        });
        // A refusal is a definite false, not an empty result: the service did answer.
        EXPECT_EQ(outcome, item.handedOver);
        EXPECT_LT(took, TestSupport::scaled(answerWait)) << "the answer ended the wait";
        EXPECT_FALSE(exists("lifecycle-request.json"));
        EXPECT_FALSE(exists("lifecycle-response.json"));
    }
}

TEST_F(HandOver, AnAnswerAfterTheDeadlineOrOfAnotherShapeIsNoHandOver)
{
    // Pins the production wait, as this test itself runs with a shorter one.
    EXPECT_EQ(ReceiverTerminationAttempt::wait, 5s);
    const auto within = 300ms;
    const auto [outcome, took] = handOver(
        [&](const ReceiverTerminationAttempt& attempt) {
            ASSERT_TRUE(requestWritten());
            // A correct answer but for a sixth key, so it must be passed over and the attempt must
            // go on waiting.
            auto extra = response("detached");
            extra["more"] = true;
            ASSERT_TRUE(store.write("lifecycle-response.json", extra.dump()));
            ASSERT_TRUE(TestSupport::waitUntil([&] { return attempt.result().has_value(); }));
            // Too late: the attempt has given up and removed its request.
            EXPECT_TRUE(store.write("lifecycle-response.json", response("detached").dump()));
        },
        within);
    EXPECT_EQ(outcome, false);
    // Having used the full 300 ms shows that the malformed answer did not end the wait early.
    EXPECT_GE(took, within);
    // Only the request is checked: the late response was written after the attempt had finished,
    // so nothing is left to remove it.
    EXPECT_FALSE(exists("lifecycle-request.json"));
}

TEST_F(HandOver, ALeaseThatNamesAnotherOwnerEndsTheWaitAtOnce)
{
    const auto [outcome, took] = handOver([&](const ReceiverTerminationAttempt&) {
        ASSERT_TRUE(requestWritten());
        // The new lease keeps the appInstanceId and changes the nonce to 43 times 'M', so the same
        // id alone does not make it the same owner.
        ASSERT_TRUE(store.write("app.json", Json{{"appInstanceId", owner}, {"nonce", std::string(43, 'M')}}.dump()));
    });
    EXPECT_EQ(outcome, false);
    EXPECT_LT(took, TestSupport::scaled(answerWait)) << "the lease ended the wait";
    EXPECT_FALSE(exists("lifecycle-request.json"));
}

TEST(HandOverAnswer, OnlyTheExactFiveKeysOfThisRequestCount)
{
    const auto base = Json{{"version", 1}, {"requestId", requestId}, {"appInstanceId", owner}, {"nonce", nonce}, {"status", "detached"}};
    const struct {
        const char* name;
        std::function<void(Json&)> change;
        // Three results: true for a hand-over, false for an answer to this request that is not
        // one, and empty for text that does not count as its answer, so that the wait goes on.
        std::optional<bool> expected;
    } cases[] = {
        {"as sent", [](Json&) {}, true},
        {"version 1.0", [](Json& j) { j["version"] = 1.0; }, std::nullopt},
        {"version 2", [](Json& j) { j["version"] = 2; }, std::nullopt},
        {"another request", [](Json& j) { j["requestId"] = "x"; }, std::nullopt},
        {"another owner", [](Json& j) { j["appInstanceId"] = "x"; }, std::nullopt},
        {"another nonce", [](Json& j) { j["nonce"] = "x"; }, std::nullopt},
        {"no status", [](Json& j) { j.erase("status"); }, std::nullopt},
        {"status not text", [](Json& j) { j["status"] = 1; }, false},
        {"unknown status", [](Json& j) { j["status"] = "pending"; }, false},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        Json value = base;
        item.change(value);
        EXPECT_EQ(ReceiverTerminationAttempt::answer(value.dump(), requestId, owner, nonce), item.expected);
    }
}
