#pragma once

// What the update tests share: the information dictionary of a throw-away
// desktop bundle whose feed is one case folder of the update host's content.

#include "platform/PropertyList.h"
#include "platform/UpdatePolicy.h"

#include <openssl/evp.h>

#include <string>

namespace UpdateTestSupport {

inline std::string base64(const UpdateSignature::PublicKey& key)
{
    std::string text(4 * ((key.size() + 2) / 3), '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), key.data(), static_cast<int>(key.size()));
    return text;
}

inline PropertyList::Value text(std::string value) { return PropertyList::Value{std::move(value)}; }

// The information keys of a development build 1 reading the feed of `folder`.
inline PropertyList::Dictionary info(const std::string& folder)
{
    const std::string host = "https://" MOVRA_TEST_UPDATE_HOST "/" + folder;
    PropertyList::Dictionary info;
    info["MovraUpdateEnvironment"] = text("dev");
    info["CFBundleIdentifier"] = text("com.movra.web-desktop.dev");
    info["CFBundleVersion"] = text("1");
    info["MovraUpdateFeedURL"] = text(host + "/appcast.xml");
    info["MovraUpdateArchivePrefix"] = text(host + "/archives/");
    info["MovraUpdatePublicEDKey"] = text(base64(DesktopUpdatePolicy::productKeys().at(0)));
    info["MovraUpdateRequireSignedFeed"] = PropertyList::Value{true};
    info["MovraUpdateVerifyBeforeExtraction"] = PropertyList::Value{true};
    info["MovraUpdateSignedFeedFailureExpiration"] = PropertyList::Value{std::int64_t{0}};
    return info;
}

} // namespace UpdateTestSupport
