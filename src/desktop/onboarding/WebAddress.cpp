/*
 * Splits an address with uriparser and decodes its parts strictly on request. parse() copies each
 * part out of the parser's structure, so the result owns its strings, and decodedPath() and
 * fields() work on those copies through percentDecoded(). Input that breaks a rule gives an empty
 * optional, not a partly filled result.
 */
#include "desktop/onboarding/WebAddress.h"

#include <uriparser/Uri.h>

#include <charconv>

namespace {

// An absent part and an empty one both become an empty string, so parse() tests first itself where
// the two must differ.
std::string range(const UriTextRangeA& r) { return r.first ? std::string(r.first, r.afterLast) : std::string(); }

int hexValue(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // Both digits must exist: "%41" passes and gives 4 * 16 + 1 = 65, "A", while "%4" is
        // refused.
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexValue(text[i + 1]);
        const int low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

std::optional<WebAddress> WebAddress::parse(std::string_view text)
{
    if (text.empty() || text.size() > maximumBytes) return std::nullopt;
    // The parser's ranges point into this copy, so it must outlive their use.
    const std::string owned(text);
    UriUriA uri{};
    const char* error = nullptr;
    if (uriParseSingleUriExA(&uri, owned.data(), owned.data() + owned.size(), &error) != URI_SUCCESS) {
        return std::nullopt;
    }
    WebAddress address;
    address.text = owned;
    address.scheme = range(uri.scheme);
    // From here on a broken rule only clears this flag, so that uriFreeUriMembersA() still runs
    // before the return.
    bool valid = !address.scheme.empty();
    if (uri.userInfo.first) {
        const std::string info = range(uri.userInfo);
        // The first colon divides: "a:b:c" gives user "a" and password "b:c".
        const auto colon = info.find(':');
        address.user = info.substr(0, colon);
        if (colon != std::string::npos) address.password = info.substr(colon + 1);
    }
    if (uri.hostText.first) address.host = range(uri.hostText);
    if (uri.portText.first) {
        const std::string port = range(uri.portText);
        std::uint32_t value = 0;
        // The whole text must be a number up to 65535; an overflow of the 32-bit value is reported
        // as a failure too.
        const auto [end, failure] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (port.empty() || failure != std::errc{} || end != port.data() + port.size() || value > 65535) valid = false;
        address.port = value;
    }
    for (const UriPathSegmentA* segment = uri.pathHead; segment; segment = segment->next) {
        // Segments come without their slashes. With a host, "a" and "b" become "/a/b"; "mailto:x"
        // keeps the path "x".
        if (segment != uri.pathHead || address.host || uri.absolutePath) address.path += "/";
        address.path += range(segment->text);
    }
    if (uri.query.first) address.query = range(uri.query);
    if (uri.fragment.first) address.fragment = range(uri.fragment);
    uriFreeUriMembersA(&uri);
    if (!valid) return std::nullopt;
    return address;
}

std::optional<std::string> WebAddress::decodedPath() const { return percentDecoded(path); }

std::uint32_t WebAddress::effectivePort() const
{
    if (port) return *port;
    return scheme == "https" ? 443 : 80;
}

bool WebAddress::sameOrigin(const WebAddress& other) const
{
    return scheme == other.scheme && host == other.host && effectivePort() == other.effectivePort();
}

std::optional<std::map<std::string, std::string>> WebAddress::fields() const
{
    if (!query) return std::nullopt;
    std::map<std::string, std::string> found;
    if (query->empty()) return found;
    std::string_view rest = *query;
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view item = rest.substr(0, amp);
        const auto equals = item.find('=');
        if (equals == std::string_view::npos) return std::nullopt;
        auto plusless = [](std::string_view part) {
            std::string out(part);
            for (char& c : out) {
                if (c == '+') c = ' ';
            }
            return out;
        };
        // Plus signs are replaced before decoding, so an encoded "%2B" remains a real plus.
        const auto name = percentDecoded(plusless(item.substr(0, equals)));
        const auto value = percentDecoded(plusless(item.substr(equals + 1)));
        // Names are compared decoded, so "a=1&%61=2" counts as a repetition.
        if (!name || !value || !found.emplace(*name, *value).second) return std::nullopt;
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return found;
}
