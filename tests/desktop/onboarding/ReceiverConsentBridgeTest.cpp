/*
 * Plays the receiver service against the consent bridge: the tests write its JSON files into a
 * real folder through the store, let the bridge react, and read back what it wrote. The clock is
 * the fixture's loop, moved by the tests, so expiries can be compared to the exact millisecond.
 * Requests carry the instance id and nonce of the running bridge, so startAll comes before a
 * request is built. The quit tests instead wait on TestSupport::waitUntil, since the termination
 * attempt does its file exchange apart from that loop.
 */
#include "OnboardingFixture.h"

#include "desktop/supervision/ReceiverTerminationAttempt.h"
#include "support/WaitUntil.h"

#include <chrono>
#include <thread>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX has the program declare environ itself; posix_spawn below passes it on so that the child
// gets this process's environment.
extern char** environ;

using namespace OnboardingTest;

namespace {

// An unrelated live process, as one that took the pid of a desktop app that ended.
class Sleeper {
public:
    Sleeper()
    {
        // The array ends in a null pointer, as posix_spawn requires. The cast is needed because
        // its parameter is char* const[], although the strings are not modified.
        const char* argv[] = {"/bin/sleep", "60", nullptr};
        ::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ);
    }
    // The kill comes first so that waitpid returns promptly instead of after the rest of the 60
    // seconds. The wait reaps the child, which would otherwise stay behind as a zombie holding its
    // pid.
    ~Sleeper()
    {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    pid_t pid = -1;
};

// Builds an active lease held by someone else: a fixed instance id and a nonce of 43 characters,
// the length the bridge's own nonce has. Just the pid and the expiry vary, so they alone decide
// between the cases that use it.
Json foreignLease(std::int32_t pid, std::int64_t expiresAt)
{
    return {{"version", 2}, {"phase", "active"}, {"appInstanceId", "0f0e0d0c-0b0a-4009-8807-060504030201"},
            {"nonce", std::string(43, 'x')}, {"appPid", pid}, {"endpoint", endpoint}, {"accountId", "acct-1"},
            {"expiresAt", expiresAt}};
}

TEST_F(Road, LeaseAppearsWithTheAccountAndIsRenewed)
{
    startAll();
    const auto first = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->version, 2);
    EXPECT_EQ(first->phase, "active");
    EXPECT_EQ(first->accountId, "acct-1");
    EXPECT_EQ(first->appPid, ::getpid());
    EXPECT_EQ(first->appInstanceId, bridge->instance());
    EXPECT_TRUE(Crypto::isLowercaseUuid(first->appInstanceId));
    EXPECT_EQ(first->nonce.size(), 43u);
    // The loop's clock has not moved since the lease was written, so an exact comparison works: a
    // new lease runs for 30 seconds.
    EXPECT_EQ(first->expiresAt, loop.now() + 30000);
    // After 5250 ms the first lease would still have more than 24 seconds left, so a later expiry
    // here means a renewal ahead of time, not a replacement of an expired lease.
    loop.advance(5250);
    const auto renewed = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(renewed);
    EXPECT_GT(renewed->expiresAt, first->expiresAt);

    // Signs the account out behind the bridge's back. The bridge learns of it through
    // refreshAccount, which reports by callback, so the lease is read again after that callback
    // has run.
    signedIn.reset();
    bool checked = false;
    bridge->refreshAccount([&](auto) { checked = true; });
    ASSERT_TRUE(loop.runUntil([&] { return checked; }));
    const auto locked = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(locked);
    EXPECT_EQ(locked->phase, "locked");
    EXPECT_FALSE(locked->accountId);
    // Locking also changes the instance id, so a request addressed to the signed-in instance no
    // longer matches this one.
    EXPECT_NE(locked->appInstanceId, first->appInstanceId);
    EXPECT_EQ(onboarding->state(), "signedOut");
}

TEST_F(Road, ForeignLeaseIsReplacedOnlyWhenItsOwnerIsGoneOrItExpired)
{
    Sleeper reused;
    // The folder has to be prepared by hand here, because files are written to it before startAll
    // runs.
    ASSERT_TRUE(store.prepare());
    const std::int64_t now = loop.now();
    struct Case {
        const char* label;
        std::int32_t pid;
        std::int64_t expiresAt;
        bool replaced;
    };
    // Either reason is enough by itself: an expired lease is replaceable though its pid is alive,
    // and a current one is replaceable when its pid is gone. A live pid with 20 seconds left
    // blocks.
    for (const Case& c : {Case{"pid reused by an unrelated process, lease expired", reused.pid, now - 1, true},
                          Case{"live other owner, lease current", reused.pid, now + 20000, false},
                          Case{"owner gone", [] {
                                    const pid_t child = ::fork();
                                    // _exit ends the child without running the exit handlers and
                                    // stdio buffers it copied from the test process. The parent
                                    // then reaps it, so that the returned pid no longer names even
                                    // a zombie.
                                    if (child == 0) ::_exit(0);
                                    ::waitpid(child, nullptr, 0);
                                    return child;
                                }(), now + 20000, true}}) {
        SCOPED_TRACE(c.label);
        const auto lease = foreignLease(c.pid, c.expiresAt).dump();
        ASSERT_TRUE(store.write("app.json", lease));
        // The instance id and pid passed as our own both differ from those in the lease, so it is
        // judged as another owner's.
        EXPECT_EQ(ReceiverOwnerLease::replaceable(lease, "00000000-0000-4000-8000-000000000000", ::getpid(), now,
                                                  ReceiverOwnerLease::processExists),
                  c.replaced);
    }

    // The bridge itself: blocked while the other lease is current, takes over once it expires.
    ASSERT_TRUE(store.write("app.json", foreignLease(reused.pid, now + 20000).dump()));
    startAll();
    EXPECT_EQ(ReceiverOwnerLease::decode(readFile(file("app.json")))->appPid, reused.pid);
    // This goes one second past the 20000 ms expiry. The sleeper is still alive, so the takeover
    // rests on the expiry and not on a missing process.
    loop.advance(21000);
    const auto taken = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->appPid, ::getpid());
    EXPECT_EQ(taken->appInstanceId, bridge->instance());
}

// Builds a valid request with exactly ten keys, addressed to the given bridge by instance id and
// nonce. State, redirect and resource appear twice, as keys and inside the URL, and the two copies
// must agree: a test that changes one of them gets a refusal.
Json consentRequest(const ReceiverConsentBridge& bridge, std::int64_t nowMs, const std::string& id)
{
    const std::string state(43, 's');
    const std::string redirect = "http://127.0.0.1:53123/callback";
    // The redirect and resource are percent-encoded by hand in this query, so a change to the port
    // or path above has to be repeated here.
    const std::string url = std::string(home) + "oauth/authorize?response_type=code&code_challenge_method=S256"
                            "&client_id=movra-receiver&state=" + state + "&code_challenge=" + std::string(43, 'c')
                            + "&resource=https%3A%2F%2Fmovra.example%2Fmcp&scope=archive%3Aread"
                              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53123%2Fcallback";
    return {{"version", 1}, {"appInstanceId", bridge.instance()}, {"nonce", bridge.nonce()}, {"requestId", id},
            {"receiverPid", helperPid}, {"authorizationURL", url}, {"redirectURI", redirect}, {"state", state},
            {"resource", endpoint}, {"expiresAt", nowMs + 120000}};
}

TEST_F(Road, ConsentRequestIsOpenedAndItsCancelAnswered)
{
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    const std::string id = "6A1F2B3C-4D5E-4F60-8172-839405162738";
    // Nothing tells the bridge about this file; it has to find it by itself within the 2000 ms
    // allowed below.
    ASSERT_TRUE(store.write("request.json", consentRequest(*bridge, loop.now(), id).dump()));
    ASSERT_TRUE(loop.runUntil([&] { return !presented.empty(); }, 2000));
    EXPECT_EQ(presented[0], id);
    ASSERT_TRUE(loop.runUntil([&] { return exists(file("response.json")); }, 2000));
    auto response = Json::parse(readFile(file("response.json")));
    // The whole object is compared, so an additional or missing key in the response fails as well.
    EXPECT_EQ(response, (Json{{"version", 1}, {"appInstanceId", bridge->instance()}, {"nonce", bridge->nonce()},
                              {"requestId", id}, {"status", "opened"}}));

    // The person presses Escape: the window ends cancelled.
    consentWindow->ended(ReceiverConsentOutcome::cancelled);
    // Read with no turn of the loop in between: the final status is on disk by the time ended
    // returns, replacing "opened".
    response = Json::parse(readFile(file("response.json")));
    EXPECT_EQ(response["status"], "cancelled");
    EXPECT_FALSE(bridge->presenting());
    // The same request, still on disk, is neither shown nor answered again.
    bridge->requestMayHaveChanged(true);
    loop.advance(2000);
    EXPECT_EQ(presented.size(), 1u);
    EXPECT_EQ(Json::parse(readFile(file("response.json")))["status"], "cancelled");
}

// Whatever ended a request, the file the service leaves in place gets no
// second answer: a callback none at all, the others the one they had.
TEST_F(Road, EndedRequestLeftOnDiskIsNotAnsweredAgain)
{
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    struct Case {
        const char* label;
        // These run later, in the loop below, and look up consentWindow at that moment, so they
        // end the window of the current case's request.
        std::function<void()> end;
        std::optional<std::string> answer; // none: no response after "opened"
    };
    // The expired case advances by the full 120000 ms that consentRequest grants. An expiry is
    // answered "cancelled", the same as a window the person closes.
    const std::vector<Case> cases{
        {"callback", [&] { consentWindow->ended(ReceiverConsentOutcome::callback); }, std::nullopt},
        {"cancelled", [&] { consentWindow->ended(ReceiverConsentOutcome::cancelled); }, "cancelled"},
        {"failed", [&] { consentWindow->ended(ReceiverConsentOutcome::failed); }, "failed"},
        {"expired", [&] { loop.advance(120000); }, "cancelled"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The appended digit completes a UUID of 36 characters, so n has to stay below 10. A new
        // id per case is needed because a request that has ended is not shown again.
        const std::string id = "6A1F2B3C-4D5E-4F60-8172-83940516274" + std::to_string(n++);
        ASSERT_TRUE(store.write("request.json", consentRequest(*bridge, loop.now(), id).dump()));
        bridge->requestMayHaveChanged(true);
        // The list of presented ids grows over the cases, so the last entry is compared; a check
        // for non-empty would already hold from the second case on.
        ASSERT_TRUE(loop.runUntil([&] { return !presented.empty() && presented.back() == id; }, 2000));
        ASSERT_TRUE(loop.runUntil([&] { return exists(file("response.json")); }, 2000));
        ASSERT_EQ(Json::parse(readFile(file("response.json")))["requestId"], id);
        // With the "opened" answer taken away, a response file found later must have been written
        // when the request ended or afterwards. That is how the callback case can show that
        // nothing more was written.
        ASSERT_TRUE(store.remove("response.json", {}).value_or(false));
        c.end();
        EXPECT_FALSE(bridge->presenting());
        const std::size_t shown = presented.size();
        // Read again, as a change of the folder or the app coming forward has it read.
        for (int i = 0; i < 3; ++i) {
            bridge->requestMayHaveChanged(true);
            loop.advance(1000);
        }
        EXPECT_EQ(presented.size(), shown);
        if (c.answer) {
            ASSERT_TRUE(exists(file("response.json")));
            EXPECT_EQ(Json::parse(readFile(file("response.json")))["status"], *c.answer);
        } else {
            EXPECT_FALSE(exists(file("response.json")));
        }
        (void)store.remove("response.json", {});
    }
}

// With the folder watched nothing reads the request on a clock: it is read
// when the watch reports a change or the person brings the app forward, and
// an open request ends at its expiry to the millisecond.
TEST_F(Road, WatchedRequestIsReadOnItsChangeAndEndsAtItsExpiry)
{
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    bridge->requestMayHaveChanged(true);
    // With presentation held back, the request can arrive and be read while it may not be shown
    // yet.
    bridge->setAllowsPresentation(false);
    // Advancing by zero runs the work that is already due without moving the clock.
    loop.advance(0);

    const std::string id = "6A1F2B3C-4D5E-4F60-8172-839405162738";
    auto request = consentRequest(*bridge, loop.now(), id);
    // The half millisecond tests the rounding. With expiry at now + 1000.5 the request must still
    // be open at +1000 and closed at +1001; cutting the fraction off would end it a step early.
    request["expiresAt"] = static_cast<double>(loop.now()) + 1000.5;
    ASSERT_TRUE(store.write("request.json", request.dump()));
    bridge->requestMayHaveChanged(true);
    loop.advance(0);
    EXPECT_TRUE(presented.empty()) << "shown while the app is in the background";

    const std::int64_t forward = loop.now();
    bridge->setAllowsPresentation(true);
    // A limit of zero means that the held request is shown without any time passing, which the
    // comparison with forward confirms.
    ASSERT_TRUE(loop.runUntil([&] { return !presented.empty(); }, 0));
    EXPECT_EQ(presented[0], id);
    EXPECT_EQ(loop.now(), forward);

    loop.advance(1000);
    EXPECT_TRUE(bridge->presenting());
    EXPECT_EQ(closed, 0);
    loop.advance(1);
    EXPECT_FALSE(bridge->presenting());
    EXPECT_EQ(closed, 1);

    // The lease is still renewed on its heartbeat.
    const auto before = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(before);
    loop.advance(ReceiverConsentBridge::heartbeatMs);
    const auto after = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(after);
    EXPECT_GT(after->expiresAt, before->expiresAt);
}

TEST_F(Road, ConsentRequestsThatDoNotBelongHereAreLeftOrRefused)
{
    startAll();
    struct Case {
        const char* label;
        std::function<void(Json&)> change;
        std::optional<std::string> answer; // none: left unanswered
    };
    // A request with the wrong instance, key count or value type gets no answer. One that is well
    // formed and addressed to this bridge but has unusable contents is answered "failed". The last
    // case is near the edge of a signed 64-bit integer: 2^63 is about 9.22e18, so 9.3e18 no longer
    // fits, yet JSON carries it as a double.
    const std::vector<Case> cases{
        {"another instance", [](Json& r) { r["appInstanceId"] = "0f0e0d0c-0b0a-4009-8807-060504030201"; }, std::nullopt},
        {"an eleventh key", [](Json& r) { r["extra"] = 1; }, std::nullopt},
        {"receiverPid as text", [](Json& r) { r["receiverPid"] = "4242"; }, std::nullopt},
        {"a redirect other than the one inside", [](Json& r) { r["redirectURI"] = "http://127.0.0.1:53124/callback"; },
         "failed"},
        // Far outside any integer: refused, never converted.
        {"expiresAt 1e300", [](Json& r) { r["expiresAt"] = 1e300; }, "failed"},
        {"expiresAt -1e300", [](Json& r) { r["expiresAt"] = -1e300; }, "failed"},
        {"expiresAt just past 2^63", [](Json& r) { r["expiresAt"] = 9.3e18; }, "failed"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        (void)store.remove("response.json", {});
        // Each case has its own id, so silence or refusal cannot come from an earlier case having
        // used it up. The digit keeps the id at 36 characters.
        auto request = consentRequest(*bridge, loop.now(), "6A1F2B3C-4D5E-4F60-8172-83940516273" + std::to_string(n++));
        c.change(request);
        ASSERT_TRUE(store.write("request.json", request.dump()));
        // The change is not reported to the bridge, so it gets a second to find the file by
        // itself.
        loop.advance(1000);
        EXPECT_TRUE(presented.empty());
        if (c.answer) {
            ASSERT_TRUE(exists(file("response.json")));
            EXPECT_EQ(Json::parse(readFile(file("response.json")))["status"], *c.answer);
        } else {
            EXPECT_FALSE(exists(file("response.json")));
        }
    }
}

// The quit hands the account to the service; the test answers as the service.
// Only a confirmed hand-over takes the lease away with the app; any other
// answer leaves a fresh "locked" lease under a new owner.
class Quit : public Road, public ::testing::WithParamInterface<const char*> {};

TEST_P(Quit, HandsTheAccountOverAndOnlyAConfirmedHandOverRemovesTheLease)
{
    const std::string status = GetParam();
    startAll();
    const auto before = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(before);
    ASSERT_EQ(before->accountId, "acct-1");

    // Beginning the attempt already marks the bridge as quitting and blocks a second one; the
    // detach request is written once start is called.
    auto attempt = bridge->beginTermination();
    ASSERT_TRUE(attempt);
    EXPECT_TRUE(bridge->quitting());
    EXPECT_FALSE(bridge->beginTermination()) << "a second quit gets no second attempt";
    attempt->start();
    ASSERT_TRUE(TestSupport::waitUntil([&] { return exists(file("lifecycle-request.json")); }));
    const auto request = Json::parse(readFile(file("lifecycle-request.json")));
    EXPECT_EQ(request["operation"], "detach");
    EXPECT_EQ(request["appInstanceId"], bridge->instance());
    EXPECT_EQ(request["nonce"], bridge->nonce());
    EXPECT_EQ(request["appPid"], ::getpid());
    EXPECT_EQ(request["receiverPid"], helperPid);
    EXPECT_EQ(request["endpoint"], endpoint);
    EXPECT_EQ(request["accountId"], "acct-1");
    // The hand-over request is short-lived: 5 seconds from the loop's clock, which this wait does
    // not advance.
    EXPECT_EQ(request["expiresAt"], loop.now() + 5000);
    const std::string id = request["requestId"];
    EXPECT_TRUE(Crypto::isUuid(id));
    EXPECT_EQ(id.find_first_of("abcdef"), std::string::npos) << "upper-case text";

    // The answer repeats the request id, instance id and nonce of the request, which tie it to
    // this attempt; only the status differs between the two runs.
    ASSERT_TRUE(store.write("lifecycle-response.json",
                            Json{{"version", 1}, {"requestId", id}, {"appInstanceId", bridge->instance()},
                                 {"nonce", bridge->nonce()}, {"status", status}}
                                .dump()));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return attempt->result().has_value(); }));
    // The attempt's result is handed back to the bridge before it stops. The lease file is
    // inspected after both steps, so the checks see what a quit leaves on disk.
    bridge->finishTermination(*attempt);
    bridge->stop();
    if (status == "detached") {
        EXPECT_TRUE(bridge->terminationPrepared());
        EXPECT_FALSE(exists(file("app.json")));
    } else {
        EXPECT_FALSE(bridge->terminationPrepared());
        const auto after = ReceiverOwnerLease::decode(readFile(file("app.json")));
        ASSERT_TRUE(after);
        EXPECT_EQ(after->phase, "locked");
        EXPECT_FALSE(after->accountId);
        EXPECT_NE(after->appInstanceId, before->appInstanceId);
    }
}
// "detached" is the confirming answer; "busy" stands in for the others.
INSTANTIATE_TEST_SUITE_P(Answers, Quit, ::testing::Values("detached", "busy"));

} // namespace
