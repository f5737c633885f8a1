#pragma once

// `DesktopUpdatePolicy`: the update configuration in the desktop app's
// information dictionary, accepted only when it is exactly right, and the
// check every found update passes before anything is downloaded.
//
// Information keys (the update layer's own besides the common ones):
//   MovraUpdateEnvironment                  "prod" or "dev"
//   CFBundleIdentifier                      "com.movra.web-desktop." + environment
//   CFBundleVersion                         the running build
//   MovraUpdateFeedURL                      https://<update host>/.../appcast.xml
//   MovraUpdateArchivePrefix                https://<same host>/.../archives/
//   MovraUpdatePublicEDKey                  base64 of the 32-byte Ed25519 release key;
//                                           must be the product key this program trusts
//   MovraUpdateRequireSignedFeed            <true/>
//   MovraUpdateVerifyBeforeExtraction       <true/>
//   MovraUpdateSignedFeedFailureExpiration  a number equal to 0
//   MovraUpdateCheckInterval                optional, whole seconds between background
//                                           reads, 10 to 3600 (test bundles read sooner)

#include "platform/PropertyList.h"
#include "platform/UpdateSignature.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace UpdateUrl {

// The parts of an absolute URL, as written.
struct Parts {
    std::string scheme;
    std::string userInfo;
    bool hasUserInfo = false;
    std::string host;
    std::string port;
    bool hasPort = false;
    std::string path;
    bool hasQuery = false;
    bool hasFragment = false;
};

std::optional<Parts> parse(std::string_view url);

} // namespace UpdateUrl

struct DesktopUpdatePolicy {
    enum class Failure { invalid };

    static constexpr std::string_view environmentKey = "MovraUpdateEnvironment";
    static constexpr std::string_view feedKey = "MovraUpdateFeedURL";
    static constexpr std::string_view archivePrefixKey = "MovraUpdateArchivePrefix";
    static constexpr std::string_view publicKeyKey = "MovraUpdatePublicEDKey";
    static constexpr std::string_view signedFeedKey = "MovraUpdateRequireSignedFeed";
    static constexpr std::string_view verifyBeforeExtractionKey = "MovraUpdateVerifyBeforeExtraction";
    static constexpr std::string_view feedFailureExpirationKey = "MovraUpdateSignedFeedFailureExpiration";
    static constexpr std::string_view checkIntervalKey = "MovraUpdateCheckInterval";
    static constexpr std::int64_t shortestCheckInterval = 10;
    static constexpr std::int64_t longestCheckInterval = 3600;

    std::string environment;
    std::string feed;
    std::string archivePrefix;
    std::uint64_t currentBuild = 0;
    std::string bundleIdentifier;
    UpdateSignature::PublicKey publicKey{};
    std::optional<std::int64_t> checkInterval; // seconds; none: the hourly read

    // `trustedKeys`: the release keys this program was built to trust; the
    // configured key must be one of them.
    static std::expected<DesktopUpdatePolicy, Failure> fromInfo(const PropertyList::Dictionary& info,
                                                                std::span<const UpdateSignature::PublicKey> trustedKeys);
    // The product keys compiled into this program.
    static std::vector<UpdateSignature::PublicKey> productKeys();

    static std::optional<std::uint64_t> build(std::string_view text);
    static bool validURL(std::string_view url);
    static bool exactTrue(const PropertyList::Value* value);
    static std::span<const std::string_view> allowedHosts(std::string_view environment);

    std::expected<void, Failure> validate(std::string_view build, std::string_view archive) const;
};
