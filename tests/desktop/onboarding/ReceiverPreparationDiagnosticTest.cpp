/*
 * Exercises a record of connection preparation in which begin opens an attempt, advance moves its
 * stage, fail or recordFailure closes it with an error, and publish writes the encoded JSON
 * through a ReceiverConsentStore. Many checks parse that JSON instead of reading the fields, so
 * they see what a reader of the published file would see, including which optional keys are left
 * out. Every time is passed in by the caller, so no result here depends on the real clock.
 */
#include "desktop/onboarding/ReceiverPreparationDiagnostic.h"
#include "desktop/supervision/ReceiverConsentStore.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using D = ReceiverPreparationDiagnostic;
// A fixed time in milliseconds. Tests add small offsets to it, so a stored timestamp shows which
// call set it.
constexpr std::int64_t diagnosisNow = 1'700'000'000'000;

// Goes through the encoded text so that contains() can tell an omitted optional key from a present
// one. Text that is not valid JSON makes parse throw, which fails the test.
nlohmann::json written(const D& d) { return nlohmann::json::parse(d.encode()); }

TEST(PreparationDiagnostic, FreshRecordAndItsFile)
{
    const auto d = D::fresh(4242);
    // Compares the whole text, so a new key, a renamed one or another version number must be
    // changed here too. The keys are in alphabetical order because nlohmann::json sorts object
    // keys by default.
    EXPECT_EQ(d.encode(),
              R"({"acceptedClicks":0,"attempt":0,"errorKind":"none","identityWorkerRunning":false,"lastClick":"none",)"
              R"("lastClickAtMs":0,"mainPid":4242,"outcome":"idle","responseSeen":false,"stage":"idle",)"
              R"("updatedAtMs":0,"version":1})");
}

TEST(PreparationDiagnostic, HttpStatusOnlyWithinItsRange)
{
    // Both ends of the range 100 to 599 are kept and their neighbours 99 and 600 are dropped. A
    // status outside the range only loses its key; fail is still called the same way.
    for (const auto& [status, kept] : std::vector<std::pair<int, bool>>{{404, true}, {100, true}, {599, true}, {99, false},
                                                                        {600, false}, {700, false}}) {
        SCOPED_TRACE(status);
        auto d = D::fresh(1);
        d.begin(diagnosisNow);
        d.fail(D::ErrorKind::http, status, std::nullopt, diagnosisNow);
        EXPECT_EQ(written(d).contains("httpStatus"), kept);
        if (kept) {
            EXPECT_EQ(written(d)["httpStatus"], status);
        }
    }
}

TEST(PreparationDiagnostic, SignatureFailureCarriesItsStatusUntilTheNextAttempt)
{
    auto d = D::fresh(1);
    d.begin(diagnosisNow);
    d.advance(D::Stage::challenge, diagnosisNow + 1);
    // The number given with the failure comes out as securityStatus, while the stage stays where
    // advance put it, so the record tells how far the attempt got.
    d.recordFailure(ReceiverConsentOwner::BootstrapOwnerFailure{ReceiverConsentOwner::BootstrapOwnerFailureKind::signature,
                                                                -67061},
                    diagnosisNow + 2);
    EXPECT_EQ(written(d)["securityStatus"], -67061);
    EXPECT_EQ(written(d)["errorKind"], "signatureRejected");
    EXPECT_EQ(written(d)["stage"], "challenge");
    EXPECT_EQ(written(d)["outcome"], "failed");
    // A new attempt drops the old status and goes back to the first stage. The count is 2 because
    // fresh starts at 0 and begin has now run twice.
    d.begin(diagnosisNow + 3);
    EXPECT_FALSE(written(d).contains("securityStatus"));
    EXPECT_EQ(d.attempt, 2);
    EXPECT_EQ(written(d)["stage"], "ownerVerification");
}

TEST(PreparationDiagnostic, AnswerFileFields)
{
    auto d = D::fresh(1);
    d.begin(diagnosisNow);
    // The return value tells whether the record changed. The first call without fields sets
    // responseSeen, and the same call again has nothing to add and returns false.
    EXPECT_TRUE(d.sawResponse(std::nullopt));
    EXPECT_TRUE(d.responseSeen);
    for (const char* key : {"responseVersionMatches", "requestMatches", "instanceMatches", "nonceMatches", "responsePrepared"}) {
        EXPECT_FALSE(written(d).contains(key)) << key;
    }
    EXPECT_FALSE(d.sawResponse(std::nullopt));
    // Only the fourth value is false, so the check on nonceMatches below also catches a change in
    // the member order of Response.
    const D::Response answer{true, true, true, false, true};
    EXPECT_TRUE(d.sawResponse(answer));
    EXPECT_FALSE(d.sawResponse(answer)); // a second poll of the same answer changes nothing
    EXPECT_EQ(written(d)["nonceMatches"], false);
    EXPECT_EQ(written(d)["responsePrepared"], true);
}

TEST(PreparationDiagnostic, ClicksCountOnlyWhenAccepted)
{
    auto d = D::fresh(1);
    // An ignored click still shows up as lastClick; only the counter leaves it out.
    d.click(D::Click::ignoredTaskBusy, diagnosisNow);
    EXPECT_EQ(d.acceptedClicks, 0);
    EXPECT_EQ(written(d)["lastClick"], "ignoredTaskBusy");
    d.click(D::Click::accepted, diagnosisNow + 5);
    EXPECT_EQ(d.acceptedClicks, 1);
    EXPECT_EQ(d.lastClickAtMs, diagnosisNow + 5);
}

TEST(PreparationDiagnostic, FailureMessages)
{
    const std::string identityTrouble = "이 컴퓨터의 연결 정보를 확인하는 중 문제가 생겼습니다. 다시 확인해 주세요.";
    const std::string serverTrouble = "서버에 연결을 준비하는 중 문제가 생겼습니다. 다시 확인해 주세요.";
    struct Case {
        D::ErrorKind kind;
        D::Stage stage;
        std::string message;
    };
    // The message depends on kind and stage together: responseInvalid gives the general server
    // text at credentialValidation but a text of its own at proofValidation.
    const std::vector<Case> cases{
        {D::ErrorKind::identity, D::Stage::identity, identityTrouble},
        {D::ErrorKind::responseInvalid, D::Stage::credentialValidation, serverTrouble},
        {D::ErrorKind::responseInvalid, D::Stage::proofValidation,
         "서버에서 받은 연결 확인 정보를 검증할 수 없습니다. 문제가 계속되면 지원팀에 문의해 주세요."},
        {D::ErrorKind::other, D::Stage::receiverWaiting,
         "이 컴퓨터에 연결이 반영됐는지 확인하는 중 문제가 생겼습니다. 다시 확인해 주세요."},
        {D::ErrorKind::cancelled, D::Stage::readyCommitted, "이 컴퓨터의 연결 확인이 끝났습니다. 다시 확인해 주세요."},
        {D::ErrorKind::leaseInvalid, D::Stage::context,
         "현재 앱과 연결 구성요소의 확인 상태가 달라 완료하지 못했습니다. 다시 확인해 주세요."},
        {D::ErrorKind::codeCreation, D::Stage::ownerVerification, "앱과 연결 구성요소를 검증하지 못했습니다. 다시 확인해 주세요."},
        {D::ErrorKind::webContext, D::Stage::session,
         "서버 연결 준비를 완료하지 못했습니다. 모브라의 로그인 상태를 확인한 뒤 다시 시도해 주세요."},
        {D::ErrorKind::timeout, D::Stage::receiverWaiting, "이 컴퓨터의 연결 응답을 기다리다 시간이 지났습니다. 다시 확인해 주세요."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(D::name(c.kind)) + " at " + std::string(D::name(c.stage)));
        auto d = D::fresh(1);
        // The fields are set directly, so a pair can be checked without leading the record through
        // the stages before it.
        d.stage = c.stage;
        d.errorKind = c.kind;
        EXPECT_EQ(d.failureMessage(), c.message);
    }
}

TEST(PreparationDiagnostic, ProofFailuresAreClassified)
{
    using ProofKind = ReceiverBootstrapProof::Invalid::Kind;
    // Six proof failures fold into four error kinds: response and decoding share responseInvalid,
    // and outsideWindow and brieflyAhead share challengeTimeWindow.
    const std::vector<std::pair<ProofKind, D::ErrorKind>> cases{
        {ProofKind::response, D::ErrorKind::responseInvalid},     {ProofKind::decoding, D::ErrorKind::responseInvalid},
        {ProofKind::challengeBinding, D::ErrorKind::challengeBinding}, {ProofKind::expired, D::ErrorKind::challengeExpired},
        {ProofKind::outsideWindow, D::ErrorKind::challengeTimeWindow}, {ProofKind::brieflyAhead, D::ErrorKind::challengeTimeWindow},
    };
    for (const auto& [invalid, kind] : cases) {
        auto d = D::fresh(1);
        d.recordFailure(ReceiverBootstrapProof::Invalid{invalid, 1}, diagnosisNow);
        EXPECT_EQ(d.errorKind, kind);
    }
    auto d = D::fresh(1);
    d.recordFailure(ReceiverBootstrapKeychain::Failure::approvalRequired, diagnosisNow);
    EXPECT_EQ(d.errorKind, D::ErrorKind::identity);
}

TEST(PreparationDiagnostic, PublishedThroughTheStore)
{
    TestSupport::TempDir temp;
    const ReceiverConsentStore store(temp / "state");
    auto d = D::fresh(7);
    d.begin(diagnosisNow);
    // publish stamps its own time, so updatedAtMs reads 9 ms later than begin.
    d.publish(store, diagnosisNow + 9);
    const auto file = store.read(D::file);
    // The result has two layers, and both must be filled before the double dereference below,
    // hence ASSERT rather than EXPECT.
    ASSERT_TRUE(file && *file);
    // Encoding after publish gives the same text as the file, so the stamped time has to stay in
    // the record as well.
    EXPECT_EQ(**file, d.encode());
    EXPECT_EQ(nlohmann::json::parse(**file)["updatedAtMs"], diagnosisNow + 9);
}

} // namespace
