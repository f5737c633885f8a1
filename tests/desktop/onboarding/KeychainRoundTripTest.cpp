// Runs on a private session bus with a throw-away gnome-keyring-daemon
// (tests/support/secret-service-session.sh).

#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/ReceiverBootstrapProof.h"
#include "desktop/onboarding/ProofTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace {

using namespace ProofTestSupport;

// The temporary stream closes at the end of the statement, so the bytes are in the file before the
// openssl command opens it.
void writeBytes(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

TEST(KeychainRoundTrip, CreatedKeyReadsBackAndItsSignatureVerifiesWithOpenSSL)
{
    ReceiverBootstrapKeychain keychain(Platform::secretServiceKeychain(), std::string("com.movra.web-desktop.dev"));
    // Must run before the creating call: with no key stored and the flag off, the lookup has to
    // fail instead of making a key.
    EXPECT_EQ(keychain.identity(std::nullopt, false).error(), ReceiverBootstrapKeychain::Failure::setupRequired);
    const auto created = keychain.identity(std::nullopt, true);
    ASSERT_TRUE(created);
    // The flag is off again, so a key that was not stored would fail here as it did above.
    const auto read = keychain.identity(created->deviceID(), false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->publicKey(), created->publicKey());

    const std::int64_t now = 1'700'000'000;
    const auto c = challenge(*read, "acct", "instance", "https://movra.example/mcp", now + 20);
    const auto proof = ReceiverBootstrapProof::sign(c.body.dump(), *read, "acct", "instance", "https://movra.example/mcp", now);
    ASSERT_TRUE(proof);
    const auto signature = ReceiverBootstrapProof::decode(proof->at("signature"));
    ASSERT_TRUE(signature);

    // The openssl command checks it, knowing only the public point.
    TestSupport::TempDir temp;
    const auto point = Crypto::base64urlDecode(read->publicKey());
    ASSERT_TRUE(point);
    // SubjectPublicKeyInfo of a P-256 key: a fixed prefix, then the point.
    const std::string prefix("\x30\x59\x30\x13\x06\x07\x2a\x86\x48\xce\x3d\x02\x01\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07\x03\x42\x00", 26);
    writeBytes(temp / "key.der", prefix + std::string(point->begin(), point->end()));
    writeBytes(temp / "signature.der", std::string(signature->begin(), signature->end()));
    writeBytes(temp / "input", c.signingInput);
    const std::string command = "openssl dgst -sha256 -verify '" + (temp / "key.der") + "' -keyform DER -signature '"
        + (temp / "signature.der") + "' '" + (temp / "input") + "' >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    // The command names files, so rewriting the input is enough to run the same check again. One
    // extra byte must turn the result to failure; the zero status above already rules out a
    // missing openssl or a malformed key.
    writeBytes(temp / "input", c.signingInput + "x");
    EXPECT_NE(std::system(command.c_str()), 0);
}

} // namespace
