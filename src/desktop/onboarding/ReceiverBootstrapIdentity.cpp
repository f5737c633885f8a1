/*
 * Creates, rebuilds and uses the P-256 key behind a device identity. Both ways in meet in
 * fromScalar(), which derives the public point from the private scalar, builds the OpenSSL key and
 * caches its encoded public form. scalar() gives the private bytes back for storage, and sign()
 * uses the same key. An OpenSSL failure comes back as an empty result, not as an exception.
 */
#include "desktop/onboarding/ReceiverBootstrapIdentity.h"

#include "common/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

namespace {

// These deleters let unique_ptr release OpenSSL objects on each early return.
struct PkeyFree { void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); } };
// The BIGNUMs held through this deleter are private scalars, so they are zeroed as they are freed.
struct BnFree { void operator()(BIGNUM* bn) const { BN_clear_free(bn); } };
struct GroupFree { void operator()(EC_GROUP* group) const { EC_GROUP_free(group); } };
struct PointFree { void operator()(EC_POINT* point) const { EC_POINT_free(point); } };
struct CtxFree { void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); } };
struct MdFree { void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); } };
struct BldFree { void operator()(OSSL_PARAM_BLD* bld) const { OSSL_PARAM_BLD_free(bld); } };
struct ParamFree { void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); } };

// Reads the point from the finished key, not from the caller's buffer, so the published text
// belongs to the key that signs. The 65 bytes are one prefix byte plus two 32-byte coordinates; a
// 33-byte compressed point fails the length check.
std::optional<std::string> encodedPublicKey(EVP_PKEY* key)
{
    std::uint8_t point[65];
    std::size_t length = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof point, &length) != 1) {
        return std::nullopt;
    }
    // The uncompressed form (0x04 || X || Y) is what the service expects.
    if (length != 65 || point[0] != 0x04) return std::nullopt;
    return Crypto::base64url(std::span<const std::uint8_t>(point, length));
}

} // namespace

std::optional<ReceiverBootstrapIdentity> ReceiverBootstrapIdentity::generate()
{
    auto deviceID = Crypto::uuidText();
    if (!deviceID) return std::nullopt;
    std::unique_ptr<EVP_PKEY, PkeyFree> generated(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!generated) return std::nullopt;
    // Rebuilt from its scalar, as it is after being stored and read again.
    BIGNUM* raw = nullptr;
    // With raw null, OpenSSL allocates the BIGNUM and the caller owns it, hence the unique_ptr
    // right after.
    if (EVP_PKEY_get_bn_param(generated.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return std::nullopt;
    std::unique_ptr<BIGNUM, BnFree> priv(raw);
    std::uint8_t scalar[32];
    // Padding keeps leading zero bytes. A scalar that needs only 31 bytes still fills 32, the one
    // size fromScalar() accepts.
    if (BN_bn2binpad(priv.get(), scalar, sizeof scalar) != 32) return std::nullopt;
    auto identity = fromScalar(std::move(*deviceID), scalar);
    // fromScalar() has made its own copy by now, so the stack copy can be wiped whether or not it
    // succeeded.
    OPENSSL_cleanse(scalar, sizeof scalar);
    return identity;
}

std::optional<ReceiverBootstrapIdentity> ReceiverBootstrapIdentity::fromScalar(std::string deviceID,
                                                                                std::span<const std::uint8_t> scalar)
{
    if (scalar.size() != 32) return std::nullopt;
    std::unique_ptr<EC_GROUP, GroupFree> group(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
    std::unique_ptr<BIGNUM, BnFree> priv(BN_bin2bn(scalar.data(), 32, nullptr));
    if (!group || !priv) return std::nullopt;
    // A private key lies in [1, n-1].
    if (BN_is_zero(priv.get()) || BN_cmp(priv.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;
    // Only the scalar is given, so the public point is computed as scalar times the curve's
    // generator.
    std::unique_ptr<EC_POINT, PointFree> pub(EC_POINT_new(group.get()));
    if (!pub || EC_POINT_mul(group.get(), pub.get(), priv.get(), nullptr, nullptr, nullptr) != 1) return std::nullopt;
    std::uint8_t point[65];
    if (EC_POINT_point2oct(group.get(), pub.get(), POINT_CONVERSION_UNCOMPRESSED, point, sizeof point, nullptr) != 65) {
        return std::nullopt;
    }
    // "prime256v1" is another name for P-256 and must name the same curve as the group above. The
    // builder refers to priv without copying it, so priv has to outlive the to_param call below.
    std::unique_ptr<OSSL_PARAM_BLD, BldFree> build(OSSL_PARAM_BLD_new());
    if (!build || OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) != 1
        || OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1
        || OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point) != 1) {
        return std::nullopt;
    }
    std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(build.get()));
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1
        || EVP_PKEY_fromdata(ctx.get(), &made, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return std::nullopt;
    }
    // Copies of an identity share this one key object; the last copy frees it.
    std::shared_ptr<EVP_PKEY> key(made, PkeyFree{});
    auto publicKey = encodedPublicKey(key.get());
    if (!publicKey) return std::nullopt;
    return ReceiverBootstrapIdentity(std::move(deviceID), std::move(key), std::move(*publicKey));
}

// Returns an empty vector on failure, so callers must check the size before use. The result is
// private key material, and wiping it is up to the caller.
std::vector<std::uint8_t> ReceiverBootstrapIdentity::scalar() const
{
    std::vector<std::uint8_t> bytes(32);
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
    std::unique_ptr<BIGNUM, BnFree> priv(raw);
    if (BN_bn2binpad(priv.get(), bytes.data(), 32) != 32) return {};
    return bytes;
}

std::optional<std::vector<std::uint8_t>> ReceiverBootstrapIdentity::sign(std::span<const std::uint8_t> message) const
{
    std::unique_ptr<EVP_MD_CTX, MdFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key_.get()) != 1) return std::nullopt;
    std::size_t length = 0;
    // The first call, with no output buffer, only asks for the largest possible size. DER
    // signatures vary in length: for P-256 the limit is 72 bytes, and a signature of 70 leaves two
    // to be cut off by the resize below.
    if (EVP_DigestSign(ctx.get(), nullptr, &length, message.data(), message.size()) != 1) return std::nullopt;
    std::vector<std::uint8_t> signature(length);
    if (EVP_DigestSign(ctx.get(), signature.data(), &length, message.data(), message.size()) != 1) return std::nullopt;
    signature.resize(length);
    return signature;
}
