// The account alone over recorded callbacks: which policy counts as this
// account's, the receiving toggle's request, how each kind of answer is
// taken, its deadline, and answers that outlive the account.

#include "receiver/core/ReceiverAccount.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using Json = nlohmann::json;

// The generation and the paused flag are Json rather than plain types so that a case can pass a
// value of the wrong type. The revision is fixed at 7, which the toggle's request must send back
// as expectedRevision.
Json policy(Json generation = "g1", Json paused = false)
{
    return {{"accountGeneration", std::move(generation)}, {"revision", 7}, {"automaticReplies", true},
            {"paused", std::move(paused)}};
}

Json connected(Json management)
{
    return {{"signedIn", true}, {"appAccountMatch", true}, {"appAccountState", "connected"},
            {"management", std::move(management)}};
}

// Stands in for everything the account calls out to. Nothing here runs by itself: requests and
// timers are stored until a test answers or fires them, so the order of answer, deadline and
// destruction is in the test's hands. The callbacks capture this object, so it has to be declared
// before the account and outlive it.
struct Recorded {
    struct Sent {
        std::string method;
        Json params;
        std::function<void(ReceiverAccount::Reply)> done;
    };
    bool busy = false;
    std::vector<Sent> sent;
    // Ids of the requests still open. Whichever comes first, answer or abandon, takes the id out,
    // and the other then finds nothing.
    std::set<std::int64_t> awaited;
    std::vector<std::function<void()>> timers;
    std::vector<std::chrono::milliseconds> delays;
    std::vector<Json> applied;
    std::vector<std::string> errors;
    int refreshes = 0;

    ReceiverAccount::Services services()
    {
        ReceiverAccount::Services services;
        services.busy = [this] { return busy; };
        services.setBusy = [this](bool value) { busy = value; };
        services.showError = [this](std::string text) { errors.push_back(std::move(text)); };
        services.request = [this](std::string_view method, Json params,
                                  std::function<void(ReceiverAccount::Reply)> done) {
            sent.push_back({std::string(method), std::move(params), std::move(done)});
            // Ids count from 1 and follow the order of sending, so request 1 is sent[0]; answer
            // relies on this when it subtracts one.
            const auto id = static_cast<std::int64_t>(sent.size());
            awaited.insert(id);
            return std::optional<std::int64_t>(id);
        };
        // True only while the request was still open. From then on answer does nothing for this
        // id.
        services.abandon = [this](std::int64_t id) { return awaited.erase(id) > 0; };
        services.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            // The returned cancel function does nothing on purpose of the tests: the timer stays
            // in the list and can be fired after the account has cancelled it, which shows whether
            // the account itself ignores a late deadline.
            delays.push_back(delay);
            timers.push_back(std::move(fire));
            return std::function<void()>([] {});
        };
        services.applySnapshot = [this](const Json& snapshot) { applied.push_back(snapshot); };
        services.refresh = [this] { ++refreshes; };
        services.toggleDeadline = std::chrono::milliseconds(2500);
        return services;
    }

    void answer(std::int64_t id, ReceiverAccount::Reply reply)
    {
        // An id that was abandoned or already answered is dropped here, so a callback runs at most
        // once.
        if (awaited.erase(id) == 0) return;
        sent[static_cast<std::size_t>(id - 1)].done(std::move(reply));
    }
};

} // namespace

TEST(ReceiverAccount, APolicyCountsAsThisAccountsOnlyUnderItsOwnGeneration)
{
    struct Case {
        const char* name;
        Json management;
        bool ofThisAccount;
    };
    // In the case with a number as generation both sides hold 1 and would compare equal. It still
    // must not count, so equality alone is not enough and the generation has to be a string.
    const Case cases[] = {
        {"same generation", {{"accountGeneration", "g1"}, {"policy", policy("g1")}}, true},
        {"another generation", {{"accountGeneration", "g2"}, {"policy", policy("g1")}}, false},
        {"generation not a string", {{"accountGeneration", 1}, {"policy", policy(1)}}, false},
        {"no management generation", {{"policy", policy("g1")}}, false},
        {"no policy", {{"accountGeneration", "g1"}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        ReceiverAccount account(recorded.services());
        account.foldManagement(connected(c.management));
        account.foldSignIn(connected(c.management));
        EXPECT_EQ(account.policyOfThisAccount(), c.ofThisAccount);
    }
}

TEST(ReceiverAccount, TheToggleAsksToFlipThePolicyAndTakesEachKindOfAnswer)
{
    struct Case {
        const char* name;
        ReceiverAccount::Reply reply;
        bool applied;
        bool error;
        int refreshes;
    };
    // Only a snapshot is applied, and it needs no refresh. An empty result carries no state, so
    // the account asks for a refresh without showing an error; a failure does both, since the real
    // state is then unknown.
    const Case cases[] = {
        {"a snapshot", Json{{"signedIn", true}}, true, false, 0},
        {"an empty result", Json::object(), false, false, 1},
        {"a failure", std::unexpected(std::string("boom")), false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorded recorded;
        ReceiverAccount account(recorded.services());
        // The policy starts paused, so the request expected below carries paused false: the toggle
        // sends the opposite of what it last saw, together with the generation and revision it saw
        // it under.
        const Json management{{"accountGeneration", "g1"}, {"policy", policy("g1", true)}};
        account.foldManagement(connected(management));
        account.foldSignIn(connected(management));
        account.toggleReceiving();
        ASSERT_EQ(recorded.sent.size(), 1U);
        EXPECT_EQ(recorded.sent[0].method, "account/pause");
        EXPECT_EQ(recorded.sent[0].params,
                  (Json{{"accountGeneration", "g1"}, {"expectedRevision", 7}, {"paused", false}}));
        EXPECT_TRUE(recorded.busy);
        // The first request is still open and busy is set, so a second press must not reach the
        // service.
        account.toggleReceiving();
        EXPECT_EQ(recorded.sent.size(), 1U) << "one toggle at a time";
        recorded.answer(1, c.reply);
        EXPECT_FALSE(recorded.busy);
        EXPECT_EQ(recorded.applied.size(), c.applied ? 1U : 0U);
        EXPECT_EQ(recorded.errors.size(), c.error ? 1U : 0U);
        EXPECT_EQ(recorded.refreshes, c.refreshes);
        // The deadline's timer after the answer changes nothing.
        ASSERT_EQ(recorded.delays, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(2500)});
        recorded.timers[0]();
        EXPECT_EQ(recorded.errors.size(), c.error ? 1U : 0U);
        EXPECT_EQ(recorded.refreshes, c.refreshes);
    }
}

TEST(ReceiverAccount, AToggleLeftUnansweredFailsAtItsDeadlineAndALateAnswerIsIgnored)
{
    // Declared outside the inner block so that it survives the account and can still deliver an
    // answer and a deadline afterwards.
    Recorded recorded;
    {
        ReceiverAccount account(recorded.services());
        const Json management{{"accountGeneration", "g1"}, {"policy", policy()}};
        account.foldManagement(connected(management));
        account.foldSignIn(connected(management));
        account.toggleReceiving();
        ASSERT_EQ(recorded.timers.size(), 1U);
        // Fires the deadline by hand while request 1 is still open: busy is released, the failure
        // text is shown and one refresh is asked for.
        recorded.timers[0]();
        EXPECT_FALSE(recorded.busy);
        EXPECT_EQ(recorded.errors, std::vector<std::string>{std::string(ReceiverAccount::toggleFailedText)});
        EXPECT_EQ(recorded.refreshes, 1);
        // Whether the fake drops this answer because its id was abandoned, or the account's
        // callback ignores it, the snapshot must not be applied.
        recorded.answer(1, Json{{"signedIn", true}});
        EXPECT_TRUE(recorded.applied.empty());

        // A toggle that ran into its deadline does not block the next one. This second request and
        // its timer are left pending while the account is destroyed at the end of the block.
        account.toggleReceiving();
        ASSERT_EQ(recorded.sent.size(), 2U);
    }
    // The account is gone: its answer and its timer find nobody.
    recorded.answer(2, Json{{"signedIn", true}});
    recorded.timers[1]();
    EXPECT_TRUE(recorded.applied.empty());
    // Still the single refresh from the first deadline; the second timer added none.
    EXPECT_EQ(recorded.refreshes, 1);
}
