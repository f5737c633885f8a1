#pragma once

// The outcome of the desktop app's last in-page account check and the moment
// it was made, and the short line that shows it. The desktop app owns the
// value; the receiver app gets its raw state and time in login-item replies
// and trusts them only while they are fresh.

#include <cstdint>
#include <optional>
#include <string_view>

struct ReceiverWebAuthentication {
    enum class State : std::uint8_t { checking, authenticated, signedOut, unavailable };

    static std::string_view rawValue(State state);
    // Exact raw texts only: "SignedOut" is not a state.
    static std::optional<State> parse(std::string_view raw);

    // `state` as of `nowMs`, milliseconds since 1970.
    static ReceiverWebAuthentication now(State state, std::int64_t nowMs);
    // The state an account check ended in: its HTTP status, when there was
    // one, and whether the account it returned was valid.
    static State response(std::optional<int> status, bool validAccount);
    // The line for a reported raw state and check time at `nowMs`; anything
    // unknown, missing or not fresh reads "웹 로그인 확인 불가".
    static std::string_view label(std::optional<std::string_view> state, std::optional<double> checkedAtMs,
                                  std::int64_t nowMs);
    std::string_view label(std::int64_t nowMs) const { return label(rawValue(state), checkedAtMs, nowMs); }

    // The receiver app's side: how long after a reply (none when the ask
    // failed) it asks again. A fresh value is asked for again before it is
    // half as old as the tray trusts it, a check under way soon after it
    // began; anything else at the plain pace.
    static constexpr std::int64_t askAgainMs = 15000;
    // How long an account check has to answer: its in-page call ends at 8 s.
    static constexpr std::int64_t answersWithinMs = 15000;
    static std::int64_t askAgainInMs(std::optional<std::string_view> state, std::optional<double> checkedAtMs,
                                     std::int64_t nowMs);

    State state;
    double checkedAtMs;

    bool operator==(const ReceiverWebAuthentication&) const = default;
};

// The desktop app's side: what its login-item replies carry. A check's result
// stands until the next regular check is due, so while it is at most
// `standsForMs` old it is vouched for at the moment of the reply, also while a
// regular re-check runs (the window reads checking meanwhile). Anything else
// goes with its own time and ages out in the tray: a result whose regular
// checks stopped, and the check after a navigation or an ended web process
// voided the last result.
class ReceiverWebAuthenticationReport {
public:
    explicit ReceiverWebAuthenticationReport(std::int64_t standsForMs) : standsForMs_(standsForMs) {}
    // Every change of the window's value.
    void changed(const ReceiverWebAuthentication& value);
    void voided() { result_.reset(); }
    ReceiverWebAuthentication at(const ReceiverWebAuthentication& current, std::int64_t nowMs) const;
    // The desktop app's own line for `current` at `nowMs`: the standing
    // result's, so a regular re-check changes nothing; with none standing, a
    // check under way reads checking while it has its time to answer; a
    // failed check, or one overdue, "웹 로그인 확인 불가".
    std::string_view line(const ReceiverWebAuthentication& current, std::int64_t nowMs) const;

private:
    std::int64_t standsForMs_;
    std::optional<ReceiverWebAuthentication> result_;
};
