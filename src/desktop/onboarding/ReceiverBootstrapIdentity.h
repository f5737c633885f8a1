#pragma once

// The device identity of this installation: a random device identifier and a
// P-256 signing key.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

class ReceiverBootstrapIdentity final {
public:
    // A new identity: a lowercase random UUID and a fresh key.
    static std::optional<ReceiverBootstrapIdentity> generate();
    // From the stored identifier and the 32-byte private scalar; absent when
    // the scalar is not a valid P-256 private key.
    static std::optional<ReceiverBootstrapIdentity> fromScalar(std::string deviceID, std::span<const std::uint8_t> scalar);

    const std::string& deviceID() const { return deviceID_; }
    // The 65-byte uncompressed public point, Base64url without padding (87 characters).
    const std::string& publicKey() const { return publicKey_; }
    // The 32-byte private scalar.
    std::vector<std::uint8_t> scalar() const;
    // ECDSA over P-256 with SHA-256, DER encoded.
    std::optional<std::vector<std::uint8_t>> sign(std::span<const std::uint8_t> message) const;

private:
    ReceiverBootstrapIdentity(std::string deviceID, std::shared_ptr<EVP_PKEY> key, std::string publicKey)
        : deviceID_(std::move(deviceID)), key_(std::move(key)), publicKey_(std::move(publicKey)) {}

    std::string deviceID_;
    std::shared_ptr<EVP_PKEY> key_;
    std::string publicKey_;
};
