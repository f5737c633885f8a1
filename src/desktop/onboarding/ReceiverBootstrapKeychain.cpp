/*
 * Loads the device identity from one keychain item, or creates it once under narrow conditions.
 * identity() calls read(), which fetches the item and passes it to decode(); if nothing is stored,
 * it may generate an identity, encode() it and add it. Keychain errors go through classify() to
 * become a Failure, which message() turns into text for the user. Buffers that hold the private
 * key are wiped through Wipe or directly.
 */
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"

#include "common/Crypto.h"
#include "common/JsonWrite.h"
#include "common/ShownTexts.h"
#include "common/StrictJson.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

using Failure = ReceiverBootstrapKeychain::Failure;

// Padded standard Base64 of exactly 32 bytes: 44 characters, one "=", and the
// canonical encoding of what it decodes to.
std::optional<std::vector<std::uint8_t>> decodeScalar(std::string_view text)
{
    // 32 bytes make eleven groups of four characters, the last with a single "=". The character
    // loop then checks the first 43, because EVP_DecodeBlock itself tolerates surrounding
    // whitespace.
    if (text.size() != 44 || text[43] != '=' || text[42] == '=') return std::nullopt;
    for (std::size_t i = 0; i < 43; ++i) {
        const char c = text[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')) {
            return std::nullopt;
        }
    }
    // EVP_DecodeBlock counts the padding as a zero byte, so it writes and returns 33, and the last
    // byte is dropped.
    std::vector<std::uint8_t> bytes(33);
    if (EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), 44) != 33) return std::nullopt;
    bytes.resize(32);
    // The 43 characters carry 258 bits for 256 bits of data. Encoding again catches text whose two
    // spare bits are not zero, so one scalar has just one accepted spelling. The 45th byte is room
    // for the terminating NUL that EVP_EncodeBlock writes.
    std::string again(45, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), bytes.data(), 32);
    again.resize(44);
    if (again != text) return std::nullopt;
    return bytes;
}

// Clears the string on each way out of the scope. It holds a reference, so declare it after the
// string it guards, and do not let that string reallocate in between.
struct Wipe {
    std::string& text;
    ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

} // namespace

const char* ReceiverBootstrapKeychain::message(Failure failure)
{
    switch (failure) {
    case Failure::unavailable:
        return "저장된 연결 정보를 확인하지 못했습니다. 기존 정보를 변경하지 않았습니다. 준비되면 직접 다시 확인해 주세요.";
    case Failure::invalid:
        return "저장된 연결 정보가 현재 연결과 맞지 않거나 읽을 수 없는 형식입니다. 기존 정보를 변경하지 않았습니다.";
    case Failure::missing:
        return ShownTexts::text("onboarding.keyring.missing").data();
    case Failure::setupRequired:
        return ShownTexts::text("onboarding.keyring.setupRequired").data();
    case Failure::approvalRequired:
        return ShownTexts::text("onboarding.keyring.locked").data();
    case Failure::cancelledOrDenied:
        return ShownTexts::text("onboarding.keyring.refused").data();
    }
    return "";
}

Failure ReceiverBootstrapKeychain::classify(Platform::Keychain::Error error)
{
    switch (error) {
    case Platform::Keychain::Error::interactionRequired: return Failure::approvalRequired;
    case Platform::Keychain::Error::denied: return Failure::cancelledOrDenied;
    // identity() handles a duplicate from add() itself, before it gets here.
    case Platform::Keychain::Error::duplicate:
    case Platform::Keychain::Error::unavailable:
    case Platform::Keychain::Error::timedOut: return Failure::unavailable;
    }
    return Failure::unavailable;
}

ReceiverBootstrapKeychain::ReceiverBootstrapKeychain(std::shared_ptr<Platform::Keychain> keychain,
                                                     const std::optional<std::string>& bundleIdentifier)
    : keychain_(std::move(keychain)), service_(bundleIdentifier.value_or("invalid") + ".receiver-installation.v1")
{
}

std::optional<std::string> ReceiverBootstrapKeychain::encode(const ReceiverBootstrapIdentity& identity)
{
    auto scalar = identity.scalar();
    // scalar() reports failure as an empty vector, which this check catches.
    if (scalar.size() != 32) return std::nullopt;
    std::string base64(45, '\0');
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), scalar.data(), 32);
    base64.resize(44);
    OPENSSL_cleanse(scalar.data(), scalar.size());
    Wipe wipe{base64};
    return JsonWrite::sorted({{"version", 1}, {"deviceID", identity.deviceID()}, {"privateKey", base64}});
}

std::optional<ReceiverBootstrapIdentity> ReceiverBootstrapKeychain::decode(std::string_view stored)
{
    if (stored.size() > maximumStoredBytes) return std::nullopt;
    const auto json = StrictJson::parseObject(stored);
    if (!json) return std::nullopt;
    const auto* device = StrictJson::member(*json, "deviceID");
    const auto* key = StrictJson::member(*json, "privateKey");
    // An absent or unreadable version is an empty optional, which also compares unequal to 1.
    if (StrictJson::exactInteger(StrictJson::member(*json, "version")) != 1 || !device || !device->is_string()
        || !key || !key->is_string()) {
        return std::nullopt;
    }
    const auto& deviceID = device->get_ref<const std::string&>();
    if (!Crypto::isLowercaseUuid(deviceID)) return std::nullopt;
    auto scalar = decodeScalar(key->get_ref<const std::string&>());
    if (!scalar) return std::nullopt;
    auto identity = ReceiverBootstrapIdentity::fromScalar(deviceID, *scalar);
    // Runs before the result is looked at, so a rejected scalar is wiped too.
    OPENSSL_cleanse(scalar->data(), scalar->size());
    return identity;
}

// Keeps three outcomes apart: an error, an empty optional for no item, and an identity. An item
// that does not decode must be `invalid` and not empty, or identity() would go on to create a new
// one.
std::expected<std::optional<ReceiverBootstrapIdentity>, Failure> ReceiverBootstrapKeychain::read(
    bool interactive, Platform::Keychain::Clock::time_point deadline) const
{
    auto stored = keychain_->read({service_, std::string(account)}, interactive, deadline);
    if (!stored) return std::unexpected(classify(stored.error()));
    if (!*stored) return std::optional<ReceiverBootstrapIdentity>{};
    Wipe wipe{**stored};
    auto identity = decode(**stored);
    if (!identity) return std::unexpected(Failure::invalid);
    return identity;
}

std::expected<ReceiverBootstrapIdentity, Failure> ReceiverBootstrapKeychain::identity(
    const std::optional<std::string>& expectedDeviceID, bool interactive) const
{
    // The limit becomes one fixed point in time. A read, an add and a second read share the 120
    // seconds and do not get 120 each.
    return identity(expectedDeviceID, interactive, Platform::Keychain::Clock::now() + callLimit);
}

std::expected<ReceiverBootstrapIdentity, Failure> ReceiverBootstrapKeychain::identity(
    const std::optional<std::string>& expectedDeviceID, bool interactive, Platform::Keychain::Clock::time_point deadline) const
{
    auto found = read(interactive, deadline);
    if (!found) return std::unexpected(found.error());
    if (*found) {
        if (expectedDeviceID && *expectedDeviceID != (*found)->deviceID()) return std::unexpected(Failure::invalid);
        return std::move(**found);
    }
    // An identity the receiver already knows is never replaced by a new one.
    if (expectedDeviceID) return std::unexpected(Failure::missing);
    // Nothing is stored and none was expected. Without permission to interact, the caller learns
    // that setup is needed and nothing is written.
    if (!interactive) return std::unexpected(Failure::setupRequired);

    auto created = ReceiverBootstrapIdentity::generate();
    if (!created) return std::unexpected(Failure::unavailable);
    auto value = encode(*created);
    if (!value) return std::unexpected(Failure::unavailable);
    Wipe wipe{*value};
    // The new identity is returned only once add() has succeeded, so callers do not get a key that
    // was not stored.
    auto added = keychain_->add({service_, std::string(account)}, label, *value, deadline);
    if (added) return std::move(*created);
    if (added.error() != Platform::Keychain::Error::duplicate) return std::unexpected(classify(added.error()));
    // Another writer came first: its identity is the one.
    auto theirs = read(true, deadline);
    if (!theirs) return std::unexpected(theirs.error());
    if (!*theirs) return std::unexpected(Failure::unavailable);
    return std::move(**theirs);
}
