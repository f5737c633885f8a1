/*
 * Turns the update settings of an information dictionary into a policy, or refuses them as a
 * whole, and later tests a found update against that policy. fromInfo stops at the first setting
 * that fails; its URLs pass through UpdateUrl::parse and validURL, its key through base64Decode
 * and the trusted list. validate relies on the build, environment and archive prefix stored there,
 * so it needs a policy that fromInfo returned. Refusals carry one and the same Failure value, so a
 * caller cannot tell which check failed.
 */
#include "platform/UpdatePolicy.h"

#include "platform/TrustAnchors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace UpdateUrl {

std::optional<Parts> parse(std::string_view url)
{
    if (url.empty() || url.size() > 2048) return std::nullopt;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        // Refuses spaces, control characters and non-ASCII bytes up front, so the later steps
        // handle printable ASCII alone.
        if (byte <= 0x20 || byte >= 0x7f) return std::nullopt;
    }
    const std::size_t colon = url.find("://");
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    Parts parts;
    parts.scheme = std::string(url.substr(0, colon));
    if (!std::isalpha(static_cast<unsigned char>(parts.scheme[0]))) return std::nullopt;
    for (const char c : parts.scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
    std::string_view rest = url.substr(colon + 3);
    const std::size_t authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view{} : rest.substr(authorityEnd);
    // The last `@` ends the user info, so `a@b@host` yields `host`. This comes before the port
    // search because user info may itself hold a colon.
    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        parts.hasUserInfo = true;
        parts.userInfo = std::string(authority.substr(0, at));
        authority = authority.substr(at + 1);
    }
    if (const std::size_t portColon = authority.find(':'); portColon != std::string_view::npos) {
        parts.hasPort = true;
        parts.port = std::string(authority.substr(portColon + 1));
        authority = authority.substr(0, portColon);
    }
    if (authority.empty()) return std::nullopt;
    // A bracketed IPv6 literal fails here: the cut at its first colon leaves a `[` in the
    // authority.
    for (const char c : authority)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return std::nullopt;
    parts.host = std::string(authority);
    const std::size_t pathEnd = rest.find_first_of("?#");
    parts.path = std::string(rest.substr(0, pathEnd));
    if (pathEnd != std::string_view::npos) {
        const std::string_view tail = rest.substr(pathEnd);
        // A `?` after `#` belongs to the fragment, so only the tail's first character decides:
        // `#a?b` has a fragment and no query.
        parts.hasQuery = tail[0] == '?';
        parts.hasFragment = tail.find('#') != std::string_view::npos;
    }
    return parts;
}

} // namespace UpdateUrl

namespace {

constexpr std::array<std::string_view, 2> productionHosts{"updates.movra.app", "downloads.movra.app"};
constexpr std::array<std::string_view, 1> developmentHosts{"updates.dev.movra.app"};

std::string lower(std::string_view text)
{
    std::string result(text);
    // The lambda takes unsigned char because std::tolower is undefined for negative values other
    // than EOF.
    std::ranges::transform(result, result.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return result;
}

// Standard base64 with padding, strictly: the text must be the exact encoding.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text)
{
    if (text.empty() || text.size() % 4 != 0 || text.size() > 1024) return std::nullopt;
    std::vector<std::uint8_t> bytes(text.size() / 4 * 3);
    const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0) return std::nullopt;
    std::size_t padding = 0;
    // EVP_DecodeBlock counts padding as decoded zero bytes: 44 characters ending in one `=` give
    // 33, and taking off 1 leaves the 32 bytes of a key.
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    bytes.resize(static_cast<std::size_t>(length) - padding);
    // Round trip: refuses stray characters, inner padding and unused bits.
    std::string again(4 * ((bytes.size() + 2) / 3), '\0');
    // EVP_EncodeBlock also writes a terminating NUL; it lands on the string's own terminator, so
    // `again` needs no extra room.
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(again.data()), bytes.data(), static_cast<int>(bytes.size()));
    if (again != text) return std::nullopt;
    return bytes;
}

bool endsWith(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

} // namespace

// A name other than `prod` selects the development list, so fromInfo settles the environment
// before calling this. The span points at constants with static storage and does not dangle.
std::span<const std::string_view> DesktopUpdatePolicy::allowedHosts(std::string_view environment)
{
    if (environment == "prod") return productionHosts;
    return developmentHosts;
}

std::optional<std::uint64_t> DesktopUpdatePolicy::build(std::string_view text)
{
    // Nineteen digits reach at most 9999999999999999999, below the 64-bit limit of
    // 18446744073709551615, so the conversion cannot overflow. Refusing a leading zero rules out
    // build 0 and gives each build a single spelling.
    if (text.empty() || text.size() > 19 || text[0] < '1' || text[0] > '9') return std::nullopt;
    if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool DesktopUpdatePolicy::validURL(std::string_view url)
{
    const auto parts = UpdateUrl::parse(url);
    if (!parts || parts->scheme != "https" || parts->hasUserInfo || parts->hasPort || parts->hasQuery
        || parts->hasFragment)
        return false;
    // Walks the path one component at a time, with `path` starting at a slash on each round. For
    // `/a/../b` the first component is `a`, the rest becomes `/../b`, and the next component `..`
    // ends in refusal.
    std::string_view path = parts->path;
    while (!path.empty()) {
        const std::size_t slash = path.find('/', 1);
        std::string_view component = path.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1);
        if (component == "..") return false;
        if (slash == std::string_view::npos) break;
        path = path.substr(slash);
    }
    // The loop above compares undecoded text and would not see an encoded dot or slash. Folding
    // the case first catches `%2E` as well as `%2e`.
    const std::string folded = lower(url);
    return folded.find("%2e") == std::string::npos && folded.find("%2f") == std::string::npos;
}

// A null pointer, a value that holds no boolean and a false one all give false, so a missing key
// counts as not set.
bool DesktopUpdatePolicy::exactTrue(const PropertyList::Value* value)
{
    return value && value->boolean() && *value->boolean();
}

// Without a product anchor the list is empty, and fromInfo given that list refuses any
// configuration.
std::vector<UpdateSignature::PublicKey> DesktopUpdatePolicy::productKeys()
{
    std::vector<UpdateSignature::PublicKey> keys;
    for (const auto& anchor : TrustAnchors::all())
        if (anchor.kind == TrustAnchors::Kind::product) keys.push_back(anchor.publicKey);
    return keys;
}

std::expected<DesktopUpdatePolicy, DesktopUpdatePolicy::Failure> DesktopUpdatePolicy::fromInfo(
    const PropertyList::Dictionary& info, std::span<const UpdateSignature::PublicKey> trustedKeys)
{
    const auto invalid = std::unexpected(Failure::invalid);
    DesktopUpdatePolicy policy;
    const auto environment = PropertyList::text(info, environmentKey);
    if (!environment || (*environment != "prod" && *environment != "dev")) return invalid;
    policy.environment = *environment;
    const auto identifier = PropertyList::text(info, "CFBundleIdentifier");
    // Ties the bundle to its environment: `dev` goes only with `com.movra.web-desktop.dev`, so a
    // development bundle cannot carry production settings.
    if (!identifier || *identifier != "com.movra.web-desktop." + policy.environment) return invalid;
    policy.bundleIdentifier = *identifier;
    const auto version = PropertyList::text(info, "CFBundleVersion");
    const auto current = version ? build(*version) : std::nullopt;
    if (!current) return invalid;
    policy.currentBuild = *current;
    const auto feed = PropertyList::text(info, feedKey);
    const auto prefix = PropertyList::text(info, archivePrefixKey);
    if (!feed || !prefix) return invalid;
    const auto feedParts = UpdateUrl::parse(*feed);
    const auto prefixParts = UpdateUrl::parse(*prefix);
    if (!feedParts || !prefixParts || !validURL(*feed) || !validURL(*prefix)) return invalid;
    const auto hosts = allowedHosts(policy.environment);
    // Hosts are matched exactly, including case. The archive prefix must share the feed's host, so
    // one lookup in the list covers both.
    if (std::ranges::find(hosts, feedParts->host) == hosts.end() || prefixParts->host != feedParts->host) return invalid;
    if (!endsWith(feedParts->path, "/appcast.xml") || !endsWith(prefixParts->path, "/archives/")) return invalid;
    policy.feed = *feed;
    policy.archivePrefix = *prefix;
    const auto keyText = PropertyList::text(info, publicKeyKey);
    const auto keyBytes = keyText ? base64Decode(*keyText) : std::nullopt;
    // The size check must precede the copy, which writes into a fixed array of 32 bytes.
    if (!keyBytes || keyBytes->size() != policy.publicKey.size()) return invalid;
    std::copy(keyBytes->begin(), keyBytes->end(), policy.publicKey.begin());
    if (std::ranges::find(trustedKeys, policy.publicKey) == trustedKeys.end()) return invalid;
    if (!exactTrue(PropertyList::find(info, signedFeedKey)) || !exactTrue(PropertyList::find(info, verifyBeforeExtractionKey)))
        return invalid;
    const PropertyList::Value* expiration = PropertyList::find(info, feedFailureExpirationKey);
    if (!expiration) return invalid;
    // The number may be stored as an integer or a real; either must equal zero, and a value of
    // another type is refused.
    if (const auto* integer = expiration->integer()) {
        if (*integer != 0) return invalid;
    } else if (const auto* real = expiration->real()) {
        if (*real != 0.0) return invalid;
    } else {
        return invalid;
    }
    // The one optional setting: when absent, `checkInterval` stays empty. When present it must be
    // an integer from 10 to 3600, and 9 refuses the whole policy instead of being clamped.
    if (const PropertyList::Value* interval = PropertyList::find(info, checkIntervalKey)) {
        const auto* seconds = interval->integer();
        if (!seconds || *seconds < shortestCheckInterval || *seconds > longestCheckInterval) return invalid;
        policy.checkInterval = *seconds;
    }
    return policy;
}

std::expected<void, DesktopUpdatePolicy::Failure> DesktopUpdatePolicy::validate(std::string_view buildText,
                                                                                std::string_view archive) const
{
    const auto invalid = std::unexpected(Failure::invalid);
    const auto found = build(buildText);
    // Strictly newer builds only: with build 41 running, `42` passes while `41` and `40` are
    // refused, which rules out reinstalls and downgrades.
    if (!found || *found <= currentBuild) return invalid;
    if (!validURL(archive)) return invalid;
    const auto parts = UpdateUrl::parse(archive);
    const auto prefix = UpdateUrl::parse(archivePrefix);
    if (!parts || !prefix) return invalid;
    const auto hosts = allowedHosts(environment);
    if (std::ranges::find(hosts, parts->host) == hosts.end()) return invalid;
    // The prefix path is kept with its trailing "/": the archive lies below it.
    const std::string& folder = prefix->path;
    // The trailing slash makes this a match on whole components: with `/x/archives/`, the path
    // `/x/archives/a.zip` passes and `/x/archives-old/a.zip` does not. The size test refuses the
    // bare folder.
    if (!parts->path.starts_with(folder) || parts->path.size() <= folder.size()) return invalid;
    return {};
}
