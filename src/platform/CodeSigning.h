#pragma once

// The signing step: signatures for executables and manifests for bundles, in
// the formats CodeSignature.h describes. Only the build's tools and the tests
// sign; no product program links this.

#include "platform/CodeSignature.h"

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace CodeSignature {

// An Ed25519 private key loaded from a PEM file for the signing step.
class SigningKey final {
public:
    static std::expected<SigningKey, Error> load(const std::string& pemPath);
    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();
    const std::array<std::uint8_t, 32>& publicKey() const { return publicKey_; }

private:
    struct Impl;
    explicit SigningKey(std::unique_ptr<Impl> impl, std::array<std::uint8_t, 32> publicKey);
    std::unique_ptr<Impl> impl_;
    std::array<std::uint8_t, 32> publicKey_{};
    friend std::expected<std::array<std::uint8_t, 64>, Error> signMessage(const SigningKey&, std::string_view);
};

struct Identity {
    std::string identifier;
    std::string team;               // ignored for ad-hoc
    std::string informationXml;     // an XML property list, or empty
};

// Signs an executable in place (a previous signature is replaced); the file is
// rewritten to a temporary beside it and renamed over it. A null key signs ad-hoc.
std::expected<void, Error> signExecutable(const std::string& path, const Identity& identity, const SigningKey* key);
// Signs a bundle: its nested Contents/Helpers/*.app first, then its own
// manifest. The identifier is the bundle's CFBundleIdentifier. Executables in
// its MacOS folders must already carry valid signatures.
std::expected<void, Error> signBundle(const std::string& bundlePath, const std::string& team, const SigningKey* key);

} // namespace CodeSignature
