#pragma once

// The signing side of UpdateSignature, for the build's signing step and the
// test fixtures only: the private key is read from its PEM file here and
// nowhere in the product.

#include "platform/UpdateSignature.h"

#include <optional>
#include <string>
#include <string_view>

namespace UpdateSigning {

std::optional<UpdateSignature::Signature> sign(const std::string& pemKeyPath, std::string_view message);
// The feed's bytes (ending in a newline) with their signature line.
std::optional<std::string> signFeed(const std::string& pemKeyPath, std::string body);
struct SignedArchive {
    std::uint64_t length = 0;
    std::string signature; // Base64url
};
std::optional<SignedArchive> signArchive(const std::string& pemKeyPath, const std::string& archivePath);

} // namespace UpdateSigning
