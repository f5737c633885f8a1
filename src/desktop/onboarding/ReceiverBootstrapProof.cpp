/*
 * Answers a server challenge with a signature and checks the credential that follows. sign()
 * parses the challenge, decodes the signing input inside it, compares each field with the caller's
 * values, checks the time and only then uses the key. credential() applies the same kind of checks
 * to the session reply and builds a fresh JSON object from the accepted values. Missing or wrongly
 * typed fields give `decoding`, while a wrong value gives `response` or, in a challenge,
 * `challengeBinding`. No state is kept between the two calls.
 */
#include "desktop/onboarding/ReceiverBootstrapProof.h"

#include "common/Crypto.h"
#include "common/StrictJson.h"

namespace ReceiverBootstrapProof {

namespace {

// Only `brieflyAhead` passes a number of seconds; the other kinds leave it at 0.
std::unexpected<Invalid> fail(Invalid::Kind kind, std::int64_t seconds = 0) { return std::unexpected(Invalid{kind, seconds}); }

// The returned pointer refers into the parsed object, so it is valid only while that object lives.
// Null covers both a missing key and a value that is not a string.
const std::string* text(const StrictJson::Json& object, std::string_view key)
{
    const auto* value = StrictJson::member(object, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

const bool* boolean(const StrictJson::Json& object, std::string_view key)
{
    const auto* value = StrictJson::member(object, key);
    return value && value->is_boolean() ? value->get_ptr<const bool*>() : nullptr;
}

bool printableToken(const std::string& token)
{
    if (token.empty() || token.size() > maximumTokenBytes) return false;
    for (const char c : token) {
        // Accepts "!" to "~", so spaces, control characters and DEL are out. Bytes from 0x80 up
        // fail one of the two comparisons whether char is signed or not.
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

// The resource names a server: scheme "://" host, in printable ASCII, so that
// its token endpoint can be formed from it.
bool serverURL(std::string_view resource)
{
    const auto separator = resource.find("://");
    if (separator == std::string_view::npos || separator == 0) return false;
    const std::string_view scheme = resource.substr(0, separator);
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (!letter(scheme.front())) return false;
    for (const char c : scheme) {
        if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
    }
    const std::string_view rest = resource.substr(separator + 3);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty()) return false;
    for (const char c : resource) {
        if (c < 0x21 || c > 0x7e) return false;
    }
    return true;
}

} // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return Crypto::base64url(bytes); }

std::expected<std::vector<std::uint8_t>, Invalid> decode(std::string_view text)
{
    // An empty text is an error here, so callers never receive an empty success for it.
    if (text.empty() || text.size() > maximumEncodedBytes) return fail(Invalid::Kind::response);
    auto bytes = Crypto::base64urlDecode(text);
    if (!bytes) return fail(Invalid::Kind::response);
    return std::move(*bytes);
}

std::expected<std::map<std::string, std::string>, Invalid> sign(std::string_view challenge,
                                                                const ReceiverBootstrapIdentity& identity,
                                                                std::string_view accountID, std::string_view instanceID,
                                                                std::string_view resource, std::int64_t now)
{
    // The size is checked before parsing, so an oversized challenge costs no parsing work.
    if (challenge.size() > maximumChallengeBytes) return fail(Invalid::Kind::response);
    const auto json = StrictJson::parseObject(challenge);
    if (!json) return fail(Invalid::Kind::decoding);
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    const auto* account = text(*json, "account_id");
    const auto* challengeResource = text(*json, "resource");
    const auto* token = text(*json, "challenge_token");
    const auto* signingInput = text(*json, "signing_input");
    const auto expiresAt = StrictJson::exactInteger(StrictJson::member(*json, "expires_at"));
    if (!version || !account || !challengeResource || !token || !signingInput || !expiresAt) {
        return fail(Invalid::Kind::decoding);
    }
    if (*version != 1) return fail(Invalid::Kind::response);
    // The decoded bytes serve only to check the length; 32 bytes are 43 characters without
    // padding. Further down it is the token's text that is compared and returned.
    const auto tokenBytes = decode(*token);
    if (!tokenBytes || tokenBytes->size() != 32) return fail(Invalid::Kind::response);
    if (*account != accountID || *challengeResource != resource) return fail(Invalid::Kind::challengeBinding);

    const auto input = decode(*signingInput);
    if (!input) return std::unexpected(input.error());
    // The signing input is itself JSON: an array of seven strings followed by an integer expiry.
    const auto payload = StrictJson::parse(std::string_view(reinterpret_cast<const char*>(input->data()), input->size()));
    if (!payload || !payload->is_array() || payload->size() < 8) return fail(Invalid::Kind::decoding);
    std::vector<std::string> strings;
    for (std::size_t i = 0; i < 7; ++i) {
        if (!(*payload)[i].is_string()) return fail(Invalid::Kind::decoding);
        strings.push_back((*payload)[i].get<std::string>());
    }
    const auto expires = StrictJson::exactInteger(&(*payload)[7]);
    if (!expires) return fail(Invalid::Kind::decoding);
    // Surplus elements are judged after the first eight have the right types. A nine-element array
    // with a number among its first seven is therefore `decoding`, not `response`.
    if (payload->size() > 8) return fail(Invalid::Kind::response);
    // The order is part of the format, since the vectors are compared position by position. Apart
    // from the token, already checked for length, the values come from the caller, the identity or
    // the fixed tag, so a challenge made for another device or key does not get signed.
    const std::vector<std::string> expected{std::string(tag), *token, std::string(accountID), std::string(resource),
                                            identity.deviceID(), std::string(instanceID), identity.publicKey()};
    // The expiry stands both outside and inside the signed bytes. Requiring them to be equal means
    // the window below is tested on the value that the signature covers.
    if (strings != expected || *expires != *expiresAt) return fail(Invalid::Kind::challengeBinding);

    // The window, both edges: expired at expires_at; signable up to 30 s ahead;
    // 31 to 33 s ahead is a clock a little behind, worth a short wait.
    const std::int64_t ahead = *expiresAt - now;
    if (ahead <= 0) return fail(Invalid::Kind::expired);
    if (ahead > 33) return fail(Invalid::Kind::outsideWindow);
    if (ahead > 30) return fail(Invalid::Kind::brieflyAhead, ahead - 30);

    // Signs the decoded bytes exactly as received. Serializing the parsed array again could change
    // spacing or escapes, and the signature would no longer match the server's bytes.
    const auto signature = identity.sign(*input);
    if (!signature) return fail(Invalid::Kind::response);
    return std::map<std::string, std::string>{{"challenge_token", *token}, {"signature", encode(*signature)}};
}

std::expected<ReceiverBootstrapCredential, Invalid> credential(std::string_view body,
                                                               const ReceiverBootstrapIdentity& identity,
                                                               std::string_view accountID, std::string_view instanceID,
                                                               std::string_view resource)
{
    if (body.size() > maximumCredentialBytes) return fail(Invalid::Kind::response);
    const auto json = StrictJson::parseObject(body);
    if (!json) return fail(Invalid::Kind::decoding);
    const auto version = StrictJson::exactInteger(StrictJson::member(*json, "version"));
    const auto expiresIn = StrictJson::exactInteger(StrictJson::member(*json, "expires_in"));
    const auto* automatic = boolean(*json, "automatic_replies");
    const auto* receiving = boolean(*json, "receiving");
    // The pointers refer into json, which lives until the function returns. The loop leaves at the
    // first missing text, so the dereferences below cannot meet a null.
    std::map<std::string, const std::string*> texts;
    for (const char* key : {"account_id", "device_id", "app_instance_id", "resource", "client_id", "connection_id",
                            "access_token", "refresh_token", "token_type", "scope"}) {
        texts[key] = text(*json, key);
        if (!texts[key]) return fail(Invalid::Kind::decoding);
    }
    if (!version || !expiresIn || !automatic || !receiving) return fail(Invalid::Kind::decoding);
    // The reply must repeat the caller's account, device, instance and resource exactly. Both
    // flags must be false, and expires_in must lie from 1 to 86400 inclusive.
    if (*version != 1 || *texts["account_id"] != accountID || *texts["device_id"] != identity.deviceID()
        || *texts["app_instance_id"] != instanceID || *texts["resource"] != resource || *texts["token_type"] != "Bearer"
        || *texts["scope"] != "archive:read" || *automatic || *receiving || *expiresIn < 1 || *expiresIn > 86400) {
        return fail(Invalid::Kind::response);
    }
    // These four have no expected value to compare with, so only their form is checked: 1 to 8192
    // printable characters.
    for (const char* key : {"client_id", "connection_id", "access_token", "refresh_token"}) {
        if (!printableToken(*texts[key])) return fail(Invalid::Kind::response);
    }
    // By now the reply's resource equals the argument, so this one test covers both.
    if (!serverURL(resource)) return fail(Invalid::Kind::response);

    ReceiverBootstrapCredential result;
    result.deviceID = *texts["device_id"];
    result.connectionID = *texts["connection_id"];
    // Built key by key instead of copying the reply, so unknown members sent by the server are
    // dropped. The literals repeat values that the checks above have already required.
    result.response = {
        {"version", 1},
        {"account_id", *texts["account_id"]},
        {"device_id", *texts["device_id"]},
        {"app_instance_id", *texts["app_instance_id"]},
        {"resource", std::string(resource)},
        {"client_id", *texts["client_id"]},
        {"connection_id", *texts["connection_id"]},
        {"access_token", *texts["access_token"]},
        {"refresh_token", *texts["refresh_token"]},
        {"token_type", "Bearer"},
        {"scope", "archive:read"},
        {"expires_in", *expiresIn},
        {"automatic_replies", false},
        {"receiving", false},
    };
    return result;
}

} // namespace ReceiverBootstrapProof
