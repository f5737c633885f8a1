/*
 * Drives the account onboarding on a loop whose clock the tests move themselves, against a fake
 * web service and a fake receiver. A typical test sets how the fakes answer, starts the road, runs
 * the loop until a state or a request appears, and then reads the result from the onboarding
 * object, the recorded calls and the files on disk. The request file with the tokens is a thread
 * through many tests: however a preparation ends, it must be gone. The last tests hold the owner
 * check on its worker thread to see what happens in the meantime.
 */
#include "OnboardingFixture.h"
#include "support/TimeScale.h"

#include <sys/wait.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unistd.h>

using namespace OnboardingTest;

namespace {

// Holds the credential while the receiver is asked to take it over. The store takes this bare
// name; checks on disk go through file().
constexpr const char* bootstrapRequest = "account-bootstrap-request.json";

// Keeps order and repeats, so a stage that is passed twice shows up twice in the comparison.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& stages)
{
    std::vector<std::string> out;
    for (const auto& [name, bytes] : stages) out.push_back(name);
    return out;
}

TEST_F(Road, AutomaticPreparationPassesEveryStageRecordsEachAndLeavesNoTokens)
{
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));

    // "readyOwnerRecheck" belongs here twice: the owner is checked on both sides of the account
    // refresh.
    EXPECT_EQ(names(stages), (std::vector<std::string>{
                                 "ownerVerification", "identity", "identityRecheck", "challenge", "proofValidation",
                                 "session", "credentialValidation", "receiverOwnerRecheck", "receiverDelivery",
                                 "receiverWaiting", "responseMatched", "readyOwnerRecheck", "readyAccountRefresh",
                                 "readyOwnerRecheck", "readyGenerationCheck", "readyCommitted"}));
    for (const auto& [name, bytes] : stages) {
        SCOPED_TRACE(name);
        const auto record = StrictJson::parseObject(bytes);
        ASSERT_TRUE(record);
        EXPECT_EQ((*record)["stage"], name);
    }
    // The record as written after the commit, byte for byte.
    const auto last = readFile(file("preparation-status.json"));
    // The time is read back from the record itself because the test does not fix it in advance.
    // All the other bytes, the key order included, are compared with text built here.
    const auto at = StrictJson::parseObject(last).value()["updatedAtMs"].get<std::int64_t>();
    EXPECT_EQ(last, "{\"acceptedClicks\":0,\"attempt\":1,\"errorKind\":\"none\",\"generationMatches\":true,"
                    "\"identityWorkerRunning\":false,\"instanceMatches\":true,\"lastClick\":\"none\",\"lastClickAtMs\":0,"
                    "\"mainPid\":" + std::to_string(::getpid()) + ",\"nonceMatches\":true,\"outcome\":\"prepared\","
                    "\"requestMatches\":true,\"responsePrepared\":true,\"responseSeen\":true,"
                    "\"responseVersionMatches\":true,\"stage\":\"readyCommitted\",\"updatedAtMs\":" + std::to_string(at)
                    + ",\"version\":1}");
    EXPECT_EQ(stages.back().second, last);

    EXPECT_TRUE(web.signatureValid);
    EXPECT_EQ(identityReads, 1);
    EXPECT_FALSE(lastInteractive) << "an existing registration is read without asking the person";
    ASSERT_EQ(receiver.bootstrapRequests.size(), 1u);
    const auto& request = receiver.bootstrapRequests[0];
    // The exact counts, here and for the credential below, make an added or dropped field fail the
    // test even when the named fields are right.
    EXPECT_EQ(request.size(), 13u);
    EXPECT_EQ(request["operation"], "account-bootstrap");
    EXPECT_EQ(request["appInstanceId"], bridge->instance());
    EXPECT_EQ(request["nonce"], bridge->nonce());
    EXPECT_EQ(request["appPid"], ::getpid());
    EXPECT_EQ(request["receiverPid"], helperPid);
    EXPECT_EQ(request["credential"]["access_token"], "ACCESS-SECRET");
    EXPECT_EQ(request["credential"].size(), 14u);
    EXPECT_TRUE(Crypto::isUuid(request["requestId"].get<std::string>()));
    // The request id must have no lower-case hex digit. The app instance id follows the opposite
    // rule: the lease test below refuses it in upper case.
    EXPECT_EQ(request["requestId"].get<std::string>().find_first_of("abcdef"), std::string::npos);
    EXPECT_FALSE(exists(file(bootstrapRequest))) << "the tokens left the disk with the commit";
    EXPECT_FALSE(onboarding->lastError());

    // Heartbeats on a prepared account make no web call for the preparation.
    const auto before = web.calls.size();
    // Twelve seconds hold at least two of the 5-second heartbeats. Policy reads go on by
    // themselves, so they are the one call allowed here.
    loop.advance(12000);
    for (std::size_t i = before; i < web.calls.size(); ++i) EXPECT_EQ(web.calls[i], "GET /api/desktop-receiver/policy");
    EXPECT_EQ(onboarding->state(), "prepared");
}

TEST_F(Road, NoRegistrationWaitsForThePersonThenAsksTheKeychainInteractively)
{
    // Without a device id there is no registration to read, so the automatic start is held back.
    // Several heartbeats pass in the 20 seconds, yet help is offered once and no web call is made.
    receiver.deviceID.reset();
    startAll();
    loop.advance(20000);
    EXPECT_EQ(onboarding->state(), "needsSetup");
    EXPECT_EQ(helpOffered, 1);
    EXPECT_TRUE(web.calls.empty());
    onboarding->retry();
    ASSERT_TRUE(runUntilState("prepared"));
    EXPECT_TRUE(lastInteractive);
    // The retry counts as the one click; the automatic run above records 0.
    EXPECT_EQ(onboarding->diagnostic().acceptedClicks, 1);
}

// Views lay themselves out again on every word: a heartbeat, an account check
// or a policy sync that changes nothing tells them nothing, while the
// receiver's account file or a state that does change is still told.
TEST_F(Road, OnlyRealChangesAreToldToTheViews)
{
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    int told = 0;
    // The callback already in place is kept and called after the count, so what it does for the
    // other checks goes on.
    auto recordStages = onboarding->preparationDidChange;
    onboarding->preparationDidChange = [&] {
        ++told;
        recordStages();
    };
    const auto calls = web.calls.size();
    loop.advance(60000);
    // Each policy read is followed by an account check, and heartbeats ran throughout.
    ASSERT_GE(web.calls.size() - calls, 3u);
    EXPECT_EQ(onboarding->state(), "prepared");
    EXPECT_EQ(told, 0);

    // The receiver forgets its device: the state changes and is told; the
    // heartbeats after it are silent again.
    receiver.deviceID.reset();
    // One heartbeat is enough for the missing device to be noticed. The change may be told more
    // than once, so the check below asks for at least one and the count then starts again from
    // zero.
    loop.advance(ReceiverConsentBridge::heartbeatMs);
    EXPECT_EQ(onboarding->state(), "needsSetup");
    EXPECT_GE(told, 1);
    told = 0;
    loop.advance(20000);
    EXPECT_EQ(told, 0);

    // Signed out, the state stays while the receiver's device comes back,
    // which the views show in their titles: told once.
    signedIn.reset();
    bool checked = false;
    // The answer arrives through a callback, so the loop has to run until it has been given before
    // the state can be read.
    bridge->refreshAccount([&](auto) { checked = true; });
    ASSERT_TRUE(loop.runUntil([&] { return checked; }));
    EXPECT_EQ(onboarding->state(), "signedOut");
    told = 0;
    receiver.deviceID = identity->deviceID();
    loop.advance(ReceiverConsentBridge::heartbeatMs);
    EXPECT_EQ(told, 1);
    EXPECT_TRUE(onboarding->hasExistingConnection());
    EXPECT_EQ(onboarding->state(), "signedOut");
}

TEST_F(Road, AccountChangeWhileWaitingWithdrawsTheRequestAndStartsAfresh)
{
    // A silent receiver keeps the preparation waiting with the token file on disk, which is the
    // moment when a change of account could leave the old tokens behind.
    receiver.answer = FakeReceiver::Answer::silent;
    startAll();
    ASSERT_TRUE(loop.runUntil([&] { return receiver.bootstrapRequests.size() == 1; }));
    ASSERT_TRUE(exists(file(bootstrapRequest)));
    const auto oldInstance = bridge->instance();

    signedIn = ReceiverShellAccount{"acct-2", "Other"};
    bool checked = false;
    bridge->refreshAccount([&](auto) { checked = true; });
    ASSERT_TRUE(loop.runUntil([&] { return checked; }));
    EXPECT_FALSE(exists(file(bootstrapRequest))) << "the old account's tokens are withdrawn";
    EXPECT_NE(bridge->instance(), oldInstance);
    const auto lease = ReceiverOwnerLease::decode(readFile(file("app.json")));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->accountId, "acct-2");
    EXPECT_EQ(lease->appInstanceId, bridge->instance());
    // A fresh record for the new account; the old attempt's error never lands in it.
    loop.advance(1000);
    EXPECT_NE(onboarding->diagnostic().errorKind, ReceiverPreparationDiagnostic::ErrorKind::contextChanged);
    // A 2 would mean that the count went on from the old account. Whether it is 0 or 1 depends on
    // whether the new account's preparation has begun by now.
    EXPECT_LE(onboarding->diagnostic().attempt, 1);
}

TEST_F(Road, NotFoundShowsUnsupportedAndTriesAgainAfterTheBackOff)
{
    // Only one failure is queued, so the first challenge ends in "unsupported" and the automatic
    // attempt after it can go through. The state is therefore not a final one.
    web.challengeFailures.push_back({ReceiverWebFailure::Kind::http, 404});
    startAll();
    ASSERT_TRUE(runUntilState("unsupported"));
    EXPECT_EQ(onboarding->lastError(), "현재 서버에서 자동 연결을 준비할 수 없습니다.");
    EXPECT_EQ(onboarding->diagnostic().httpStatus, 404);
    EXPECT_EQ(readFile(file("preparation-status.json")).find("\"httpStatus\":404") != std::string::npos, true);
    ASSERT_TRUE(runUntilState("prepared"));
    EXPECT_EQ(receiver.bootstrapRequests.size(), 1u);
}

TEST_F(Road, QuietRetriesBackOffUntilTheRepairGraceIsUsedUp)
{
    // Twenty failures are more than the test can use up. Seven waits take at least 2 + 4 + 8 + 16
    // + 32 + 32 + 32 = 126 seconds, so the 120-second mark is passed by the eighth call at the
    // latest.
    for (int i = 0; i < 20; ++i) web.challengeFailures.push_back({ReceiverWebFailure::Kind::http, 503});
    startAll();
    ASSERT_TRUE(loop.runUntil([&] { return web.calls.size() == 1 && !onboarding->preparing(); }));
    EXPECT_EQ(onboarding->state(), "preparing");
    EXPECT_FALSE(onboarding->lastError()) << "an automatic failure is quiet at first";
    ASSERT_TRUE(runUntilState("needsRepair", 400000));
    const auto& times = web.callTimes;
    ASSERT_GE(times.size(), 4u);
    // Each start waits the doubling back-off (2 to 32 seconds), then the next 5-second heartbeat.
    for (std::size_t i = 1; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        // The shift stops at 5: i = 1 gives 2 seconds, i = 3 gives 8, and i = 5 and above give 32,
        // so the limit of 60 is not reached. For i = 3 the gap must lie between 8 and 13.3
        // seconds: the back-off, one heartbeat and 300 ms of slack.
        const std::int64_t backOff = std::min<std::int64_t>(std::int64_t{1} << std::min<std::size_t>(i, 5), 60) * 1000;
        EXPECT_GE(times[i] - times[i - 1], backOff);
        EXPECT_LE(times[i] - times[i - 1], backOff + 5300);
    }
    // Shown from the first failure that is at least the third and 120 seconds after the first.
    EXPECT_GE(times.back() - times.front(), 120000);
    // The failure before the last one came too early to be shown, so the last is the first that
    // qualifies.
    EXPECT_LT(times[times.size() - 2] - times.front(), 120000);
    EXPECT_EQ(onboarding->lastError(),
              "서버 연결 준비를 완료하지 못했습니다. 모브라의 로그인 상태를 확인한 뒤 다시 시도해 주세요.");
    EXPECT_EQ(helpOffered, 1);
}

TEST_F(Road, CancelWithdrawsTheRequestAndNothingStartsUntilRetry)
{
    receiver.answer = FakeReceiver::Answer::silent;
    startAll();
    ASSERT_TRUE(loop.runUntil([&] { return receiver.bootstrapRequests.size() == 1; }));
    onboarding->cancelPreparation();
    EXPECT_FALSE(exists(file(bootstrapRequest)));
    EXPECT_EQ(onboarding->state(), "needsRepair");
    EXPECT_EQ(onboarding->lastError(),
              "연결 준비를 취소했습니다. 자동으로 다시 요청하지 않습니다. 키링 창이 열려 있다면 직접 닫아 주세요.");
    EXPECT_EQ(onboarding->diagnostic().outcome, ReceiverPreparationDiagnostic::Outcome::cancelled);
    const auto calls = web.calls.size();
    // A minute is about twelve heartbeats, each of which would otherwise be a chance to start
    // again.
    loop.advance(60000);
    EXPECT_EQ(web.calls.size(), calls) << "heartbeats do not restart a cancelled preparation";
    EXPECT_EQ(onboarding->state(), "needsRepair");

    // The answer has to be switched before the retry, or the new request would wait in silence
    // like the first.
    receiver.answer = FakeReceiver::Answer::prepared;
    onboarding->retry();
    ASSERT_TRUE(runUntilState("prepared"));
    EXPECT_FALSE(exists(file(bootstrapRequest)));
}

TEST_F(Road, EveryEndingOfAWaitRemovesTheTokens)
{
    struct Case {
        const char* label;
        FakeReceiver::Answer answer;
        ReceiverPreparationDiagnostic::ErrorKind kind;
    };
    for (const Case& c : {Case{"retry", FakeReceiver::Answer::retry, ReceiverPreparationDiagnostic::ErrorKind::retry},
                          Case{"refused", FakeReceiver::Answer::rejected, ReceiverPreparationDiagnostic::ErrorKind::receiverRejected},
                          Case{"no generation", FakeReceiver::Answer::preparedWithoutGeneration,
                               ReceiverPreparationDiagnostic::ErrorKind::generationMismatch},
                          Case{"no answer", FakeReceiver::Answer::silent, ReceiverPreparationDiagnostic::ErrorKind::timeout}}) {
        SCOPED_TRACE(c.label);
        receiver.answer = c.answer;
        // Without this the wait below would be satisfied at once by the request of the case
        // before.
        receiver.bootstrapRequests.clear();
        // The road is started once, by the first case. Each later case begins as a person's retry
        // on the same onboarding object, so what an earlier ending left behind would show here.
        if (!bridge->started()) startAll();
        else onboarding->retry();
        ASSERT_TRUE(loop.runUntil([&] { return !receiver.bootstrapRequests.empty(); }));
        // The silent case ends only when the wait itself runs out, so the limit here has to be
        // longer than that wait.
        ASSERT_TRUE(loop.runUntil([&] { return !onboarding->preparing(); }, 40000));
        EXPECT_EQ(onboarding->diagnostic().errorKind, c.kind);
        EXPECT_FALSE(exists(file(bootstrapRequest)));
        (void)store.remove("account-bootstrap-response.json", {});
    }
}

TEST_F(Road, ARemovalTheStoreRefusedIsRetriedOnTheNextUpdate)
{
    receiver.answer = FakeReceiver::Answer::silent;
    startAll();
    ASSERT_TRUE(loop.runUntil([&] { return receiver.bootstrapRequests.size() == 1; }));
    // The store refuses a file that its group may read, so the removal on cancelling fails and the
    // tokens stay. This is how the test produces a removal that must be remembered and tried
    // again.
    ASSERT_EQ(::chmod(file(bootstrapRequest).c_str(), 0640), 0);
    onboarding->cancelPreparation();
    EXPECT_TRUE(exists(file(bootstrapRequest))) << "the store touches no file of the wrong mode";
    ASSERT_EQ(::chmod(file(bootstrapRequest).c_str(), 0600), 0);
    // Long enough for the next 5-second heartbeat, whose update makes the second attempt.
    loop.advance(5500);
    EXPECT_FALSE(exists(file(bootstrapRequest)));
}

TEST_F(Road, ARemovalOfAPolicyRequestTheStoreRefusedIsRetriedOnTheNextUpdate)
{
    const std::string request = file("account-policy-request.json");
    // The service says off while the local policy says on, so a policy request is due. The silent
    // receiver set below leaves it lying on disk for the rest of the test.
    web.serverReplies = false;
    writeLocalPolicy(true, false, 2);
    receiver.policyAnswer = FakeReceiver::PolicyAnswer::silent;
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    ASSERT_TRUE(loop.runUntil([&] { return exists(request); }));
    ASSERT_EQ(::chmod(request.c_str(), 0640), 0);
    // An update without an account withdraws the request. It is called directly, so the first try
    // and the second one below happen without moving the clock.
    onboarding->update(std::nullopt);
    EXPECT_TRUE(exists(request)) << "the store touches no file of the wrong mode";
    ASSERT_EQ(::chmod(request.c_str(), 0600), 0);
    onboarding->update(std::nullopt);
    EXPECT_FALSE(exists(request));
}

// Returns the pid of a child that has ended and been reaped. Without the waitpid the child would
// stay a zombie, whose pid still counts as existing. The child leaves through _exit so that it
// runs none of the test program's exit handlers.
pid_t deadPid()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

TEST_F(Road, StartRemovesRequestsLeftByADesktopAppThatIsGone)
{
    ASSERT_TRUE(store.prepare());
    struct Case {
        const char* label;
        std::int32_t pid;
        std::int64_t expiresAt;
        bool removed;
    };
    // The leftovers differ only in pid and deadline. A file goes when its writer is gone or its
    // deadline has passed. One with this process's own pid goes too: the new object has written
    // nothing yet, so the file must come from an earlier run with the same number. The parent
    // process serves as a live writer that is not this one.
    const std::int64_t now = loop.now();
    for (const Case& c : {Case{"writer gone", deadPid(), now + 20000, true},
                          Case{"this pid before a restart", ::getpid(), now + 20000, true},
                          Case{"live writer, deadline passed", ::getppid(), now - 1, true},
                          Case{"live writer, deadline ahead", ::getppid(), now + 20000, false}}) {
        SCOPED_TRACE(c.label);
        const Json leftover{{"version", 1}, {"operation", "account-bootstrap"}, {"requestId", "A1B2C3D4-0000-4000-8000-000000000001"},
                            {"nonce", std::string(43, 'n')}, {"appPid", c.pid}, {"expiresAt", c.expiresAt},
                            {"credential", {{"access_token", "ACCESS-SECRET"}}}};
        ASSERT_TRUE(store.write(bootstrapRequest, leftover.dump()));
        ReceiverAccountOnboarding::Ports op;
        op.loop = loop.ports();
        op.receiver = receiver.ports(root);
        op.pid = ::getpid();
        // Start-up cleaning is all that is tested here, so the identity is simply reported as
        // unavailable.
        op.readIdentity = [](const auto&, bool) -> std::expected<ReceiverBootstrapIdentity, ReceiverBootstrapKeychain::Failure> {
            return std::unexpected(ReceiverBootstrapKeychain::Failure::unavailable);
        };
        ReceiverAccountOnboarding fresh(std::move(op));
        fresh.start();
        // The loop has not run since start(), so the removal must have happened inside that call.
        EXPECT_EQ(exists(file(bootstrapRequest)), !c.removed);
        (void)store.remove(bootstrapRequest, {});
    }
}

TEST_F(Road, KeychainFailureLatchesUntilThePersonRetries)
{
    keychainFailure = ReceiverBootstrapKeychain::Failure::cancelledOrDenied;
    startAll();
    ASSERT_TRUE(runUntilState("needsRepair"));
    EXPECT_EQ(onboarding->lastError(), ReceiverBootstrapKeychain::message(ReceiverBootstrapKeychain::Failure::cancelledOrDenied));
    // Thirty seconds of heartbeats must not read the keychain again. A person who has just refused
    // would otherwise be asked over and over; only the retry below lifts the block.
    const int reads = identityReads;
    loop.advance(30000);
    EXPECT_EQ(identityReads, reads);
    keychainFailure.reset();
    onboarding->retry();
    ASSERT_TRUE(runUntilState("prepared"));
}

TEST_F(Road, PolicyOffOnTheServerIsRelayedAndApplied)
{
    web.serverReplies = false;
    web.revision = 7;
    // The local policy is on, paused and at revision 3, against off at revision 7 on the service.
    // The request must carry the new switch, keep the local pause and name 3 as the revision it
    // expects to replace; the 7 appears only inside the service's own policy.
    writeLocalPolicy(true, true, 3);
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->policySyncStatus().lastAppliedAtMs.has_value(); }));
    ASSERT_EQ(receiver.policyRequests.size(), 1u);
    const auto& r = receiver.policyRequests[0];
    EXPECT_EQ(r.size(), 15u);
    EXPECT_EQ(r["operation"], "policy");
    EXPECT_EQ(r["automaticReplies"], false);
    EXPECT_EQ(r["expectedRevision"], 3);
    EXPECT_EQ(r["paused"], true);
    EXPECT_EQ(r["generation"], *receiver.generation);
    EXPECT_EQ(r["serverPolicy"], (Json{{"version", 1}, {"account_id", "acct-1"}, {"automatic_replies", false}, {"revision", 7}}));
    EXPECT_EQ(r["expiresAt"].get<std::int64_t>() - loop.now() <= 30000, true);
    EXPECT_FALSE(exists(file("account-policy-request.json")));
    EXPECT_FALSE(onboarding->policySyncStatus().message());
}

TEST_F(Road, PolicyRequestOnlyWhenTheReceiverIsBehind)
{
    struct Case {
        const char* label;
        bool server;
        std::int64_t revision;
        bool local;
        // Empty when no request may be sent, otherwise the value that the request must carry.
        std::optional<bool> relayed;
    };
    // A service that says on at revision 0 does not overrule a local off, but the same answer at
    // revision 3 does. When both sides agree there is nothing to send, whatever the revision.
    for (const Case& c : {Case{"service on at revision 0 keeps local off", true, 0, false, std::nullopt},
                          Case{"service on above revision 0", true, 3, false, true},
                          Case{"both off", false, 5, false, std::nullopt}}) {
        SCOPED_TRACE(c.label);
        receiver.policyRequests.clear();
        web.serverReplies = c.server;
        web.revision = c.revision;
        writeLocalPolicy(c.local, false, 1);
        if (!bridge->started()) {
            startAll();
            ASSERT_TRUE(runUntilState("prepared"));
        }
        // Leaves time for a further policy read with the values of this case. The requests were
        // cleared above, so the count belongs to this case alone.
        loop.advance(16000);
        if (c.relayed) {
            ASSERT_EQ(receiver.policyRequests.size(), 1u);
            EXPECT_EQ(receiver.policyRequests[0]["automaticReplies"], *c.relayed);
        } else {
            EXPECT_TRUE(receiver.policyRequests.empty());
        }
    }
}

TEST_F(Road, PolicyFailuresThatPersistAreShownUntilASyncSucceeds)
{
    web.serverReplies = false;
    writeLocalPolicy(true, false, 2);
    // Every request is turned down, so the difference remains and each further sync adds to the
    // run of failures.
    receiver.policyAnswer = FakeReceiver::PolicyAnswer::refused;
    int changes = 0;
    onboarding->policySyncDidChange = [&] { ++changes; };
    startAll();
    ASSERT_TRUE(runUntilState("prepared"));
    // Stops at exactly two failures to show that the message is still held back, before the loop
    // goes on to the point where it appears.
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->policySyncStatus().consecutiveFailures == 2; }));
    EXPECT_FALSE(onboarding->policySyncStatus().message()) << "one or two failures stay quiet";
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->policySyncStatus().persistent(); }));
    EXPECT_TRUE(onboarding->policySyncStatus().serverOffLocalOn);
    EXPECT_EQ(onboarding->policySyncStatus().message(),
              "서버에서 자동 답장을 껐지만 이 컴퓨터에 반영하지 못했습니다. 이 컴퓨터가 계속 자동으로 답장할 수 있으니 연결 상태를 확인해 주세요.");
    EXPECT_GE(changes, 3);
    EXPECT_FALSE(exists(file("account-policy-request.json")));

    // A single success clears the count and the message together.
    receiver.policyAnswer = FakeReceiver::PolicyAnswer::applied;
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->policySyncStatus().consecutiveFailures == 0; }));
    EXPECT_FALSE(onboarding->policySyncStatus().message());
}

TEST_F(Road, StopEndsEverythingAndRetryOnlyReportsIt)
{
    receiver.answer = FakeReceiver::Answer::silent;
    startAll();
    ASSERT_TRUE(loop.runUntil([&] { return receiver.bootstrapRequests.size() == 1; }));
    onboarding->stop();
    EXPECT_FALSE(exists(file(bootstrapRequest)));
    const auto calls = web.calls.size();
    // The token file was already gone when stop() returned. These 30 seconds show that no
    // heartbeat, retry or policy read is left running.
    loop.advance(30000);
    EXPECT_EQ(web.calls.size(), calls);
    onboarding->retry();
    EXPECT_EQ(onboarding->lastError(), "현재 연결 준비가 중단된 상태입니다. 모브라를 다시 연 뒤 확인해 주세요.");
}

} // namespace

namespace {

// Writes each lease by hand and calls update() directly. The road is not started, so no heartbeat
// replaces app.json between the write and the check.
TEST_F(Road, LeaseIsCheckedBeforeAnyPreparationStarts)
{
    using Kind = ReceiverPreparationDiagnostic::ErrorKind;
    ASSERT_TRUE(store.prepare());
    const std::string instance = "0f0e0d0c-0b0a-4009-8807-060504030201";
    struct Case {
        const char* label;
        std::int64_t aheadMs;
        std::string instance;
        std::size_t nonceBytes;
        std::int32_t pid;
        std::optional<Kind> failure; // none: the preparation starts
    };
    const std::int32_t self = ::getpid();
    // The limits are tried from both sides. A lease may run 30000 ms ahead but not 30001, and one
    // expiring at this very moment is refused. A nonce may have 32 to 128 bytes, both ends
    // included. The instance must be lower case and the pid must be this process's own.
    const std::vector<Case> cases{
        {"30000 ms ahead", 30000, instance, 43, self, std::nullopt},
        {"30001 ms ahead", 30001, instance, 43, self, Kind::leaseInvalid},
        {"expiring now", 0, instance, 43, self, Kind::leaseInvalid},
        {"nonce of 32 bytes", 10000, instance, 32, self, std::nullopt},
        {"nonce of 128 bytes", 10000, instance, 128, self, std::nullopt},
        {"nonce of 31 bytes", 10000, instance, 31, self, Kind::contextInvalid},
        {"nonce of 129 bytes", 10000, instance, 129, self, Kind::contextInvalid},
        {"upper-case instance", 10000, "0F0E0D0C-0B0A-4009-8807-060504030201", 43, self, Kind::contextInvalid},
        {"another app's lease", 10000, instance, 43, self + 1, Kind::ownerChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Signing out ends whatever the case before has started, so each lease meets an onboarding
        // object with no preparation running.
        onboarding->update(std::nullopt);
        const ReceiverOwnerLease lease{c.instance, std::string(c.nonceBytes, 'n'), c.pid, endpoint, std::string("acct-1"),
                                       loop.now() + c.aheadMs};
        // The lease has to be on disk before the update below, which decides by it whether to
        // start.
        ASSERT_TRUE(store.write("app.json", lease.encode()));
        onboarding->update(signedIn);
        if (c.failure) {
            EXPECT_FALSE(onboarding->preparing());
            // A refused lease is a quiet failure: the state still reads "preparing" although
            // nothing runs, and the reason is found only in the diagnostic.
            EXPECT_EQ(onboarding->state(), "preparing");
            EXPECT_EQ(onboarding->diagnostic().stage, ReceiverPreparationDiagnostic::Stage::context);
            EXPECT_EQ(onboarding->diagnostic().errorKind, *c.failure);
        } else {
            EXPECT_TRUE(onboarding->preparing());
        }
    }
    onboarding->update(std::nullopt);
    loop.advance(100);
}

} // namespace

namespace {

using OwnerFailure = ReceiverConsentOwner::BootstrapOwnerFailure;

// An owner check that takes as long as the test wants: it holds on its worker
// until released. The waits' limits only keep a broken build from hanging.
class SlowOwnerCheck {
public:
    // The function returned holds a pointer to this object, which must stay where it is while the
    // function may be called. The result is not cleared after use, so later calls on the same
    // check return at once with the same answer. If the wait runs out, the call reports a failure,
    // never a pass.
    std::function<std::expected<void, OwnerFailure>(std::int32_t)> port()
    {
        return [this](std::int32_t) {
            std::unique_lock lock(mutex_);
            entered_ = true;
            thread_ = std::this_thread::get_id();
            wake_.notify_all();
            wake_.wait_for(lock, TestSupport::scaled(std::chrono::seconds(30)), [&] { return result_.has_value(); });
            return result_.value_or(std::unexpected(OwnerFailure{}));
        };
    }
    // Blocks the test thread until a worker is inside the check, then gives that worker's id, or
    // nothing if none arrives in time.
    std::optional<std::thread::id> entered()
    {
        std::unique_lock lock(mutex_);
        if (!wake_.wait_for(lock, TestSupport::scaled(std::chrono::seconds(30)), [&] { return entered_; })) return std::nullopt;
        return thread_;
    }
    void release(std::expected<void, OwnerFailure> result)
    {
        {
            // The result is set under the lock that the worker tests it with, so the wake-up
            // cannot fall between its test and its wait.
            std::lock_guard lock(mutex_);
            result_ = result;
        }
        wake_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    bool entered_ = false;
    std::thread::id thread_;
    std::optional<std::expected<void, OwnerFailure>> result_;
};

// The road with owner checks that hold: they outlive every worker that may call them.
class SlowOwnerRoad : public Road {
public:
    // Each case needs a new check, because one that has been entered and released stays that way.
    SlowOwnerCheck& slowCheck()
    {
        auto& check = checks.emplace_back();
        receiver.verifyOwner = check.port();
        return check;
    }

    // Starts the person's preparation and holds it in its owner check; the
    // loop must keep serving while the check runs, and nothing may proceed.
    void holdInOwnerCheck(SlowOwnerCheck& check)
    {
        // Signs the account in again, which matters after a case that ended by signing out.
        onboarding->update(signedIn);
        // Counted before the retry, so that the wait below sees the worker this retry starts and
        // not an earlier one.
        const auto workers = loop.workersStarted();
        onboarding->retry();
        ASSERT_TRUE(loop.runUntil([&] { return loop.workersStarted() > workers; }));
        const auto thread = check.entered();
        ASSERT_TRUE(thread);
        EXPECT_NE(*thread, std::this_thread::get_id()) << "the signatures are read off the owning thread";

        bool fired = false;
        loop.schedule(0, [&] { fired = true; });
        EXPECT_TRUE(loop.runUntil([&] { return fired; }, 0)) << "the loop serves while the check runs";

        // A further update during the check must neither start a second preparation nor move this
        // one past its first stage.
        onboarding->update(signedIn);
        EXPECT_TRUE(onboarding->preparing());
        EXPECT_EQ(onboarding->diagnostic().stage, ReceiverPreparationDiagnostic::Stage::ownerVerification);
        EXPECT_EQ(identityReads, 0) << "no step runs before the check passes";
        EXPECT_TRUE(web.calls.empty());
    }

    // A deque leaves its elements in place when it grows, which the references handed out and the
    // pointers inside the ports rely on.
    std::deque<SlowOwnerCheck> checks;
};

TEST_F(SlowOwnerRoad, OwnerCheckRunsOffTheLoopAndAPreparationGoesOnOnlyOnceItPasses)
{
    struct Case {
        const char* label;
        std::expected<void, OwnerFailure> result;
        const char* state;
        ReceiverPreparationDiagnostic::ErrorKind errorKind;
    };
    using Kind = ReceiverConsentOwner::BootstrapOwnerFailureKind;
    // The passing case has to come last. The identity reads and web calls are not reset between
    // cases, and the failing ones expect both to be still at zero.
    const std::vector<Case> cases{
        {"signature rejected", std::unexpected(OwnerFailure{Kind::signature, ReceiverConsentOwner::signatureInvalid}),
         "needsSetup", ReceiverPreparationDiagnostic::ErrorKind::signatureRejected},
        {"owner gone", std::unexpected(OwnerFailure{Kind::owner, 0}), "needsSetup",
         ReceiverPreparationDiagnostic::ErrorKind::ownerUnavailable},
        {"unsupported", std::unexpected(OwnerFailure{Kind::unsupported, 0}), "needsSetup",
         ReceiverPreparationDiagnostic::ErrorKind::ownershipRejected},
        {"passes", {}, "prepared", ReceiverPreparationDiagnostic::ErrorKind::none},
    };
    // Without a registration nothing starts by itself, so each preparation here is the one begun
    // by the retry in holdInOwnerCheck().
    receiver.deviceID.reset();
    startAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto& check = slowCheck();
        holdInOwnerCheck(check);

        check.release(c.result);
        ASSERT_TRUE(loop.runUntil([&] { return !onboarding->preparing(); }));
        EXPECT_EQ(onboarding->state(), c.state);
        EXPECT_EQ(onboarding->diagnostic().errorKind, c.errorKind);
        if (c.result) {
            EXPECT_EQ(identityReads, 1);
            EXPECT_EQ(receiver.bootstrapRequests.size(), 1u);
        } else {
            EXPECT_EQ(identityReads, 0) << "a failed check fails closed";
            EXPECT_TRUE(web.calls.empty());
            EXPECT_EQ(onboarding->lastError(), onboarding->diagnostic().failureMessage());
        }
    }
}

TEST_F(SlowOwnerRoad, ALateOwnerCheckOfAnEndedPreparationChangesNothing)
{
    struct Case {
        const char* label;
        std::function<void(Road&)> end;
        // The state expected after the ending and again after the late result. Stopping leaves the
        // state as it was, so that case still reads "preparing".
        const char* state;
    };
    // Stopping is for good: it comes last.
    const std::vector<Case> cases{
        {"cancelled", [](Road& road) { road.onboarding->cancelPreparation(); }, "needsSetup"},
        {"signed out", [](Road& road) { road.onboarding->update(std::nullopt); }, "signedOut"},
        {"stopped", [](Road& road) { road.onboarding->stop(); }, "preparing"},
    };
    receiver.deviceID.reset();
    startAll();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto& check = slowCheck();
        holdInOwnerCheck(check);

        c.end(*this);
        EXPECT_FALSE(onboarding->preparing());
        // Taken after the ending and before the release, so any difference found later can only
        // come from the late result.
        const auto error = onboarding->lastError();
        const auto record = readFile(file("preparation-status.json"));
        // The late result is a pass, the answer that would carry a live preparation on to the
        // keychain and the web.
        check.release({});
        loop.advance(0); // waits for the worker's post and runs it, the clock standing still
        EXPECT_EQ(onboarding->state(), c.state);
        EXPECT_EQ(onboarding->lastError(), error);
        EXPECT_EQ(readFile(file("preparation-status.json")), record) << "the record stays as the ending left it";
        EXPECT_EQ(identityReads, 0);
        EXPECT_TRUE(web.calls.empty());
        EXPECT_FALSE(exists(file(bootstrapRequest)));
    }
}

} // namespace
