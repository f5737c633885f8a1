/*
 * Turns account-check states into raw texts and back, picks the line shown for a reported state,
 * paces the next ask and decides which time a reply carries. Reported text and time pass through
 * trusted() first, so label() and askAgainInMs() agree on what is still fresh. On the reporting
 * side, changed() keeps the last finished result, at() restamps it with the current moment while
 * it stands, and line() builds its text on what at() returns.
 */
#include "handshakes/ReceiverWebAuthentication.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace {

using State = ReceiverWebAuthentication::State;

constexpr std::array<std::pair<State, std::string_view>, 4> raws{{
    {State::checking, "checking"},
    {State::authenticated, "authenticated"},
    {State::signedOut, "signedOut"},
    {State::unavailable, "unavailable"},
}};

constexpr std::string_view unavailableLine = "웹 로그인 확인 불가";
// A reported state older than this, or this far ahead of the clock, is not trusted.
constexpr double oldestMs = 30000;
constexpr double aheadMs = 5000;

} // namespace

std::string_view ReceiverWebAuthentication::rawValue(State state)
{
    for (const auto& [value, raw] : raws) {
        if (value == state) return raw;
    }
    return {};
}

std::optional<State> ReceiverWebAuthentication::parse(std::string_view raw)
{
    for (const auto& [value, text] : raws) {
        if (text == raw) return value;
    }
    return std::nullopt;
}

ReceiverWebAuthentication ReceiverWebAuthentication::now(State state, std::int64_t nowMs)
{
    return {state, static_cast<double>(nowMs)};
}

State ReceiverWebAuthentication::response(std::optional<int> status, bool validAccount)
{
    // Only a 401 counts as signed out. A missing status, any other status, or a 200 whose account
    // is not valid becomes unavailable, so a failed call does not read as a logout.
    if (status == 401) return State::signedOut;
    if (status == 200 && validAccount) return State::authenticated;
    return State::unavailable;
}

namespace {

// The reported state, when it is one and its time makes it trustworthy at nowMs.
std::optional<State> trusted(std::optional<std::string_view> raw, std::optional<double> checkedAtMs, std::int64_t nowMs)
{
    const auto reported = raw ? ReceiverWebAuthentication::parse(*raw) : std::nullopt;
    // NaN has to be refused here: both range comparisons below would be false for it, and it would
    // pass as fresh.
    if (!reported || !checkedAtMs || !std::isfinite(*checkedAtMs) || *checkedAtMs <= 0) return std::nullopt;
    const double now = static_cast<double>(nowMs);
    // Both limits are inclusive: with now at 100000, times from 70000 to 105000 pass, while 69999
    // and 105001 are refused.
    if (*checkedAtMs - now > aheadMs || now - *checkedAtMs > oldestMs) return std::nullopt;
    return reported;
}

} // namespace

std::string_view ReceiverWebAuthentication::label(std::optional<std::string_view> raw, std::optional<double> checkedAtMs,
                                                  std::int64_t nowMs)
{
    const auto reported = trusted(raw, checkedAtMs, nowMs);
    if (!reported) return unavailableLine;
    switch (*reported) {
    case State::checking: return "웹 로그인 확인 중";
    case State::authenticated: return "현재 웹 계정 로그인됨";
    case State::signedOut: return "웹 계정 로그아웃";
    case State::unavailable: break;
    }
    return unavailableLine;
}

std::int64_t ReceiverWebAuthentication::askAgainInMs(std::optional<std::string_view> raw,
                                                     std::optional<double> checkedAtMs, std::int64_t nowMs)
{
    // A check's answer usually comes within a second or two.
    constexpr std::int64_t checkingMs = 2000;
    constexpr std::int64_t soonestMs = 1000;
    const auto reported = trusted(raw, checkedAtMs, nowMs);
    if (!reported) return askAgainMs;
    if (*reported == State::checking) return checkingMs;
    // A value checked 4000 ms ago is due in 11000 ms. One 20000 ms old gives -5000 and is raised
    // to 1000; one 5000 ms ahead gives 20000 and is cut to 15000. trusted() has already bounded
    // the time, so the cast cannot overflow.
    const double due = *checkedAtMs + static_cast<double>(askAgainMs) - static_cast<double>(nowMs);
    return std::clamp(static_cast<std::int64_t>(due), soonestMs, askAgainMs);
}

void ReceiverWebAuthenticationReport::changed(const ReceiverWebAuthentication& value)
{
    // A check that starts leaves the earlier result in place, which lets at() go on vouching for
    // it until a new result or voided() replaces it.
    if (value.state != State::checking) result_ = value;
}

ReceiverWebAuthentication ReceiverWebAuthenticationReport::at(const ReceiverWebAuthentication& current,
                                                             std::int64_t nowMs) const
{
    // A finished current value wins over the remembered one; result_ is used only while a check
    // runs.
    const auto result = current.state != State::checking ? std::optional(current) : result_;
    if (!result || !std::isfinite(result->checkedAtMs)) return current;
    const double age = static_cast<double>(nowMs) - result->checkedAtMs;
    // A negative age means the result lies ahead of the clock; it is then not restamped, and the
    // current value keeps its own time.
    if (age < 0 || age > static_cast<double>(standsForMs_)) return current;
    return ReceiverWebAuthentication::now(result->state, nowMs);
}

std::string_view ReceiverWebAuthenticationReport::line(const ReceiverWebAuthentication& current, std::int64_t nowMs) const
{
    const auto shown = at(current, nowMs);
    const double age = static_cast<double>(nowMs) - shown.checkedAtMs;
    // At 15000 ms the check still reads as under way, at 15001 ms as unavailable. Without this
    // test the label would go on saying so until the 30000 ms freshness limit.
    if (shown.state == State::checking && age > static_cast<double>(ReceiverWebAuthentication::answersWithinMs))
        return unavailableLine;
    return shown.label(nowMs);
}
