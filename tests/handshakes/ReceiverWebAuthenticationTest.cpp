#include "handshakes/ReceiverWebAuthentication.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace {

using State = ReceiverWebAuthentication::State;
constexpr std::int64_t now = 1'700'000'000'000;
const std::string unavailable = "웹 로그인 확인 불가";

} // namespace

TEST(ReceiverWebAuthentication, LineTrustsOnlyAKnownStateCheckedWithinItsWindow)
{
    struct Case {
        const char* name;
        std::optional<std::string_view> state;
        std::optional<double> checkedAt;
        std::string line;
    };
    const double at = static_cast<double>(now);
    const Case cases[] = {
        {"checking", "checking", at, "웹 로그인 확인 중"},
        {"authenticated", "authenticated", at, "현재 웹 계정 로그인됨"},
        {"signed out", "signedOut", at, "웹 계정 로그아웃"},
        {"unavailable", "unavailable", at, unavailable},
        {"exactly 30000 ms old", "authenticated", at - 30000, "현재 웹 계정 로그인됨"},
        {"30001 ms old", "authenticated", at - 30001, unavailable},
        {"5000 ms ahead", "authenticated", at + 5000, "현재 웹 계정 로그인됨"},
        {"5001 ms ahead", "authenticated", at + 5001, unavailable},
        {"time 0", "authenticated", 0.0, unavailable},
        {"negative time", "authenticated", -1.0, unavailable},
        {"infinite time", "authenticated", std::numeric_limits<double>::infinity(), unavailable},
        {"not a number", "authenticated", std::numeric_limits<double>::quiet_NaN(), unavailable},
        {"no time", "authenticated", std::nullopt, unavailable},
        {"no state", std::nullopt, at, unavailable},
        {"other letter case", "SignedOut", at, unavailable},
        {"unknown text", "signedIn", at, unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceiverWebAuthentication::label(c.state, c.checkedAt, now), c.line);
    }
}

TEST(ReceiverWebAuthentication, ValueLineUsesItsOwnStateAndTime)
{
    const auto value = ReceiverWebAuthentication::now(State::signedOut, now);
    EXPECT_EQ(value.checkedAtMs, static_cast<double>(now));
    EXPECT_EQ(value.label(now + 30000), "웹 계정 로그아웃");
    EXPECT_EQ(value.label(now + 30001), unavailable);
}

TEST(ReceiverWebAuthentication, AccountCheckOutcomeMapsToState)
{
    struct Case {
        std::optional<int> status;
        bool valid;
        State state;
    };
    const Case cases[] = {
        {200, true, State::authenticated}, {200, false, State::unavailable}, {401, true, State::signedOut},
        {401, false, State::signedOut},    {403, true, State::unavailable},  {std::nullopt, true, State::unavailable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.value_or(-1));
        EXPECT_EQ(ReceiverWebAuthentication::response(c.status, c.valid), c.state);
    }
}

TEST(ReceiverWebAuthentication, RawTextsRoundTrip)
{
    for (const State state : {State::checking, State::authenticated, State::signedOut, State::unavailable}) {
        EXPECT_EQ(ReceiverWebAuthentication::parse(ReceiverWebAuthentication::rawValue(state)), state);
    }
    EXPECT_FALSE(ReceiverWebAuthentication::parse("").has_value());
}
