/*
 * Builds a challenge and checks the signature made over it. challenge() writes the signing text
 * once and puts it into the JSON body in base64url form, while the struct keeps the raw text,
 * which is what verify() takes as its message. verify() takes the public key as base64url text and
 * answers only yes or no.
 */
#pragma once

// Challenges as the web service builds them, and signature checks done with
// OpenSSL apart from the code under test.

#include "common/Crypto.h"
#include "desktop/onboarding/ReceiverBootstrapIdentity.h"

#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ProofTestSupport {

inline std::string b64(const std::string& bytes)
{
    return Crypto::base64url(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

struct Challenge {
    nlohmann::json body;
    std::string signingInput; // the decoded bytes that get signed
};

inline Challenge challenge(const ReceiverBootstrapIdentity& identity, const std::string& account,
                           const std::string& instance, const std::string& resource, std::int64_t expiresAt,
                           const std::string& token = b64(std::string(32, '\x07')))
{
    // An array fixes the order of the eight fields and dump() adds no spaces, so equal arguments
    // give the same bytes to sign.
    const nlohmann::json payload = nlohmann::json::array(
        {"movra-desktop-receiver/v1", token, account, resource, identity.deviceID(), instance, identity.publicKey(),
         expiresAt});
    Challenge c;
    c.signingInput = payload.dump();
    c.body = {{"version", 1},       {"account_id", account},           {"resource", resource},
              {"challenge_token", token}, {"signing_input", b64(c.signingInput)}, {"expires_at", expiresAt}};
    return c;
}

// Verifies a DER ECDSA P-256 SHA-256 signature against the uncompressed public point.
inline bool verify(const std::string& publicKey, const std::string& message, const std::vector<std::uint8_t>& signature)
{
    const auto point = Crypto::base64urlDecode(publicKey);
    // An uncompressed P-256 point is one lead byte and two 32-byte coordinates: 1 + 32 + 32 = 65.
    if (!point || point->size() != 65) return false;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point->data(), point->size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    bool ok = EVP_PKEY_fromdata_init(ctx) == 1 && EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // EVP_DigestVerify gives 0 for a mismatch and may give a negative number for an error, so only
    // 1 counts. A failed step skips the later ones but still reaches the frees below.
    ok = ok && EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1
        && EVP_DigestVerify(md, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

} // namespace ProofTestSupport
