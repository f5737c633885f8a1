/*
 * Decides which consent requests are acceptable, where their window may navigate, and that a
 * request id is not used twice while it is remembered. make checks the authorization URL against
 * the home address and builds a request from the parsed parts. navigation then judges each address
 * the window wants to open against those stored parts. The lease holds one current request and
 * remembers used ids until they expire, so begin must succeed before a request is shown and finish
 * must free the place for the next.
 */
#include "desktop/onboarding/ReceiverConsentRequest.h"

#include "common/Crypto.h"
#include "common/TextRules.h"

#include <array>
#include <set>
#include <vector>

namespace {

constexpr std::string_view authorizePath = "/oauth/authorize";
constexpr std::string_view callbackPath = "/callback";

bool noCredentials(const WebAddress& address) { return !address.user && !address.password; }

// The path as written and as decoded both equal `expected`.
bool exactPath(const WebAddress& address, std::string_view expected)
{
    // An escaped spelling such as "/%63allback" decodes to "/callback" but is still refused,
    // because the written form differs.
    return address.path == expected && address.decodedPath() == expected;
}

std::optional<WebAddress> validRedirect(std::string_view text)
{
    auto redirect = WebAddress::parse(text);
    if (!redirect || redirect->scheme != "http" || redirect->host != "127.0.0.1" || !redirect->port
        || *redirect->port < 1024 || *redirect->port > 65535 || !exactPath(*redirect, callbackPath)
        || !noCredentials(*redirect) || redirect->query || redirect->fragment) {
        return std::nullopt;
    }
    return redirect;
}

bool validResource(std::string_view text, const WebAddress& home)
{
    const auto resource = WebAddress::parse(text);
    return resource && resource->sameOrigin(home) && exactPath(*resource, "/mcp") && !resource->query
        && !resource->fragment && noCredentials(*resource);
}

bool validClientId(std::string_view text)
{
    // The limit of 256 counts bytes, not characters.
    return !text.empty() && text.size() <= 256 && TextRules::validUtf8(text) && !TextRules::hasControlOrFormat(text);
}

} // namespace

// Both limits are inclusive, and the padding sign "=" is refused like any other character outside
// the alphabet.
bool ReceiverConsentRequest::base64URL(std::string_view text, std::size_t minimum, std::size_t maximum)
{
    if (text.size() < minimum || text.size() > maximum) return false;
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
            return false;
        }
    }
    return true;
}

// Pieces are split at single spaces, so an empty text, a doubled space or a trailing one gives an
// empty piece and fails. "archive:read archive:write" passes in either order; a repeated scope or
// "archive:write" alone does not.
bool ReceiverConsentRequest::scopes(std::string_view text)
{
    std::set<std::string_view> seen;
    std::string_view rest = text;
    while (true) {
        const auto space = rest.find(' ');
        const std::string_view piece = rest.substr(0, space);
        if (piece != "archive:read" && piece != "archive:write") return false;
        if (!seen.insert(piece).second) return false;
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    return seen.contains("archive:read");
}

std::expected<ReceiverConsentRequest, ReceiverConsentRequest::Invalid> ReceiverConsentRequest::make(
    std::string_view id, std::string_view authorizationURL, std::string_view homeURL, std::int64_t expiresAtMs,
    std::int64_t nowMs)
{
    const auto refuse = std::unexpected(Invalid::request);
    if (!Crypto::isUuid(id)) return refuse;
    // The first comparison ensures the difference is positive before it is measured against the
    // longest lifetime.
    if (!(expiresAtMs > nowMs && expiresAtMs - nowMs <= maximumLifetimeMs)) return refuse;
    auto home = WebAddress::parse(homeURL);
    auto authorization = WebAddress::parse(authorizationURL);
    if (!home || !authorization || !noCredentials(*authorization) || authorization->fragment
        || !authorization->sameOrigin(*home) || !exactPath(*authorization, authorizePath)) {
        return refuse;
    }
    const auto fields = authorization->fields();
    static const std::array<std::string_view, 8> names{"response_type", "code_challenge_method", "client_id", "state",
                                                       "code_challenge", "resource", "scope", "redirect_uri"};
    // Eight fields and all eight names present together mean that there is no unknown parameter.
    // It also means the lookup below cannot miss.
    if (!fields || fields->size() != names.size()) return refuse;
    for (const auto name : names) {
        if (!fields->contains(std::string(name))) return refuse;
    }
    auto field = [&](std::string_view name) -> const std::string& { return fields->at(std::string(name)); };
    // A SHA-256 digest of 32 bytes is 43 characters in base64url without padding, hence the exact
    // length of the challenge. The state may be longer, up to 128.
    if (field("response_type") != "code" || field("code_challenge_method") != "S256" || !validClientId(field("client_id"))
        || !base64URL(field("state"), 43, 128) || !base64URL(field("code_challenge"), 43, 43)
        || !validResource(field("resource"), *home) || !scopes(field("scope"))) {
        return refuse;
    }
    auto redirect = validRedirect(field("redirect_uri"));
    if (!redirect) return refuse;
    return ReceiverConsentRequest(std::string(id), std::move(*authorization), std::move(*redirect), field("state"),
                                  expiresAtMs, std::move(*home));
}

// Whatever matches no rule is denied. Addresses on the home origin are either a login page or the
// authorization page; elsewhere only the request's own redirect address can pass.
ReceiverConsentNavigation ReceiverConsentRequest::navigation(std::string_view url, bool mainFrame,
                                                             std::string_view method) const
{
    using Navigation = ReceiverConsentNavigation;
    const auto address = WebAddress::parse(url);
    if (!mainFrame || !address || !noCredentials(*address) || address->fragment) return Navigation::denied;

    if (address->sameOrigin(home_)) {
        const auto path = address->decodedPath();
        // A login page here means the session is gone, so it is reported as signed out instead of
        // being denied.
        if (method == "GET" && (path == "/login" || path == "/login/mfa" || path == "/login/mfa/enroll")) {
            return Navigation::signedOut;
        }
        if (!exactPath(*address, authorizePath)) return Navigation::denied;
        // Compares the parsed fields rather than the text, so the page may be loaded again only
        // with the parameters that make checked.
        if (method == "GET" && address->fields() == authorization_.fields()) return Navigation::consent;
        // The authorization form's own submission.
        if (method == "POST" && !address->query) return Navigation::consent;
        return Navigation::denied;
    }

    if (method != "GET" || !address->sameOrigin(redirect_) || !exactPath(*address, callbackPath)) return Navigation::denied;
    const auto fields = address->fields();
    if (!fields) return Navigation::denied;
    const auto stateField = fields->find("state");
    if (stateField == fields->end() || stateField->second != state_) return Navigation::denied;
    for (const auto& [name, value] : *fields) {
        if (name != "state" && name != "code" && name != "error" && name != "error_description") return Navigation::denied;
    }
    const auto code = fields->find("code");
    const auto error = fields->find("error");
    // True when both are present or both are missing, so exactly one of code and error must be
    // there. Its value must then hold 1 to 4096 bytes.
    if ((code == fields->end()) == (error == fields->end())) return Navigation::denied;
    const auto& value = code != fields->end() ? code->second : error->second;
    if (value.empty() || value.size() > 4096) return Navigation::denied;
    return Navigation::callback;
}

// Takes the single place for a request and uses up its id. Ids past their expiry are forgotten
// first to make room; if too many unexpired ones remain, the request is refused rather than an id
// forgotten early.
bool ReceiverConsentLease::begin(const ReceiverConsentRequest& request, bool sourceIsCurrent, std::int64_t nowMs)
{
    std::erase_if(consumed_, [&](const auto& entry) { return entry.second <= nowMs; });
    if (!sourceIsCurrent || current_ || consumed_.contains(request.id()) || request.expiresAtMs() <= nowMs
        || consumed_.size() > maximumRemembered) {
        return false;
    }
    consumed_.emplace(request.id(), request.expiresAtMs());
    current_ = request;
    return true;
}

// A different id leaves the current request in place. The finished id stays in consumed_, so it
// cannot begin again before its expiry.
bool ReceiverConsentLease::finish(std::string_view id)
{
    if (!current_ || current_->id() != id) return false;
    current_.reset();
    return true;
}
