/*
 * Checks the two steps of the bootstrap proof: signing a challenge with the device's key, and
 * accepting a credential response. Both take the raw text together with the identity, account,
 * instance and resource it must match. Most tests start from a valid body, change one thing and
 * look at the kind of error, so a refusal can be traced to that change. The encoding test covers
 * the strict Base64url that signatures and tokens depend on.
 */
#include "desktop/onboarding/ReceiverBootstrapProof.h"
#include "desktop/onboarding/ProofTestSupport.h"

#include <gtest/gtest.h>

namespace {

using namespace ProofTestSupport;
using Kind = ReceiverBootstrapProof::Invalid::Kind;

// The time is passed to the signing as an argument, in seconds, so the edges of the window can be
// tested to the second without a real clock.
constexpr std::int64_t now = 1'700'000'000;
const std::string account = "acct-1";
const std::string instance = "0f8fad5b-d9cb-469f-a165-70867728950e";
const std::string resource = "https://movra.example/mcp";

// A new fixture is made for each test, so the key and the device ID differ from test to test.
// Expected values have to come from this identity and cannot be written out as constants.
class Proof : public ::testing::Test {
public:
    ReceiverBootstrapIdentity identity = *ReceiverBootstrapIdentity::generate();

    // Passes the expected account, instance and resource unchanged, so a result depends only on
    // the body and the time.
    auto signAt(const nlohmann::json& body, std::int64_t at = now)
    {
        return ReceiverBootstrapProof::sign(body.dump(), identity, account, instance, resource, at);
    }
};

TEST_F(Proof, SignsTheDecodedSigningInputWithinItsWindow)
{
    const auto c = challenge(identity, account, instance, resource, now + 30);
    const auto signedChallenge = signAt(c.body);
    ASSERT_TRUE(signedChallenge);
    EXPECT_EQ(signedChallenge->at("challenge_token"), c.body["challenge_token"].get<std::string>());
    const auto signature = ReceiverBootstrapProof::decode(signedChallenge->at("signature"));
    ASSERT_TRUE(signature);
    // The body carries the signing input encoded, but the signature covers the decoded text. One
    // added blank must make it fail, which shows that the exact bytes are signed.
    EXPECT_TRUE(verify(identity.publicKey(), c.signingInput, *signature));
    EXPECT_FALSE(verify(identity.publicKey(), c.signingInput + " ", *signature));
}

TEST_F(Proof, TimeWindowAtBothEdges)
{
    struct Case {
        std::int64_t ahead;
        std::optional<ReceiverBootstrapProof::Invalid> error;
    };
    // An expiry from 1 to 30 seconds ahead is accepted, and one equal to the present is already
    // expired. Up to 3 seconds beyond that the error carries the excess: 33 - 30 = 3. From 34 on
    // the challenge is simply outside the window.
    const std::vector<Case> cases{
        {-1, ReceiverBootstrapProof::Invalid{Kind::expired}},
        {0, ReceiverBootstrapProof::Invalid{Kind::expired}},
        {1, std::nullopt},
        {30, std::nullopt},
        {31, ReceiverBootstrapProof::Invalid{Kind::brieflyAhead, 1}},
        {33, ReceiverBootstrapProof::Invalid{Kind::brieflyAhead, 3}},
        {34, ReceiverBootstrapProof::Invalid{Kind::outsideWindow}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ahead);
        const auto result = signAt(challenge(identity, account, instance, resource, now + c.ahead).body);
        if (c.error) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), *c.error);
        } else {
            EXPECT_TRUE(result);
        }
    }
}

TEST_F(Proof, ChallengeIsBoundToThisAccountDeviceAndKey)
{
    const std::int64_t expires = now + 10;
    // The pad sign leaves the key's bytes the same, but the key is compared as text, so this
    // spelling does not match.
    const std::string paddedKey = identity.publicKey() + "=";
    struct Case {
        const char* label;
        std::function<nlohmann::json()> body;
        Kind kind;
    };
    // Replaces only the encoded payload and leaves the outer fields valid, so a refusal comes from
    // the payload itself or from its disagreement with them.
    auto payloadBody = [&](nlohmann::json payload) {
        auto c = challenge(identity, account, instance, resource, expires);
        c.body["signing_input"] = b64(payload.dump());
        return c.body;
    };
    const auto base = challenge(identity, account, instance, resource, expires).body;
    const std::string token = base["challenge_token"];
    // The kind tells how far the body got. A part that is absent or of the wrong type is a
    // decoding error, one that is there but breaks a format rule is a response error, and a
    // well-formed value that differs from the expected one is a binding error. So seven payload
    // elements give decoding, nine give response, and eight in the wrong order give
    // challengeBinding.
    const std::vector<Case> cases{
        {"another account", [&] { auto b = base; b["account_id"] = "acct-2"; return b; }, Kind::challengeBinding},
        {"another resource", [&] { auto b = base; b["resource"] = "https://other.example/mcp"; return b; },
         Kind::challengeBinding},
        {"public key padded", [&] {
             return payloadBody({"movra-desktop-receiver/v1", token, account, resource, identity.deviceID(), instance,
                                 paddedKey, expires});
         }, Kind::challengeBinding},
        {"elements in another order", [&] {
             return payloadBody({"movra-desktop-receiver/v1", token, account, resource, instance, identity.deviceID(),
                                 identity.publicKey(), expires});
         }, Kind::challengeBinding},
        {"other expiry in the payload", [&] {
             return payloadBody({"movra-desktop-receiver/v1", token, account, resource, identity.deviceID(), instance,
                                 identity.publicKey(), expires + 1});
         }, Kind::challengeBinding},
        {"a ninth element", [&] {
             return payloadBody({"movra-desktop-receiver/v1", token, account, resource, identity.deviceID(), instance,
                                 identity.publicKey(), expires, "x"});
         }, Kind::response},
        {"seven elements", [&] {
             return payloadBody({"movra-desktop-receiver/v1", token, account, resource, identity.deviceID(), instance,
                                 identity.publicKey()});
         }, Kind::decoding},
        {"version 2", [&] { auto b = base; b["version"] = 2; return b; }, Kind::response},
        {"token of 31 bytes", [&] { auto b = base; b["challenge_token"] = b64(std::string(31, 'a')); return b; },
         Kind::response},
        {"token padded", [&] { auto b = base; b["challenge_token"] = token + "="; return b; }, Kind::response},
        {"token with non-zero unused bits", [&] {
             auto b = base;
             std::string t = token;
             // 43 characters carry 258 bits, two more than 32 bytes need, and those last two must
             // be zero. The next character sets one of them: 'c' is 28 and 'd' is 29. A lax
             // decoder would read the same bytes from both spellings.
             t.back() = t.back() == 'c' ? 'd' : static_cast<char>(t.back() + 1);
             b["challenge_token"] = t;
             return b;
         }, Kind::response},
        {"expiry as text", [&] { auto b = base; b["expires_at"] = "soon"; return b; }, Kind::decoding},
        {"key missing", [&] { auto b = base; b.erase("resource"); return b; }, Kind::decoding},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto result = signAt(c.body());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, c.kind);
    }
    // A key the signer does not know is no reason to refuse, so a server may add fields to the
    // challenge.
    auto extra = base;
    extra["unknown"] = true;
    EXPECT_TRUE(signAt(extra));
    EXPECT_EQ(ReceiverBootstrapProof::sign(std::string(16385, ' '), identity, account, instance, resource, now).error().kind,
              Kind::response);
}

TEST(ProofEncoding, StrictBase64url)
{
    // Bytes of 0xff give the value 63, which Base64url writes as an underscore and standard Base64
    // as a slash, so the round trip uses a character in which the two alphabets differ.
    const std::vector<std::uint8_t> bytes(32, 0xff);
    const std::string text = ReceiverBootstrapProof::encode(bytes);
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(ReceiverBootstrapProof::decode(text), bytes);
    for (const std::string& bad : {text + "=", std::string(""), text.substr(0, 42) + "+", std::string(16385, 'A'),
                                   text.substr(0, 42) + "/"}) {
        SCOPED_TRACE(bad.substr(0, 50));
        EXPECT_FALSE(ReceiverBootstrapProof::decode(bad));
    }
    // The longest text accepted, one character below the refused length in the list above. It is
    // made of whole groups of four, so it decodes to 12288 bytes with no bits left over.
    EXPECT_TRUE(ReceiverBootstrapProof::decode(std::string(16384, 'A')));
}

// Takes the identity from Proof, so the device ID in the body and the one checked against are the
// same.
class Credential : public Proof {
public:
    // A response that passes each check, plus one unknown key. Tests change their own copy of it.
    nlohmann::json body()
    {
        return {{"version", 1},
                {"account_id", account},
                {"device_id", identity.deviceID()},
                {"app_instance_id", instance},
                {"resource", resource},
                {"client_id", "client-1"},
                {"connection_id", "conn-1"},
                {"access_token", "at.x~y"},
                {"refresh_token", "rt"},
                {"token_type", "Bearer"},
                {"scope", "archive:read"},
                {"expires_in", 3600},
                {"automatic_replies", false},
                {"receiving", false},
                {"extra", "ignored"}};
    }
    auto check(const nlohmann::json& b)
    {
        return ReceiverBootstrapProof::credential(b.dump(), identity, account, instance, resource);
    }
};

TEST_F(Credential, ValidCredentialIsRebuiltFromItsCheckedValues)
{
    const auto result = check(body());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->deviceID, identity.deviceID());
    EXPECT_EQ(result->connectionID, "conn-1");
    // The body has 15 keys. The 14 known ones are copied over and the unknown one is left behind,
    // so nothing unchecked reaches whoever uses the response.
    EXPECT_EQ(result->response.size(), 14u);
    EXPECT_FALSE(result->response.contains("extra"));
    EXPECT_EQ(result->response["resource"], resource);
}

TEST_F(Credential, EveryFieldIsChecked)
{
    struct Case {
        const char* key;
        nlohmann::json value;
        bool accepted;
    };
    // Limits are tested on both sides: a lifetime of 1 to 86400 seconds, which is one day, and an
    // identifier of up to 8192 characters. Both flags must be the boolean false, so true and the
    // text "false" are refused alike. The token type and the scope must match exactly, including
    // case and without a further scope.
    const std::vector<Case> cases{
        {"expires_in", 86400, true},
        {"expires_in", 1, true},
        {"expires_in", 0, false},
        {"expires_in", 86401, false},
        {"automatic_replies", true, false},
        {"receiving", true, false},
        {"client_id", "client 1", false},
        {"client_id", "", false},
        {"client_id", std::string(8192, 'c'), true},
        {"client_id", std::string(8193, 'c'), false},
        {"access_token", "tok\xc3\xa9", false},
        {"token_type", "bearer", false},
        {"scope", "archive:read archive:write", false},
        {"device_id", "00000000-0000-4000-8000-000000000000", false},
        {"app_instance_id", "other", false},
        {"account_id", "acct-2", false},
        {"resource", "https://other.example/mcp", false},
        {"version", 2, false},
        {"receiving", "false", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.value.dump().substr(0, 40));
        // Each case starts from a fresh valid body and overwrites one key, so the cases do not add
        // up.
        auto b = body();
        b[c.key] = c.value;
        EXPECT_EQ(check(b).has_value(), c.accepted);
    }
    auto missing = body();
    // An absent field is a decoding error, the same kind a challenge gives for a missing key.
    missing.erase("refresh_token");
    EXPECT_EQ(check(missing).error().kind, Kind::decoding);
    EXPECT_EQ(ReceiverBootstrapProof::credential(std::string(32769, ' '), identity, account, instance, resource).error().kind,
              Kind::response);
}

} // namespace
