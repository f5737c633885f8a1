/*
 * Wires a consent bridge and an account onboarding to one `ManualLoop` and answers their outside
 * calls with fakes. Web answers and account checks come back as timers on that loop, so they
 * arrive only while a test steps it. The receiver fake is polled every 50 ms of test time and
 * talks to the onboarding through request and response files under the shared root. It also backs
 * the coordinator ports, so what it adopts from a bootstrap request shows up in later port
 * answers. Tests change the public fields to script failures, then call `startAll` and step the
 * loop until the state they expect.
 */
#pragma once

// The consent channel and the onboarding wired as the app wires them, over a
// real state root in a temporary folder, with a manual clock, an in-process
// web service that checks signatures as the real one does, and a receiver side
// that answers the request files on disk.

#include "ManualLoop.h"
#include "ProofTestSupport.h"
#include "support/TempDir.h"
#include "common/Crypto.h"
#include "common/StrictJson.h"
#include "desktop/onboarding/ReceiverAccountPolicy.h"
#include "desktop/onboarding/ReceiverBootstrapExchange.h"
#include "desktop/onboarding/ReceiverOnboardingHooks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <deque>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace OnboardingTest {

using Json = nlohmann::json;
inline constexpr const char* endpoint = "https://movra.example/mcp";
inline constexpr const char* home = "https://movra.example/";
// Stands for the consent process in the ports and in the default owner check; it is only compared,
// so no process with this number has to run.
inline constexpr std::int32_t helperPid = 4242;

inline std::string readFile(const std::string& path)
{
    // A file that can't be opened gives an empty string, the same as an empty file; use `exists`
    // to tell them apart.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
inline bool exists(const std::string& path)
{
    struct stat st {};
    // `lstat` does not follow links, so a dangling symbolic link still counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

// The web service as seen from the signed-in page.
struct FakeWeb {
    ManualLoop* loop = nullptr;
    std::string account = "acct-1";
    std::deque<ReceiverWebFailure> challengeFailures; // one per call, then success
    std::deque<ReceiverWebFailure> policyFailures;
    std::int64_t expiresAhead = 30;                  // seconds
    bool serverReplies = false;
    std::int64_t revision = 7;
    std::vector<std::string> calls;
    std::vector<std::int64_t> callTimes;
    Json lastChallenge;
    bool signatureValid = false;
    std::string signingInput;
    std::string publicKey;

    ReceiverWebCall port()
    {
        return [this](const std::string& path, const std::string& method, const Json& payload,
                      std::function<void(std::expected<std::string, ReceiverWebFailure>)> done) {
            calls.push_back(method + " " + path);
            callTimes.push_back(loop->now());
            // The answer is fixed at the time of the call but delivered by a zero-delay timer.
            // `done` therefore never runs inside the caller, and fields changed between call and
            // delivery don't alter this answer.
            std::expected<std::string, ReceiverWebFailure> answer = answerFor(path, payload);
            loop->schedule(0, [done, answer] { done(answer); });
        };
    }

    std::expected<std::string, ReceiverWebFailure> answerFor(const std::string& path, const Json& payload)
    {
        if (path == "/api/desktop-receiver/session/challenge") {
            // A scripted failure returns before the key and signing input are replaced, so the
            // last successful challenge stays the one that a session call is checked against.
            if (!challengeFailures.empty()) {
                const auto failure = challengeFailures.front();
                challengeFailures.pop_front();
                return std::unexpected(failure);
            }
            publicKey = payload.at("public_key").get<std::string>();
            const std::string token = ProofTestSupport::b64(std::string(32, '\x07'));
            // The loop counts milliseconds and the challenge seconds: at the loop's starting time
            // of 1'800'000'000'000 with 30 ahead, this gives 1'800'000'030. A zero or negative
            // `expiresAhead` produces a challenge that has already expired.
            const std::int64_t expires = loop->now() / 1000 + expiresAhead;
            // The signature covers the dumped bytes, so the order of the elements is part of the
            // contract. The raw text is kept for the session call, while the page gets it
            // base64url-encoded.
            const Json signing = Json::array({"movra-desktop-receiver/v1", token, account, endpoint,
                                              payload.at("device_id"), payload.at("app_instance_id"), publicKey, expires});
            signingInput = signing.dump();
            lastChallenge = {{"version", 1}, {"account_id", account}, {"resource", endpoint}, {"challenge_token", token},
                             {"signing_input", ProofTestSupport::b64(signingInput)}, {"expires_at", expires}};
            deviceID = payload.at("device_id").get<std::string>();
            instance = payload.at("app_instance_id").get<std::string>();
            return lastChallenge.dump();
        }
        if (path == "/api/desktop-receiver/session") {
            // Depends on an earlier challenge: the key and signing input are the ones it left
            // behind, not values from this payload. A newer challenge replaces them, so a proof
            // for the older one then gets 401. Text that doesn't decode takes the same path,
            // because the check stops at the empty result.
            const auto signature = Crypto::base64urlDecode(payload.at("signature").get<std::string>());
            signatureValid = signature && ProofTestSupport::verify(publicKey, signingInput, *signature);
            if (!signatureValid) return std::unexpected(ReceiverWebFailure{ReceiverWebFailure::Kind::http, 401});
            return Json{{"version", 1}, {"account_id", account}, {"device_id", deviceID}, {"app_instance_id", instance},
                        {"resource", endpoint}, {"client_id", "client-1"}, {"connection_id", "conn-1"},
                        {"access_token", "ACCESS-SECRET"}, {"refresh_token", "REFRESH-SECRET"}, {"token_type", "Bearer"},
                        {"scope", "archive:read"}, {"expires_in", 3600}, {"automatic_replies", false},
                        {"receiving", false}}
                .dump();
        }
        if (path == "/api/desktop-receiver/policy") {
            if (!policyFailures.empty()) {
                const auto failure = policyFailures.front();
                policyFailures.pop_front();
                return std::unexpected(failure);
            }
            return Json{{"version", 1}, {"account_id", account}, {"automatic_replies", serverReplies}, {"revision", revision}}
                .dump();
        }
        // A path this fake doesn't know fails as unavailable, not as an HTTP status, so a misspelt
        // path shows up as a lost service; `calls` still records it.
        return std::unexpected(ReceiverWebFailure{ReceiverWebFailure::Kind::unavailable, 0});
    }
    std::string deviceID;
    std::string instance;
};

// The receiver service's side of the files, polled on the test's clock.
struct FakeReceiver {
    enum class Answer { prepared, retry, rejected, preparedWithoutGeneration, silent };
    Answer answer = Answer::prepared;
    enum class PolicyAnswer { applied, refused, silent };
    PolicyAnswer policyAnswer = PolicyAnswer::applied;
    std::optional<std::string> deviceID = std::string("2f9c0d1e-0b1a-4c2d-8e3f-405162738495");
    // Stays empty until a `prepared` answer sets it together with `generationAccount`; the
    // `accountGeneration` port gives it out for that account only.
    std::optional<std::string> generation;
    std::string generationAccount;
    std::vector<Json> bootstrapRequests;
    std::vector<Json> policyRequests;
    // The coordinator's owner check, called on a worker thread: the lease's receiver app passes.
    std::function<std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure>(std::int32_t)> verifyOwner =
        [](std::int32_t pid) -> std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure> {
        if (pid != helperPid) return std::unexpected(ReceiverConsentOwner::BootstrapOwnerFailure{});
        return {};
    };

    // Echoes the request's ID, app instance and nonce so the answer can be matched to its request.
    // The generation key is left out entirely when there is none, instead of being written as
    // null.
    Json respond(const Json& request, const std::string& status, std::optional<std::string> generationText)
    {
        Json response{{"version", 1}, {"requestId", request["requestId"]}, {"appInstanceId", request["appInstanceId"]},
                      {"nonce", request["nonce"]}, {"status", status}};
        if (generationText) response["accountGeneration"] = *generationText;
        return response;
    }

    void poll(const ReceiverConsentStore& store)
    {
        if (auto bytes = store.read(ReceiverBootstrapExchange::bootstrapRequest); bytes && *bytes) {
            const auto request = Json::parse(**bytes);
            // The request file stays on disk between polls, so the ID of the last recorded request
            // decides whether this one is new. Ten polls over one file give one entry and at most
            // one response. A request met while `silent` is recorded too, so changing `answer`
            // later does not answer it; only a request with a new ID gets a reply.
            if (bootstrapRequests.empty() || bootstrapRequests.back()["requestId"] != request["requestId"]) {
                bootstrapRequests.push_back(request);
                const std::string fresh = Crypto::uuidText().value();
                switch (answer) {
                case Answer::prepared:
                    // Takes over the account and device of the request before the response is
                    // written, so the ports already agree with the answer when it can be read. The
                    // other answers leave these three fields as they were.
                    generation = fresh;
                    generationAccount = request["accountId"];
                    deviceID = request["deviceId"];
                    (void)store.write(ReceiverBootstrapExchange::bootstrapResponse, respond(request, "prepared", fresh).dump());
                    break;
                case Answer::preparedWithoutGeneration:
                    (void)store.write(ReceiverBootstrapExchange::bootstrapResponse,
                                      respond(request, "prepared", std::nullopt).dump());
                    break;
                case Answer::retry:
                    (void)store.write(ReceiverBootstrapExchange::bootstrapResponse, respond(request, "retry", std::nullopt).dump());
                    break;
                // The status on disk for this case is `refused`, not the name of the enumerator.
                case Answer::rejected:
                    (void)store.write(ReceiverBootstrapExchange::bootstrapResponse,
                                      respond(request, "refused", std::nullopt).dump());
                    break;
                case Answer::silent: break;
                }
            }
        }
        if (auto bytes = store.read(ReceiverBootstrapExchange::policyRequest); bytes && *bytes) {
            const auto request = Json::parse(**bytes);
            if (policyRequests.empty() || policyRequests.back()["requestId"] != request["requestId"]) {
                policyRequests.push_back(request);
                // Even a refusal carries the current generation; without an earlier `prepared`
                // answer the field is missing from the response.
                if (policyAnswer != PolicyAnswer::silent) {
                    (void)store.write(ReceiverBootstrapExchange::policyResponse,
                                      respond(request, policyAnswer == PolicyAnswer::applied ? "applied" : "refused",
                                              generation)
                                          .dump());
                }
            }
        }
    }

    ReceiverCoordinatorPorts ports(const std::string& root)
    {
        ReceiverCoordinatorPorts p;
        p.consentStateRoot = root;
        p.consentEndpoint = endpoint;
        p.isCurrentConsentProcess = [](std::int32_t pid) { return pid == helperPid; };
        p.currentConsentProcessIdentifier = [] { return std::optional<std::int32_t>(helperPid); };
        // Calls through the member, so a test can replace `verifyOwner` after the ports were
        // handed out. The check runs on a worker thread, so replace it before one starts.
        p.verifyBootstrapOwner = [this](std::int32_t pid) { return verifyOwner(pid); };
        p.accountGeneration = [this](const std::optional<std::string>& account) -> std::optional<std::string> {
            // No account, or one other than the last prepared, has no generation, which is how a
            // switch of account looks to the onboarding.
            if (!account || *account != generationAccount) return std::nullopt;
            return generation;
        };
        p.bootstrapDeviceID = [this] { return deviceID; };
        return p;
    }
};

class Road : public ::testing::Test {
public:
    TestSupport::TempDir temp;
    // Members are built in the order they are declared: `root` needs `temp`, and `store` needs
    // `root`. The bridge and onboarding come after the loop and the fakes because their ports hold
    // pointers to them.
    std::string root = temp / "state";
    ManualLoop loop;
    FakeWeb web;
    FakeReceiver receiver;
    ReceiverConsentStore store{root};
    std::optional<ReceiverShellAccount> signedIn = ReceiverShellAccount{"acct-1", "Person"};
    std::unique_ptr<ReceiverConsentBridge> bridge;
    std::unique_ptr<ReceiverAccountOnboarding> onboarding;
    std::optional<ReceiverBootstrapIdentity> identity = ReceiverBootstrapIdentity::generate();
    std::optional<ReceiverBootstrapKeychain::Failure> keychainFailure;
    int identityReads = 0;
    std::vector<std::pair<std::string, std::string>> stages; // stage and the file's bytes at that moment
    int helpOffered = 0;
    bool receiverRunning = true;

    void SetUp() override
    {
        web.loop = &loop;
        auto ports = ReceiverConsentBridge::Ports{};
        ports.loop = loop.ports();
        ports.receiver = receiver.ports(root);
        ports.home = home;
        ports.pid = ::getpid();
        // Reads `signedIn` when the check is made, so a test signs out or switches account by
        // changing that field; the result still arrives through the loop.
        ports.accountCheck = [this](std::function<void(ReceiverConsentBridge::AccountCheck)> done) {
            ReceiverConsentBridge::AccountCheck check;
            if (signedIn) check = {ReceiverConsentBridge::AccountCheck::Kind::account, *signedIn};
            else check.kind = ReceiverConsentBridge::AccountCheck::Kind::signedOut;
            loop.schedule(0, [done, check] { done(check); });
        };
        ports.presentConsent = [this](const ReceiverConsentRequest& request, const ReceiverShellAccount&,
                                      ReceiverConsentBridge::ConsentWindow window) {
            presented.push_back(request.id());
            // Keeps the latest window so the test can act as the user. `closeConsent` only counts
            // and leaves the window here, so it can still be used after closing.
            consentWindow = std::move(window);
        };
        ports.closeConsent = [this] { closed += 1; };
        bridge = std::make_unique<ReceiverConsentBridge>(std::move(ports));

        ReceiverAccountOnboarding::Ports op;
        op.loop = loop.ports();
        op.receiver = receiver.ports(root);
        op.web = web.port();
        op.refreshIdentity = ReceiverOnboardingHooks::refreshIdentity(*bridge);
        op.readIdentity = [this](const std::optional<std::string>& expected, bool interactive)
            -> std::expected<ReceiverBootstrapIdentity, ReceiverBootstrapKeychain::Failure> {
            // Counted before the failure check, so a read that ends in `keychainFailure` is
            // included.
            ++identityReads;
            lastInteractive = interactive;
            if (keychainFailure) return std::unexpected(*keychainFailure);
            if (expected && *expected != identity->deviceID() && receiver.deviceID == expected) {
                // The receiver knows the device the keychain holds.
            }
            return *identity;
        };
        op.pid = ::getpid();
        onboarding = std::make_unique<ReceiverAccountOnboarding>(std::move(op));
        // Both objects must exist before they are connected, and the bridge must exist even
        // earlier, because the `refreshIdentity` port is made from it.
        ReceiverOnboardingHooks::connect(*bridge, *onboarding);
        onboarding->preparationDidChange = [this] {
            // A keychain read just started on its worker: the clock waits for its answer.
            if (onboarding->identityPending() && !identityWasPending) loop.expectPost();
            // Only the change from not pending to pending announces a post. Counting one read
            // twice would leave the loop expecting a post that never comes, and each step with
            // nothing due would then wait out its real-time limit.
            identityWasPending = onboarding->identityPending();
            const auto& d = onboarding->diagnostic();
            const auto name = std::string(ReceiverPreparationDiagnostic::name(d.stage));
            if (d.stage == ReceiverPreparationDiagnostic::Stage::idle) return;
            // Repeated notices of one stage are merged, but a stage reached again after a
            // different one gets a new entry, so the list shows the path taken.
            if (stages.empty() || stages.back().first != name) {
                stages.emplace_back(name, readFile(root + "/integrated-auth/preparation-status.json"));
            }
        };
        onboarding->connectionHelpNeeded = [this] { ++helpOffered; };
        // By default the receiver already knows the device whose key the fake keychain returns; a
        // test of a mismatch changes this afterwards.
        receiver.deviceID = identity->deviceID();
        pollReceiver();
    }

    void TearDown() override
    {
        // The onboarding goes first because its identity port refers to the bridge.
        onboarding.reset();
        bridge.reset();
        // Let worker threads that still hold a post finish against a live loop.
        loop.advance(10);
    }

    void pollReceiver()
    {
        // Each run schedules the next, so the queue never empties and a wait ends at its time
        // limit instead: 60000 ms without a match means about 1200 polls. While `receiverRunning`
        // is false only the poll is skipped, so setting it back to true resumes service at the
        // next tick.
        loop.schedule(50, [this] {
            if (receiverRunning) receiver.poll(store);
            pollReceiver();
        });
    }

    void startAll()
    {
        onboarding->start();
        bridge->start();
        bool got = false;
        bridge->refreshAccount([&](auto) { got = true; });
        // The callback writes to a local variable, so the loop has to run until it has fired
        // before this function returns.
        ASSERT_TRUE(loop.runUntil([&] { return got; }));
    }

    bool runUntilState(const std::string& state, std::int64_t forMs = 60000)
    {
        // The state alone is not enough: it may already match while a preparation is still under
        // way, and the test would look at half-finished results.
        return loop.runUntil([&] { return onboarding->state() == state && !onboarding->preparing(); }, forMs);
    }

    std::string file(const std::string& name) const { return root + "/integrated-auth/" + name; }

    // Needs a signed-in account, since its ID goes into both the file name and the body. It can be
    // called again to change the policy: an existing folder is accepted because the `mkdir` result
    // is ignored, and the old file is truncated.
    void writeLocalPolicy(bool automaticReplies, bool paused, std::int64_t revision)
    {
        ASSERT_TRUE(store.prepare());
        ::mkdir((root + "/account-policies").c_str(), 0700);
        const Json policy{{"version", 1}, {"accountId", signedIn->id}, {"endpoint", endpoint},
                          {"automaticReplies", automaticReplies}, {"paused", paused}, {"revision", revision}};
        const std::string path = root + "/account-policies/" + ReceiverLocalPolicy::fileName(signedIn->id, endpoint);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << policy.dump();
        ::chmod(path.c_str(), 0600);
    }

    std::vector<std::string> presented;
    std::optional<ReceiverConsentBridge::ConsentWindow> consentWindow;
    int closed = 0;
    bool lastInteractive = false;
    bool identityWasPending = false;
};

} // namespace OnboardingTest
