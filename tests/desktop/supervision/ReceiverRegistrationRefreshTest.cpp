/*
 * Checks which request texts make the app refresh its registration, and how the notification's
 * name is formed. A valid six-key request is built against a fixed clock, changed in one respect
 * per case and passed to accept() as text together with the expected instance, nonce and a pid
 * check. The remaining tests cover the size limit, absent or broken text, and the identifiers that
 * may appear in a notification name.
 */
#include "desktop/supervision/ReceiverRegistrationRefresh.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

constexpr double now = 1'700'000'000'000.0;

nlohmann::json request()
{
    // Exactly the six keys that are accepted, expiring 5000 ms ahead, in the middle of the allowed
    // range, so that a case fails only through its own change.
    return {{"version", 1}, {"operation", "refresh-registration"}, {"receiverPid", 4242},
            {"appInstanceId", "instance"}, {"nonce", "nonce"}, {"expiresAt", now + 5000}};
}

bool accepts(const std::string& bytes)
{
    // The caller supplies the judgement whether a pid is the receiver; here 4242 alone passes.
    return ReceiverRegistrationRefresh::accept(bytes, "instance", "nonce", [](std::int32_t pid) { return pid == 4242; }, now);
}

TEST(RegistrationRefresh, AcceptsOnlyACurrentRequestOfTheReceiver)
{
    struct Case {
        const char* label;
        std::function<void(nlohmann::json&)> change;
        bool accepted;
    };
    // The expiry must be later than now and at most 10000 ms ahead, so now + 1 and now + 10000
    // pass while now and now + 10001 do not. Pid 2147483648 does not fit std::int32_t and must be
    // refused, not wrapped.
    const std::vector<Case> cases{
        {"valid", [](auto&) {}, true},
        {"expires exactly 10000 ms ahead", [](auto& j) { j["expiresAt"] = now + 10000; }, true},
        {"expires 10001 ms ahead", [](auto& j) { j["expiresAt"] = now + 10001; }, false},
        {"expires now", [](auto& j) { j["expiresAt"] = now; }, false},
        {"expires 1 ms ahead", [](auto& j) { j["expiresAt"] = now + 1; }, true},
        {"receiver pid 0", [](auto& j) { j["receiverPid"] = 0; }, false},
        {"another receiver", [](auto& j) { j["receiverPid"] = 4243; }, false},
        {"receiver pid 2147483648", [](auto& j) { j["receiverPid"] = 2147483648LL; }, false},
        {"seventh key", [](auto& j) { j["extra"] = 1; }, false},
        {"key missing", [](auto& j) { j.erase("nonce"); }, false},
        {"version 2", [](auto& j) { j["version"] = 2; }, false},
        {"version true", [](auto& j) { j["version"] = true; }, false},
        {"other operation", [](auto& j) { j["operation"] = "refresh"; }, false},
        {"other instance", [](auto& j) { j["appInstanceId"] = "other"; }, false},
        {"other nonce", [](auto& j) { j["nonce"] = "other"; }, false},
        {"expiry as text", [](auto& j) { j["expiresAt"] = "soon"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto j = request();
        c.change(j);
        EXPECT_EQ(accepts(j.dump()), c.accepted);
    }
}

TEST(RegistrationRefresh, SizeIsBoundedAt1024Bytes)
{
    auto j = request();
    // Measures the text without a nonce. Each 'n' then adds exactly one byte, as it needs no
    // escape in JSON.
    j["nonce"] = "";
    const auto base = j.dump();
    // Pad the nonce so the whole text is exactly 1024 and then 1025 bytes.
    const std::string fits(1024 - base.size(), 'n');
    j["nonce"] = fits;
    ASSERT_EQ(j.dump().size(), 1024u);
    EXPECT_TRUE(ReceiverRegistrationRefresh::accept(j.dump(), "instance", fits, [](std::int32_t) { return true; }, now));
    // The expected nonce grows along with the one in the text, so the 1025th byte is the only
    // reason to refuse.
    j["nonce"] = fits + "n";
    EXPECT_FALSE(ReceiverRegistrationRefresh::accept(j.dump(), "instance", fits + "n", [](std::int32_t) { return true; }, now));
    EXPECT_FALSE(ReceiverRegistrationRefresh::accept(std::nullopt, "instance", "nonce", [](std::int32_t) { return true; }, now));
    EXPECT_FALSE(ReceiverRegistrationRefresh::accept(std::string("{"), "instance", "nonce", [](std::int32_t) { return true; }, now));
}

TEST(RegistrationRefresh, NotificationNameFollowsTheIdentifierRule)
{
    // 120 characters, the longest identifier accepted; one more is the first bad case below.
    const std::string longest = "a" + std::string(119, 'b');
    EXPECT_EQ(ReceiverRegistrationRefresh::notificationName("com.movra.web-desktop.dev", 501),
              "user.uid.501.com.movra.web-desktop.dev.refresh-registration");
    EXPECT_TRUE(ReceiverRegistrationRefresh::notificationName(longest, 0));
    for (const std::string& bad : {longest + "b", std::string(".com.movra"), std::string("com_movra"), std::string(""),
                                  std::string("-com"), std::string("com.movra/x")}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ReceiverRegistrationRefresh::notificationName(bad, 501));
    }
}

} // namespace
