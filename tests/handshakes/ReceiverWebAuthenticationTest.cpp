/*
 * Pins the web login line in the receiver's tray and in the desktop app: which state and check
 * time give which text, when the receiver asks again, and how long the desktop vouches for a
 * result. The table tests use ages around one fixed clock value. The last test joins the parts in
 * WebLoginRoad, where time is a loop variable: the desktop's step changes the window's value and
 * the report, the receiver's step asks and holds the reply, and the line is read after both. A
 * report has to be told of changes in order, because its answer during a check depends on the
 * result before it.
 */
#include "handshakes/ReceiverWebAuthentication.h"

#include "handshakes/ReceiverLoginItem.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using State = ReceiverWebAuthentication::State;
// A fixed clock reading in milliseconds, so that ages are exact and no test waits. Whole numbers
// of this size fit a double without rounding, so comparing the converted times for equality is
// sound.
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
    // A check counts from 30000 ms back to 5000 ms ahead, both ends included: at - 30000 keeps its
    // line, at - 30001 reads as unavailable. A zero, negative, infinite or NaN time counts like a
    // missing one, and a state text has to match in letter case.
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
    // This now() is the class's factory, which stores the given time as checkedAtMs; the second
    // argument is the constant of the same name.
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
    // A 200 needs a valid answer to count as signed in, while a 401 means signed out whether or
    // not the answer was valid. A 403 or no status at all proves neither.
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
    // A text that names no state gives an empty optional, not a default state.
    EXPECT_FALSE(ReceiverWebAuthentication::parse("").has_value());
}

TEST(ReceiverWebAuthentication, TheReceiverAsksAgainBeforeItsValueAgesOut)
{
    struct Case {
        const char* name;
        std::optional<std::string_view> state;
        std::optional<double> checkedAt;
        std::int64_t inMs;
    };
    const double at = static_cast<double>(now);
    // A fresh result is asked about again when it reaches 15 s, half of the 30 s for which label
    // accepts it: 10 s old leaves 15000 - 10000 = 5000. From 15 s on the wait is held at 1000 and
    // does not fall to 0. A time 3 s ahead does not lengthen it to 18000. A running check is asked
    // about after 2000, and a failed, unknown or aged-out answer waits the full 15000.
    const Case cases[] = {
        {"a value vouched for just now", "authenticated", at, 15000},
        {"a value 10 s old", "signedOut", at - 10000, 5000},
        {"a value 15 s old", "authenticated", at - 15000, 1000},
        {"a value 29 s old", "authenticated", at - 29000, 1000},
        {"a value from 3 s ahead", "authenticated", at + 3000, 15000},
        {"a check under way", "checking", at - 500, 2000},
        {"unavailable, vouched for just now", "unavailable", at, 15000},
        {"a value that aged out", "authenticated", at - 30001, 15000},
        {"a check that aged out", "checking", at - 40000, 15000},
        {"a failed ask", std::nullopt, std::nullopt, 15000},
        {"an unknown state", "signedIn", at, 15000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ReceiverWebAuthentication::askAgainInMs(c.state, c.checkedAt, now), c.inMs);
    }
}

TEST(ReceiverWebAuthentication, TheDesktopVouchesForAResultUntilItsNextCheckIsDue)
{
    constexpr std::int64_t standsFor = 75000;
    const auto at = [](State state, std::int64_t ms) { return ReceiverWebAuthentication::now(state, ms); };
    struct Case {
        const char* name;
        // The window's changes in order; the last one is its current value.
        std::vector<ReceiverWebAuthentication> changes;
        // Calls voided() after the last change, which takes away the earlier result while the
        // current value stays the running check.
        bool voidedAfter;
        std::int64_t replyAt;
        ReceiverWebAuthentication reported;
    };
    // A result that still stands is reported with the time of the reply, not its own: one from now
    // - 60000 goes out as checked at now, so the receiver's 30 s window starts afresh. That holds
    // at 75000 ms of age; at 75001 the result keeps its own time, which the receiver finds too
    // old. During a check the earlier result is reported if it still stands, and otherwise the
    // check itself. A result from ahead of the clock is passed on unchanged.
    const Case cases[] = {
        {"a result just in", {at(State::authenticated, now)}, false, now, at(State::authenticated, now)},
        {"a result 60 s old", {at(State::authenticated, now - 60000)}, false, now, at(State::authenticated, now)},
        {"a result as old as it stands", {at(State::signedOut, now - standsFor)}, false, now,
         at(State::signedOut, now)},
        {"a result past its next check", {at(State::authenticated, now - standsFor - 1)}, false, now,
         at(State::authenticated, now - standsFor - 1)},
        {"a regular re-check under way",
         {at(State::authenticated, now - 60000), at(State::checking, now - 300)}, false, now,
         at(State::authenticated, now)},
        {"a re-check long after the last result",
         {at(State::authenticated, now - 90000), at(State::checking, now - 300)}, false, now,
         at(State::checking, now - 300)},
        {"a check after a navigation",
         {at(State::authenticated, now - 20000), at(State::checking, now - 300)}, true, now,
         at(State::checking, now - 300)},
        {"the first check of the window", {at(State::checking, now - 300)}, false, now, at(State::checking, now - 300)},
        {"the result after a navigation's check",
         {at(State::authenticated, now - 20000), at(State::checking, now - 900), at(State::signedOut, now - 100)}, false,
         now, at(State::signedOut, now)},
        {"a result from ahead of the clock", {at(State::authenticated, now + 2000)}, false, now,
         at(State::authenticated, now + 2000)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverWebAuthenticationReport report(standsFor);
        for (const auto& change : c.changes) report.changed(change);
        if (c.voidedAfter) report.voided();
        // at() is given the current value alone; the earlier result it may answer with is the one
        // it kept from the changes.
        EXPECT_EQ(report.at(c.changes.back(), c.replyAt), c.reported);
    }
}

// The desktop app's own line (its settings window) reads the same standing
// result, and gives a check with no result standing its time to answer.
TEST(ReceiverWebAuthentication, TheDesktopsLineHoldsAStandingResultAndGivesUpOnAnOverdueCheck)
{
    constexpr std::int64_t standsFor = 75000;
    constexpr std::int64_t answers = ReceiverWebAuthentication::answersWithinMs;
    // The rows below are written relative to this constant, so they would follow any change of it.
    // The assertion makes such a change show at compile time.
    static_assert(answers == 15000);
    const auto at = [](State state, std::int64_t ms) { return ReceiverWebAuthentication::now(state, ms); };
    const std::string signedIn = "현재 웹 계정 로그인됨";
    const std::string checking = "웹 로그인 확인 중";
    struct Case {
        const char* name;
        std::vector<ReceiverWebAuthentication> changes;
        bool voidedAfter;
        std::string line;
    };
    // The limit here is the 75 s a result stands and not label's 30 s, so the signed-out result of
    // 45 s keeps its line. A failed check replaces an earlier result at once, though that one is
    // only 60 s old. With no result standing, a check reads as under way up to 15000 ms and as
    // unavailable from 15001.
    const Case cases[] = {
        {"a result as old as it stands", {at(State::authenticated, now - standsFor)}, false, signedIn},
        {"a result past its next check", {at(State::authenticated, now - standsFor - 1)}, false, unavailable},
        {"a signed-out result 45 s old", {at(State::signedOut, now - 45000)}, false, "웹 계정 로그아웃"},
        {"a failed check", {at(State::authenticated, now - 60000), at(State::unavailable, now - 100)}, false,
         unavailable},
        {"a regular re-check under way",
         {at(State::authenticated, now - 70000), at(State::checking, now - 10000)}, false, signedIn},
        {"a re-check past the result, within its time",
         {at(State::authenticated, now - standsFor - 1), at(State::checking, now - answers)}, false, checking},
        {"a re-check past the result, overdue",
         {at(State::authenticated, now - standsFor - 1), at(State::checking, now - answers - 1)}, false, unavailable},
        {"the first check, within its time", {at(State::checking, now - answers)}, false, checking},
        {"the first check, overdue", {at(State::checking, now - answers - 1)}, false, unavailable},
        {"a check after a navigation",
         {at(State::authenticated, now - 1000), at(State::checking, now - 500)}, true, checking},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiverWebAuthenticationReport report(standsFor);
        for (const auto& change : c.changes) report.changed(change);
        if (c.voidedAfter) report.voided();
        EXPECT_EQ(report.line(c.changes.back(), now), c.line);
    }
}

namespace {

constexpr std::string_view signedInLine = "현재 웹 계정 로그인됨";
constexpr std::string_view signedOutLine = "웹 계정 로그아웃";

// Both apps over passed-in time in 10-ms steps. The desktop app: its web
// window's value, changed by its regular account check once a minute (a
// little late now and then, each taking its own while, one almost its whole
// 8 seconds), and the report its login-item replies carry. The receiver app:
// it asks at start, again at its own pace and in each new ten-second period
// while its panel is shown, holds the last reply as the channel carries it,
// and reads the tray's line at every step.
class WebLoginRoad {
public:
    // What changes at endingAt. With desktopStopsAnswering the asks fail while the desktop's own
    // checks go on; with checksStop it is the reverse; with personSignsOut the checks that end
    // later find the person signed out.
    enum class Ending : std::uint8_t { none, desktopStopsAnswering, checksStop, personSignsOut };

    // Longer than the widest gap between two regular results in the schedule below: the first ends
    // 1080 ms after the start and the second at 71000, which is 69920 ms apart. A shorter standing
    // time could let the line drop between checks.
    static constexpr std::int64_t standsForMs = 75000;
    static constexpr std::int64_t start = now;
    // Events are found by comparing t for equality, so the times in the schedule, the ending and
    // the sign-out check have to be multiples of this step; one between two steps would be passed
    // over.
    static constexpr std::int64_t step = 10;

    explicit WebLoginRoad(Ending ending, std::int64_t endingAt) : ending_(ending), endingAt_(endingAt) {}

    // The line at every step up to `until`, in order.
    std::vector<std::pair<std::int64_t, std::string>> run(std::int64_t until)
    {
        std::vector<std::pair<std::int64_t, std::string>> lines;
        for (std::int64_t t = start; t <= until; t += step) {
            // The desktop goes first, so a change at t is already in a reply given at t.
            desktop(t);
            receiver(t);
            const auto line = held_ ? ReceiverWebAuthentication::label(held_->authentication,
                                                                       held_->authenticationCheckedAtMs, t)
                                    : ReceiverWebAuthentication::label(std::nullopt, std::nullopt, t);
            // Times are kept relative to the start, like endingAt and lastResultAt().
            lines.emplace_back(t - start, std::string(line));
        }
        return lines;
    }

    // Meaningful once a check has finished, since the field holds 0 until then.
    std::int64_t lastResultAt() const { return lastResultAt_ - start; }

private:
    // The window's value and the report change together here, so the two cannot drift apart. The
    // start of a check does not count as a result.
    void change(ReceiverWebAuthentication::State state, std::int64_t t)
    {
        window_ = ReceiverWebAuthentication::now(state, t);
        report_.changed(window_);
        if (state != ReceiverWebAuthentication::State::checking) lastResultAt_ = t;
    }

    void desktop(std::int64_t t)
    {
        // Late by 0 to 8.5 s, taking 40 ms to 7.9 s; the open panel asks
        // while the second one runs.
        static constexpr std::int64_t late[] = {0, 8500, 2300, 150, 5000, 400};
        static constexpr std::int64_t takes[] = {80, 1500, 300, 7900, 40, 2600};
        const bool checksRun = !(ending_ == Ending::checksStop && t - start >= endingAt_);
        for (std::size_t k = 0; checksRun && k < 20; ++k) {
            // Check k = 1 begins at 1000 + 60000 + 8500 = 69500 ms after the start and ends 1500
            // ms later, at 71000. The twenty checks reach far past the 480 s that the test runs.
            const std::int64_t begins = start + 1000 + 60000 * static_cast<std::int64_t>(k) + late[k % 6];
            if (t == begins) change(ReceiverWebAuthentication::State::checking, t);
            if (t == begins + takes[k % 6]) {
                const bool signedOut = ending_ == Ending::personSignsOut && t - start >= endingAt_;
                change(signedOut ? ReceiverWebAuthentication::State::signedOut
                                 : ReceiverWebAuthentication::State::authenticated,
                       t);
            }
        }
        if (ending_ == Ending::personSignsOut && t - start == endingAt_) {
            // The page goes to the sign-in page: the navigation voids the last
            // result, and the check after the load finds the person signed out.
            change(ReceiverWebAuthentication::State::checking, t);
            // Without this the report would go on vouching for the signed-in result while the new
            // check runs.
            report_.voided();
            signOutCheckEnds_ = t + 1200;
        }
        if (t == signOutCheckEnds_) change(ReceiverWebAuthentication::State::signedOut, t);
    }

    void receiver(std::int64_t t)
    {
        const std::int64_t since = t - start;
        // The panel asks when it opens and at each new ten-second period.
        const bool shown = (since >= 20000 && since < 95000) || (since >= 200000 && since < 260000);
        // Asks when its own pace is due or, while the panel is shown, at each multiple of ten
        // seconds. The ask at 70000 falls into the check that runs from 69500 to 71000.
        if (t < nextAsk_ && !(shown && since % 10000 == 0)) return;
        const bool answers = !(ending_ == Ending::desktopStopsAnswering && since >= endingAt_);
        // A failed ask drops the earlier reply at once, so the line turns unavailable without
        // waiting for that reply to age out.
        held_.reset();
        if (answers) {
            const auto reported = report_.at(window_, t);
            const ReceiverLoginItem::State reply{
                .enabled = true, .canChange = true, .needsSettings = false,
                .authentication = std::string(ReceiverWebAuthentication::rawValue(reported.state)),
                .authenticationCheckedAtMs = reported.checkedAtMs};
            // The reply goes through its text form and back, so anything lost in encoding would
            // show in the line.
            held_ = ReceiverLoginItem::decode(ReceiverLoginItem::encode(reply));
        }
        // The next ask is timed by the reply just received; after a failed ask both values are
        // empty, which gives the pause for no answer.
        nextAsk_ = t + ReceiverWebAuthentication::askAgainInMs(held_ ? held_->authentication : std::nullopt,
                                                               held_ ? held_->authenticationCheckedAtMs : std::nullopt, t);
    }

    Ending ending_;
    std::int64_t endingAt_;
    ReceiverWebAuthentication window_ = ReceiverWebAuthentication::now(ReceiverWebAuthentication::State::checking, start);
    ReceiverWebAuthenticationReport report_{standsForMs};
    std::int64_t lastResultAt_ = 0;
    // No step has this time, so nothing happens until a sign-out sets it.
    std::int64_t signOutCheckEnds_ = -1;
    std::optional<ReceiverLoginItem::State> held_;
    // Makes the receiver ask at the very first step.
    std::int64_t nextAsk_ = start;
};

} // namespace

TEST(ReceiverWebAuthentication, TheTrayLineHoldsAcrossTheDesktopAppsChecksUntilSomethingChanges)
{
    constexpr std::int64_t endingAt = 300000;
    using Ending = WebLoginRoad::Ending;
    const struct {
        const char* name;
        Ending ending;
    } cases[] = {
        {"nothing changes", Ending::none},
        {"the desktop app stops answering", Ending::desktopStopsAnswering},
        {"the desktop app's checks stop", Ending::checksStop},
        {"the person signs out", Ending::personSignsOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebLoginRoad road(c.ending, endingAt);
        const auto lines = road.run(WebLoginRoad::start + 480000);
        // The first check answers within two seconds of the start; from the
        // first signed-in line on, the line holds until the ending.
        const auto first = std::ranges::find(lines, std::string(signedInLine), &std::pair<std::int64_t, std::string>::second);
        ASSERT_NE(first, lines.end());
        // The ask at 0 finds a check under way and is repeated after 2000 ms, when the result from
        // 1080 ms is there.
        EXPECT_LE(first->first, 3000);
        for (auto line = first; line != lines.end() && line->first < endingAt; ++line) {
            ASSERT_EQ(line->second, signedInLine) << "at " << line->first << " ms";
        }
        // After it, the line ends where the ending leads, and stays there.
        std::int64_t settledBy = endingAt;
        std::string_view last = signedInLine;
        switch (c.ending) {
        // settledBy stays at the ending, so the signed-in line is checked through to the end of
        // the run.
        case Ending::none: break;
        case Ending::desktopStopsAnswering:
            // The next ask fails.
            settledBy = endingAt + ReceiverWebAuthentication::askAgainMs;
            last = unavailable;
            break;
        // The last regular check before the ending ends at 246040 ms. Replies vouch for it until
        // 321040, label accepts the last of them for 30000 ms more, and one step later, at 351050,
        // the line has to be unavailable.
        case Ending::checksStop:
            // The last result is vouched for until its next check was due, and
            // the last reply that did so ages out 30 s later.
            settledBy = road.lastResultAt() + WebLoginRoad::standsForMs + 30000 + WebLoginRoad::step;
            last = unavailable;
            break;
        case Ending::personSignsOut:
            // The check after the navigation answers in 1.2 s; the next ask follows.
            settledBy = endingAt + 1200 + ReceiverWebAuthentication::askAgainMs;
            last = signedOutLine;
            break;
        }
        for (const auto& [at, line] : lines) {
            if (at < settledBy) continue;
            ASSERT_EQ(line, last) << "at " << at << " ms";
        }
        // With the last result at 246040 the missed check was due at 306040 at the earliest, so
        // the line may not give up between 300000 and then.
        if (c.ending == Ending::checksStop) {
            // Not before the regular check it missed was due.
            const auto due = road.lastResultAt() + 60000;
            for (const auto& [at, line] : lines) {
                if (at >= endingAt && at < due) {
                    ASSERT_EQ(line, signedInLine) << "at " << at << " ms";
                }
            }
        }
    }
}
