/*
 * Decodes the policy the web service sends and the copy the receiver keeps on disk, and works out
 * which automatic-reply value applies. Both decoders refuse a missing or mistyped key before any
 * value is judged. For the service's policy the values are judged apart, in `valid`, while the
 * local decoder does both. `read` walks from the state root to the file and passes its bytes to
 * the local decoder, so a policy it returns already matches the account and endpoint asked for.
 */
#include "desktop/onboarding/ReceiverAccountPolicy.h"

#include "common/Crypto.h"
#include "common/JsonWrite.h"
#include "common/PrivateFiles.h"
#include "common/StrictJson.h"

namespace {

// Upper bound for the service's revision and the local one alike.
constexpr std::int64_t maxRevision = StrictJson::maxSafeInteger;
} // namespace

// Checks shape only: a policy for another account still decodes, so callers must also ask `valid`.
// The size is tested before parsing, so an oversized body costs no parse.
std::optional<ReceiverServerPolicy> ReceiverServerPolicy::decode(std::string_view body)
{
    if (body.size() > maximumBytes) return std::nullopt;
    const auto json = StrictJson::parseObject(body);
    if (!json) return std::nullopt;
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    auto account = StrictJson::anyString(StrictJson::member(*json, "account_id"));
    const auto replies = StrictJson::boolean(StrictJson::member(*json, "automatic_replies"));
    const auto revision = StrictJson::exactInteger(StrictJson::member(*json, "revision"));
    if (!version || !account || !replies || !revision) return std::nullopt;
    return ReceiverServerPolicy{*version, std::move(*account), *replies, *revision};
}

bool ReceiverServerPolicy::valid(std::string_view accountId) const
{
    return version == 1 && account_id == accountId && revision >= 0 && revision <= maxRevision;
}

// With the service on at revision 0, a local off gives false; at revision 1 the same pair gives
// true. A null `local` counts as off.
bool ReceiverServerPolicy::effectiveReplies(const ReceiverLocalPolicy* local) const
{
    if (!automatic_replies) return false;
    if (revision > 0) return true;
    return local && local->automaticReplies;
}

// Built from the decoded fields, so extra keys in the service's body are not passed on.
nlohmann::json ReceiverServerPolicy::acknowledgement() const
{
    return {{"version", version}, {"account_id", account_id}, {"automatic_replies", automatic_replies},
            {"revision", revision}};
}

// Hashing a JSON array keeps the two parts apart: "a" with "bc" and "ab" with "c" would be the
// same text if simply joined.
std::string ReceiverLocalPolicy::fileName(std::string_view account, std::string_view endpoint)
{
    const nlohmann::json pair = nlohmann::json::array({std::string(account), std::string(endpoint)});
    return Crypto::sha256Hex(JsonWrite::sorted(pair).value_or(std::string())) + ".json";
}

std::expected<ReceiverLocalPolicy, ReceiverLocalPolicy::Failure> ReceiverLocalPolicy::decode(std::string_view bytes,
                                                                                              std::string_view account,
                                                                                              std::string_view endpoint)
{
    const auto json = StrictJson::parseObject(bytes);
    if (!json) return std::unexpected(Failure::decoding);
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    auto accountId = StrictJson::anyString(StrictJson::member(*json, "accountId"));
    auto endpointText = StrictJson::anyString(StrictJson::member(*json, "endpoint"));
    const auto replies = StrictJson::boolean(StrictJson::member(*json, "automaticReplies"));
    const auto paused = StrictJson::boolean(StrictJson::member(*json, "paused"));
    const auto revision = StrictJson::exactInteger(StrictJson::member(*json, "revision"));
    if (!version || !accountId || !endpointText || !replies || !paused || !revision) {
        return std::unexpected(Failure::decoding);
    }
    // The file names its own account and endpoint, so a file copied under another pair's name is
    // refused.
    if (*version != 1 || *accountId != account || *endpointText != endpoint || *revision < 0 || *revision > maxRevision) {
        return std::unexpected(Failure::unsafe);
    }
    return ReceiverLocalPolicy{*version, std::move(*accountId), std::move(*endpointText), *replies, *paused, *revision};
}

std::expected<ReceiverLocalPolicy, ReceiverLocalPolicy::Failure> ReceiverLocalPolicy::read(const std::string& root,
                                                                                            std::string_view account,
                                                                                            std::string_view endpoint)
{
    // Only absence maps to `missing`, which the policy sync takes as no policy yet; other errors
    // become `unsafe` and count as failures there.
    const auto failure = [](PrivateFiles::Error error) {
        return std::unexpected(error == PrivateFiles::Error::missing ? Failure::missing : Failure::unsafe);
    };
    auto rootFd = PrivateFiles::openFinalDirectory(root, PrivateFiles::Modes::exact);
    if (!rootFd) return failure(rootFd.error());
    auto folderFd = PrivateFiles::openDirectory(rootFd->get(), folder, false, PrivateFiles::Modes::exact);
    if (!folderFd) return failure(folderFd.error());
    auto bytes = PrivateFiles::read(folderFd->get(), fileName(account, endpoint), maximumBytes, PrivateFiles::Modes::exact);
    if (!bytes) return failure(bytes.error());
    return decode(*bytes, account, endpoint);
}
