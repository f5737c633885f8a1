// The whole road headless: sign-in on the stand-in, the lease, a preparation
// through every stage to "prepared", the policy, a consent request.

#include "OnboardingRoadFixture.h"

using namespace OnboardingRoadFixture;
using namespace std::chrono_literals;

namespace {

TEST_F(OnboardingRoad, SignedInAccountIsPreparedAndFollowsTheServicePolicy)
{
    startReceiver({{"localPolicy", {{"automaticReplies", true}, {"paused", false}, {"revision", 3}}}});
    if (IsSkipped() || HasFatalFailure()) return;
    web->switches({{"automaticReplies", false}, {"revision", 7}});
    wire();
    startAll();

    // The lease appears, naming the signed-in account.
    const auto lease = ReceiverOwnerLease::decode(RoadStandIns::slurp(root + "/integrated-auth/app.json"));
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease->accountId, "acct-1");
    EXPECT_EQ(lease->appPid, ::getpid());
    // No registration yet: the person starts it, and the keychain creates the device key.
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->state() == "needsSetup"; }, 60s));
    onboarding->retry();
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->state() == "prepared" && !onboarding->preparing(); }, 120s))
        << "state " << onboarding->state() << ", stage "
        << ReceiverPreparationDiagnostic::name(onboarding->diagnostic().stage) << ", error "
        << ReceiverPreparationDiagnostic::name(onboarding->diagnostic().errorKind);

    std::vector<std::string> names;
    for (const auto& [name, bytes] : stages) {
        names.push_back(name);
        const auto record = StrictJson::parseObject(bytes);
        ASSERT_TRUE(record) << name;
        EXPECT_EQ((*record)["stage"], name) << "the file records the stage it was written at";
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         "context", "ownerVerification", "identity", "identityRecheck", "challenge", "proofValidation",
                         "session", "credentialValidation", "receiverOwnerRecheck", "receiverDelivery", "receiverWaiting",
                         "responseMatched", "readyOwnerRecheck", "readyAccountRefresh", "readyOwnerRecheck",
                         "readyGenerationCheck", "readyCommitted"}));
    const auto status = StrictJson::parseObject(RoadStandIns::slurp(root + "/integrated-auth/preparation-status.json"));
    ASSERT_TRUE(status);
    EXPECT_EQ((*status)["outcome"], "prepared");
    EXPECT_EQ((*status)["generationMatches"], true);
    EXPECT_EQ((*status)["acceptedClicks"], 1);

    // The stand-in service got the credential for this lease, and the tokens are gone from disk.
    const auto requests = serviceEvents("bootstrapRequest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["leaseMatches"].get<bool>());
    EXPECT_EQ(requests[0]["request"]["receiverPid"], app->pid());
    EXPECT_TRUE(requests[0]["request"]["credential"]["access_token"].get<std::string>().starts_with("access-"));
    EXPECT_FALSE(std::filesystem::exists(root + "/integrated-auth/account-bootstrap-request.json"));
    const auto account = StrictJson::parseObject(RoadStandIns::slurp(root + "/account.json"));
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["generation"], serviceEvents("prepared").at(0)["generation"]);
    bool validSession = false;
    for (const auto& line : web->lines()) {
        if (line.value("kind", "") == "onboarding" && line.value("event", "") == "session") validSession = line["valid"];
    }
    EXPECT_TRUE(validSession) << "the stand-in verified the device key's signature";

    // The service says off while the receiver says on: a policy request, applied.
    ASSERT_TRUE(loop.runUntil([&] { return onboarding->policySyncStatus().lastAppliedAtMs.has_value(); }, 60s));
    const auto policy = serviceEvents("policyRequest");
    ASSERT_EQ(policy.size(), 1u);
    EXPECT_EQ(policy[0]["request"]["automaticReplies"], false);
    EXPECT_EQ(policy[0]["request"]["expectedRevision"], 3);
    const auto local = onboarding->localPolicy();
    ASSERT_TRUE(local);
    EXPECT_FALSE(local->automaticReplies);
    EXPECT_EQ(local->revision, 4);

    // A consent request of the service: opened, then the person presses Escape.
    const std::string id = "6A1F2B3C-4D5E-4F60-8172-839405162738";
    const std::string state(43, 's');
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ReceiverTest::writeText(
        work.path() + "/consent-trigger.json",
        Json{{"requestId", id},
             {"authorizationURL", std::string(RoadStandIns::origin) + "/oauth/authorize?response_type=code"
                                  "&code_challenge_method=S256&client_id=movra-receiver&state=" + state
                                  + "&code_challenge=" + std::string(43, 'c') + "&resource="
                                  + "https%3A%2F%2Fdev.movra.app%2Fmcp&scope=archive%3Aread"
                                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A53123%2Fcallback"},
             {"redirectURI", "http://127.0.0.1:53123/callback"},
             {"state", state},
             {"expiresAt", now + 120000}}
            .dump());
    ASSERT_TRUE(loop.runUntil([&] { return !presented.empty(); }, 60s));
    ASSERT_TRUE(loop.runUntil([&] { return !serviceEvents("consentResponse").empty(); }, 60s));
    EXPECT_EQ(serviceEvents("consentResponse")[0]["response"]["status"], "opened");
    window->ended(ReceiverConsentOutcome::cancelled);
    ASSERT_TRUE(loop.runUntil([&] { return serviceEvents("consentResponse").size() == 2; }, 60s));
    EXPECT_EQ(serviceEvents("consentResponse")[1]["response"]["status"], "cancelled");

    // Dropped whole, so that the stand-in never reads half a trigger.
    const auto trigger = [&](const std::string& text) {
        ReceiverTest::writeText(work.path() + "/consent-trigger.json.partial", text);
        std::filesystem::rename(work.path() + "/consent-trigger.json.partial", work.path() + "/consent-trigger.json");
    };
    // The switch as scripts/run prints it, naming only the request: the
    // stand-in makes the addresses, state and expiry, and the app opens it.
    const std::string second = "0B7E4C12-93A5-4D8F-A1C2-5E6F70819203";
    trigger(Json{{"requestId", second}}.dump());
    ASSERT_TRUE(loop.runUntil([&] { return presented.size() == 2; }, 60s));
    EXPECT_EQ(presented[1], second);
    ASSERT_TRUE(loop.runUntil([&] { return serviceEvents("consentResponse").size() == 3; }, 60s));
    EXPECT_EQ(serviceEvents("consentResponse")[2]["response"]["status"], "opened");
    window->ended(ReceiverConsentOutcome::cancelled);
    ASSERT_TRUE(loop.runUntil([&] { return serviceEvents("consentResponse").size() == 4; }, 60s));
    EXPECT_EQ(serviceEvents("consentResponse")[3]["response"]["status"], "cancelled");
    // The service ends the request on that answer and takes its file away.
    ASSERT_TRUE(loop.runUntil([&] { return serviceEvents("consentEnded").size() == 2; }, 60s));
    EXPECT_EQ(serviceEvents("consentEnded")[1]["requestId"], second);
    EXPECT_EQ(serviceEvents("consentEnded")[1]["outcome"], "cancelled");
    EXPECT_FALSE(std::filesystem::exists(root + "/integrated-auth/request.json"));

    // A switch the app would pass over without a word is refused in the log, with its reason.
    const std::vector<std::pair<std::string, std::string>> refused{
        {"[1]", "not a JSON object"},
        {"{\"requestId\": ", "not a JSON object"},
        {R"({"requestId": "request-1"})", "\"requestId\" is not a UUID"},
        {R"({"expiresAt": "soon"})", "\"expiresAt\" is not a number"},
        {R"({"scope": "archive:read"})", "unknown field \"scope\""},
    };
    for (std::size_t i = 0; i < refused.size(); ++i) {
        trigger(refused[i].first);
        ASSERT_TRUE(loop.runUntil([&] { return serviceEvents("consentTriggerRefused").size() == i + 1; }, 60s))
            << refused[i].first;
        const auto reason = serviceEvents("consentTriggerRefused")[i]["reason"].get<std::string>();
        EXPECT_NE(reason.find(refused[i].second), std::string::npos) << refused[i].first << ": " << reason;
    }
    EXPECT_EQ(serviceEvents("consentRequest").size(), 2u) << "no request was written for a refused switch";
    EXPECT_EQ(presented.size(), 2u);
}

} // namespace
