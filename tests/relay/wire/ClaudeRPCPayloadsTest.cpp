/*
 * Checks the rules that ClaudeSessionFrames applies to RPC inputs, work descriptions, receipts,
 * error answers and the check and submit exchange, plus the deadline arithmetic in
 * ClaudeRPCLimits. Builders supply the JSON, a table row typically breaks one rule, and its label
 * names that rule when the verdict is wrong. Limits are mostly tried in pairs, the largest value
 * that passes and the next one up. The tests share no changing state and can run in any order.
 */
#include "common/JsonWrite.h"
#include "relay/wire/ClaudeRPCLimits.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"
#include "relay/SessionSamples.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using Json = nlohmann::json;
namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;

using RelaySessionSamples::units;

// Counts whole pieces, not bytes. One 😀 is 4 bytes of UTF-8 and 2 UTF-16 units, so 2000 of them
// are 8000 bytes but land exactly on a limit of 4000 units.
std::string repeated(std::string_view piece, std::size_t count)
{
    std::string text;
    for (std::size_t index = 0; index < count; ++index) text += piece;
    return text;
}

// The payload goes under the key reply whatever the operation is. It has to be an object, because
// adding a string key to a JSON array or text throws; a row that needs a broken payload replaces
// it afterwards. The version is a Json so that a row can pass 1.0, true or a text.
Json input(std::string_view operation, Json payload, Json version = 1)
{
    payload["event_id"] = "ev-1";
    payload["dispatch_id"] = "d-1";
    return {{"version", std::move(version)}, {"operation", operation}, {"session_id", "s-1"}, {"lease", "l-1"},
            {"reply", std::move(payload)}};
}

// Frames::reply checks the input of observe, classify and profiles too, not just of reply, and a
// refusal must be a protocolFailure whichever rule was broken.
TEST(ClaudeRPCPayloadsTest, InputRules)
{
    struct Case {
        const char* label;
        Json input;
        bool valid;
    };
    const auto changed = [](Json value, const std::function<void(Json&)>& change) {
        change(value);
        return value;
    };
    const Json reply = input("reply", {{"body", "답장"}});
    // A version must be a number equal to 1 or 2, so 1.0 passes while true and a text do not.
    // Version 2 belongs to reply, and work_description needs it. The body is counted in UTF-16
    // units: 2000 emoji give 2000 x 2 = 4000 and pass, and one more letter gives 4001 and fails.
    // Unknown keys are refused in the envelope and in the payload.
    const Case cases[] = {
        {"reply", reply, true},
        {"reply version 1.0", input("reply", {{"body", "b"}}, 1.0), true},
        {"reply version 2 without description", input("reply", {{"body", "b"}}, 2), true},
        {"reply version 2.0 with description", input("reply", {{"body", "b"}, {"work_description", "일"}}, 2.0), true},
        {"reply version 1 with description", input("reply", {{"body", "b"}, {"work_description", "일"}}), false},
        {"version 2 for classify", input("classify", {{"inbox_id", "i"}}, 2), false},
        {"version true", input("reply", {{"body", "b"}}, true), false},
        {"version as text", input("reply", {{"body", "b"}}, "1"), false},
        {"version 3", input("reply", {{"body", "b"}}, 3), false},
        {"body of spaces and line breaks", input("reply", {{"body", " \n\t \r\n"}}), false},
        {"body of 4000 units", input("reply", {{"body", units(4000)}}), true},
        {"body of 4001 units", input("reply", {{"body", units(4001)}}), false},
        {"body of 2000 surrogate pairs", input("reply", {{"body", repeated("😀", 2000)}}), true},
        {"body of 2000 surrogate pairs and a letter", input("reply", {{"body", repeated("😀", 2000) + "a"}}), false},
        {"reply without body", input("reply", Json::object()), false},
        {"blank work description", input("reply", {{"body", "b"}, {"work_description", "  \n"}}, 2), false},
        {"observe", input("observe", {{"stage", "held"}}), true},
        {"observe unknown stage", input("observe", {{"stage", "done"}}), false},
        {"observe without stage", input("observe", Json::object()), false},
        {"classify", input("classify", {{"inbox_id", units(128)}}), true},
        {"classify inbox of 129 units", input("classify", {{"inbox_id", units(129)}}), false},
        {"profiles", input("profiles", {{"offset", 0}}), true},
        {"profiles offset 9007199254740991", input("profiles", {{"offset", 9007199254740991LL}}), true},
        {"profiles offset -1", input("profiles", {{"offset", -1}}), false},
        {"profiles offset 1.5", input("profiles", {{"offset", 1.5}}), false},
        {"profiles with a body", input("profiles", {{"offset", 0}, {"body", "b"}}), false},
        {"unknown operation", input("react", {{"body", "b"}}), false},
        {"session id of 256 units", changed(reply, [](Json& i) { i["session_id"] = units(256); }), true},
        {"session id of 257 units", changed(reply, [](Json& i) { i["session_id"] = units(257); }), false},
        {"lease of 1024 units", changed(reply, [](Json& i) { i["lease"] = units(1024); }), true},
        {"lease of 1025 units", changed(reply, [](Json& i) { i["lease"] = units(1025); }), false},
        {"event id of 257 units", changed(reply, [](Json& i) { i["reply"]["event_id"] = units(257); }), false},
        {"dispatch id empty", changed(reply, [](Json& i) { i["reply"]["dispatch_id"] = ""; }), false},
        {"extra key", changed(reply, [](Json& i) { i["extra"] = true; }), false},
        {"reply not an object", changed(reply, [](Json& i) { i["reply"] = "b"; }), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto checked = Frames::reply(c.input);
        EXPECT_EQ(checked.has_value(), c.valid);
        if (!checked) {
            EXPECT_EQ(checked.error(), ClaudeNativeFailure::protocolFailure);
        }
    }
    EXPECT_FALSE(Frames::reply(Json::array()).has_value());
    // The version is judged together with the operation: reply with 2 yields 2, but observe with 2
    // yields no version at all.
    EXPECT_EQ(Frames::version(input("reply", {{"body", "b"}}, 2)), 2);
    EXPECT_EQ(Frames::version(input("observe", {{"stage", "read"}}, 2)), std::nullopt);
    EXPECT_EQ(Frames::version(input("observe", {{"stage", "read"}})), 1);
}

TEST(ClaudeRPCPayloadsTest, WorkDescriptionCountsUserPerceivedCharacters)
{
    struct Case {
        const char* label;
        Json value;
        bool valid;
    };
    // The limit of 500 counts characters as a reader sees them. The family emoji is three emoji
    // held by two joiners, 8 UTF-16 units but one character, so 500 of them pass with 4000 units.
    // Two jamo likewise form one syllable. The NUL row passes the length 3, because a string built
    // from the bare literal would end at the NUL.
    const Case cases[] = {
        {"500 emoji", repeated("😀", 500), true},
        {"500 family emoji sequences", repeated("👨‍👩‍👧", 500), true},
        {"501 emoji", repeated("😀", 501), false},
        {"500 letters", units(500), true},
        {"501 letters", units(501), false},
        {"500 Hangul syllables from jamo", repeated("\u1100\u1161", 500), true},
        {"blank", " \u3000\n", false},
        {"empty", "", false},
        {"NUL inside", std::string("a\0b", 3), false},
        {"not text", 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::workDescription(&c.value), c.valid);
    }
}

TEST(ClaudeRPCPayloadsTest, WorkProfiles)
{
    struct Case {
        const char* label;
        Json value;
        bool valid;
    };
    // The preview limit of 160 counts characters: 160 emoji are 320 UTF-16 units and still pass.
    // An empty preview is accepted, an empty reason is not. A reason takes 1 to 64 lowercase
    // letters or underscores. The update time is limited in length but not read as a date, since
    // 64 plain letters pass.
    const Case cases[] = {
        {"updated alone", {{"updated", false}}, true},
        {"every key",
         {{"updated", true}, {"channel_id", "c"}, {"role", "r"}, {"description_preview", ""},
          {"description_truncated", false}, {"description_updated_at", "2026-01-01T00:00:00Z"}, {"reason", "role_set"}},
         true},
        {"without updated", {{"role", "r"}}, false},
        {"updated as 0", {{"updated", 0}}, false},
        {"unknown key", {{"updated", true}, {"avatar", "a"}}, false},
        {"channel of 128 units", {{"updated", true}, {"channel_id", units(128)}}, true},
        {"channel of 129 units", {{"updated", true}, {"channel_id", units(129)}}, false},
        {"role of 200 units", {{"updated", true}, {"role", units(200)}}, true},
        {"role of 201 units", {{"updated", true}, {"role", units(201)}}, false},
        {"updated-at of 64 units", {{"updated", true}, {"description_updated_at", units(64)}}, true},
        {"updated-at of 65 units", {{"updated", true}, {"description_updated_at", units(65)}}, false},
        {"preview of 160 emoji", {{"updated", true}, {"description_preview", repeated("😀", 160)}}, true},
        {"preview of 161 letters", {{"updated", true}, {"description_preview", units(161)}}, false},
        {"preview as number", {{"updated", true}, {"description_preview", 1}}, false},
        {"truncated as text", {{"updated", true}, {"description_truncated", "no"}}, false},
        {"reason of 64", {{"updated", true}, {"reason", units(64, '_')}}, true},
        {"reason of 65", {{"updated", true}, {"reason", units(65)}}, false},
        {"reason with digit", {{"updated", true}, {"reason", "role2"}}, false},
        {"reason uppercase", {{"updated", true}, {"reason", "Role"}}, false},
        {"reason empty", {{"updated", true}, {"reason", ""}}, false},
        {"not an object", Json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::workProfile(&c.value), c.valid);
    }
}

// The page starts at offset 2 of 3 with no next page, so it has room for 3 - 2 = 1 profile. The
// receipt tests rely on that single place.
Json profilesReceipt(Json profiles = Json::array())
{
    return {{"request_id", "person-request-1"}, {"revision", 1}, {"profiles", std::move(profiles)},
            {"offset", 2}, {"next_offset", nullptr}, {"total", 3}};
}

// A receipt padded inside its one profile to exactly `size` written bytes.
Json receiptOfSize(std::size_t size)
{
    // The padding key is already there, but empty, when the size is measured, so each letter added
    // later costs exactly one byte.
    Json receipt = profilesReceipt(Json::array({{{"inbox_id", "i"}, {"padding", ""}}}));
    // The subtraction is unsigned, so a size below that of the unpadded receipt would wrap to a
    // huge count.
    receipt["profiles"][0]["padding"] = units(size - JsonWrite::sorted(receipt)->size());
    return receipt;
}

TEST(ClaudeRPCPayloadsTest, ProfilesReceipts)
{
    EXPECT_TRUE(Frames::profilesReceipt(profilesReceipt()));
    EXPECT_TRUE(Frames::profilesReceipt(receiptOfSize(98304)));
    EXPECT_FALSE(Frames::profilesReceipt(receiptOfSize(98305)));
    const auto changed = [](const std::function<void(Json&)>& change) {
        Json receipt = profilesReceipt();
        change(receipt);
        return Frames::profilesReceipt(receipt);
    };
    EXPECT_FALSE(changed([](Json& r) { r["revision"] = 0; }));
    EXPECT_FALSE(changed([](Json& r) { r["request_id"] = units(257); }));
    EXPECT_FALSE(changed([](Json& r) { r["total"] = 1; }));
    EXPECT_FALSE(changed([](Json& r) { r["status"] = "success"; }));
    EXPECT_FALSE(changed([](Json& r) { r.erase("next_offset"); }));
    // Two profiles from offset 2 would reach 4, beyond the total of 3; a single one ends exactly
    // at 3 and passes.
    EXPECT_FALSE(changed([](Json& r) { r["profiles"] = Json::array({Json::object(), Json::object()}); }));
    EXPECT_TRUE(changed([](Json& r) { r["profiles"] = Json::array({Json::object()}); }));
}

TEST(ClaudeRPCPayloadsTest, SuccessDependsOnTheOperation)
{
    const Json success = {{"status", "success"}};
    const Json assigned = {{"status", "assigned"}};
    const Json already = {{"status", "already_replied"}};
    const Json profile = {{"status", "success"}, {"work_profile", {{"updated", true}}}};
    struct Case {
        const char* label;
        Json result;
        const char* operation;
        int version;
        bool success;
    };
    // What counts as success depends on the operation: assigned for classify, success for observe,
    // success or already_replied for reply, and a page receipt without a status for profiles. A
    // version 2 reply may add a work_profile, which must be valid itself; an empty one lacks
    // updated and fails the whole result.
    const Case cases[] = {
        {"classify assigned", assigned, "classify", 1, true},
        {"classify success", success, "classify", 1, false},
        {"observe success", success, "observe", 1, true},
        {"observe assigned", assigned, "observe", 1, false},
        {"reply success", success, "reply", 1, true},
        {"reply already replied", already, "reply", 1, true},
        {"reply version 2 already replied", already, "reply", 2, true},
        {"reply assigned", assigned, "reply", 1, false},
        {"reply profile for version 1", profile, "reply", 1, false},
        {"reply profile for version 2", profile, "reply", 2, true},
        {"reply profile without updated", {{"status", "success"}, {"work_profile", Json::object()}}, "reply", 2, false},
        {"profiles receipt", profilesReceipt(), "profiles", 1, true},
        {"profiles with a status", success, "profiles", 1, false},
        {"status not text", {{"status", true}}, "reply", 1, false},
        {"status with more", {{"status", "success"}, {"x", 1}}, "observe", 1, false},
        {"unknown operation", success, "react", 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(Frames::successfulReceipt(c.result, c.operation, c.version), c.success);
    }
}

TEST(ClaudeRPCPayloadsTest, ErrorAnswersAndTheRelaysOwnFailure)
{
    // Each listed code must survive the trip through failure and errorAnswer, so failure has to
    // supply an acceptable message for it. A code added to the list is covered without a change
    // here.
    for (const auto code : Frames::errorCodes) {
        SCOPED_TRACE(code);
        EXPECT_TRUE(Frames::errorAnswer(Frames::failure(code)));
    }
    // Without an argument the code is DELIVERY_UNCERTAIN. The full text also fixes the line
    // format: sorted keys, Korean as plain UTF-8, one line feed at the end.
    EXPECT_EQ(Wire::encode(Frames::failure()).value(),
              "{\"error\":{\"code\":\"DELIVERY_UNCERTAIN\",\"message\":\"이 요청의 처리 결과를 확인하지 못했습니다.\"}}\n");
    // The rpc mode's report carries its process-level code in the same shape;
    // it is written to Claude Code and is no answer a client would accept.
    EXPECT_EQ(Frames::failure("HOST_UNSUPPORTED")["error"]["code"], "HOST_UNSUPPORTED");
    EXPECT_FALSE(Frames::errorAnswer(Frames::failure("HOST_UNSUPPORTED")));
    EXPECT_FALSE(Frames::errorAnswer(Frames::failure("HOST_PROOF_UNAVAILABLE")));

    const auto answer = [](Json error) { return Json{{"error", std::move(error)}}; };
    EXPECT_TRUE(Frames::errorAnswer(answer({{"code", "REPLY_HELD"}, {"message", units(512)}})));
    EXPECT_FALSE(Frames::errorAnswer(answer({{"code", "REPLY_HELD"}, {"message", units(513)}})));
    EXPECT_FALSE(Frames::errorAnswer(answer({{"code", "REPLY_HELD"}, {"message", ""}})));
    EXPECT_FALSE(Frames::errorAnswer(answer({{"code", "reply_held"}, {"message", "m"}})));
    EXPECT_FALSE(Frames::errorAnswer(answer({{"code", "REPLY_HELD"}, {"message", "m"}, {"retry", true}})));
    // The error itself is well formed; the status beside it causes the refusal.
    EXPECT_FALSE(Frames::errorAnswer({{"error", {{"code", "REPLY_HELD"}, {"message", "m"}}}, {"status", "success"}}));
    EXPECT_FALSE(Frames::errorAnswer(answer("REPLY_HELD")));
}

// An answer object whose encoded line, line feed included, is exactly `size` bytes.
Json answerOfSize(std::size_t size)
{
    Json answer = {{"status", ""}};
    // With an empty status the line is 14 bytes, line feed included, so a size of 4096 needs 4096
    // - 14 = 4082 letters. The measuring call gets a limit of 1048576 so that no limit under test
    // interferes.
    answer["status"] = units(size - Wire::encode(answer, 1 << 20)->size());
    return answer;
}

TEST(ClaudeRPCPayloadsTest, ReceiptLimitsBoundTheAnswerLine)
{
    // One byte above the largest receipt, 98304 + 1, which leaves room for the line feed.
    EXPECT_EQ(Frames::receiptLimit("profiles"), 98305u);
    for (const char* operation : {"reply", "classify", "observe", "anything"}) {
        EXPECT_EQ(Frames::receiptLimit(operation), 4096u);
    }
    // The limits are inclusive and count the line feed: a line of exactly the limit is written,
    // one byte more gives no value.
    EXPECT_TRUE(Wire::encode(answerOfSize(98305), Frames::receiptLimit("profiles")).has_value());
    EXPECT_FALSE(Wire::encode(answerOfSize(98306), Frames::receiptLimit("profiles")).has_value());
    EXPECT_TRUE(Wire::encode(answerOfSize(4096), Frames::receiptLimit("reply")).has_value());
    EXPECT_FALSE(Wire::encode(answerOfSize(4097), Frames::receiptLimit("reply")).has_value());
    // The largest acceptable profiles receipt fits the profiles answer line.
    EXPECT_TRUE(Wire::encode(receiptOfSize(98304), Frames::receiptLimit("profiles")).has_value());
}

TEST(ClaudeRPCPayloadsTest, ExchangeLines)
{
    const Json check = Frames::rpcCheckLine("s-1", "l-1");
    EXPECT_EQ(Wire::encode(check).value(),
              "{\"lease\":\"l-1\",\"operation\":\"rpc-check\",\"session_id\":\"s-1\",\"version\":1}\n");
    const auto read = Frames::rpcCheck(check);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->sessionID, "s-1");
    EXPECT_EQ(read->lease, "l-1");
    Json longLease = check;
    longLease["lease"] = units(1025);
    EXPECT_FALSE(Frames::rpcCheck(longLease));
    Json extra = check;
    extra["input"] = Json::object();
    EXPECT_FALSE(Frames::rpcCheck(extra));
    EXPECT_FALSE(Frames::rpcCheck(Frames::proofRequest(units(64))));

    // Reading has three outcomes: true, false, or nothing for a malformed line. The number 1 does
    // not stand in for true, and a missing version voids the answer.
    EXPECT_EQ(Frames::eligibilityOf(Frames::eligibility(true)), true);
    EXPECT_EQ(Frames::eligibilityOf(Frames::eligibility(false)), false);
    EXPECT_EQ(Frames::eligibilityOf({{"version", 1}, {"eligible", 1}}), std::nullopt);
    EXPECT_EQ(Frames::eligibilityOf({{"eligible", true}}), std::nullopt);

    const Json good = input("observe", {{"stage", "read"}});
    // Unwrapping a submission applies the input rules as well, so the caller gets the input back
    // unchanged or, for the unknown stage, a protocolFailure.
    EXPECT_EQ(Frames::submittedInput(Frames::rpcSubmit(good)).value(), good);
    EXPECT_EQ(Frames::submittedInput(Frames::rpcSubmit(input("observe", {{"stage", "later"}}))).error(),
              ClaudeNativeFailure::protocolFailure);
    Json wrongOperation = Frames::rpcSubmit(good);
    wrongOperation["operation"] = "rpc-check";
    EXPECT_FALSE(Frames::submittedInput(wrongOperation).has_value());

    const std::string id = units(48, 'e');
    EXPECT_EQ(Frames::rpc(id, good), (Json{{"type", "rpc"}, {"request_id", id}, {"input", good}}));
}

TEST(ClaudeRPCPayloadsTest, TimeLimits)
{
    using namespace std::chrono;
    // A fixed moment keeps the real clock out of the results; it lies an hour after the clock's
    // origin, so earlier deadlines stay positive.
    const auto now = ClaudeRPCLimits::Clock::time_point{} + hours(1);
    // More than 14 seconds must remain: exactly 14 is refused, one nanosecond more is enough.
    EXPECT_FALSE(ClaudeRPCLimits::canSubmit(now + seconds(14), now));
    EXPECT_TRUE(ClaudeRPCLimits::canSubmit(now + seconds(14) + nanoseconds(1), now));
    EXPECT_TRUE(ClaudeRPCLimits::canSubmit(now + ClaudeRPCLimits::lifetime, now));
    // The send time is what remains, held between 0 and 1 second: 5 s gives 1, 300 ms gives 0.3,
    // and a deadline already past gives 0, not a negative time.
    EXPECT_EQ(ClaudeRPCLimits::clientSend(now + seconds(5), now), ClaudeRPCLimits::Seconds(1));
    EXPECT_EQ(ClaudeRPCLimits::clientSend(now + milliseconds(300), now), ClaudeRPCLimits::Seconds(0.3));
    EXPECT_EQ(ClaudeRPCLimits::clientSend(now - seconds(1), now), ClaudeRPCLimits::Seconds(0));
    // The same cut with a ceiling of 10 seconds: 25 s left gives 10, 4 s left gives 4.
    EXPECT_EQ(ClaudeRPCLimits::eligibilityWait(now + seconds(25), now), ClaudeRPCLimits::Seconds(10));
    EXPECT_EQ(ClaudeRPCLimits::eligibilityWait(now + seconds(4), now), ClaudeRPCLimits::Seconds(4));
}

} // namespace
