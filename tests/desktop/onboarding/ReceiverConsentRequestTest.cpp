/*
 * Checks the rules for an authorization request, for the pages its window may visit, for running
 * one request at a time and for following the signed-in account. The current time is passed in as
 * a number, so expiry is tested without waiting. Most request tests start from standardFields,
 * turn it into a URL with address and parse it with make, changing one detail at a time so that a
 * refusal has one cause. The account functions at the end are tested as tables of inputs and
 * results.
 */
#include "desktop/onboarding/ReceiverAccountContinuity.h"
#include "desktop/onboarding/ReceiverConsentRequest.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

using Navigation = ReceiverConsentNavigation;

constexpr std::int64_t requestNow = 1'700'000'000'000;
const std::string home = "https://movra.example/";
const std::string id = "6F9619FF-8B86-4011-B42D-00CF4FC964FF";
// Parentheses matter here: braces would select the initializer list and give a string of two
// characters. 43 is the shortest state accepted and the one length accepted for a code challenge;
// the cases below refuse 42 for both.
const std::string state(43, 's');
const std::string challenge(43, 'c');

// Being a map, this cannot hold a name twice and gives the query in alphabetical order. Tests that
// need a repeated name append it to the finished URL instead.
std::map<std::string, std::string> standardFields()
{
    return {{"response_type", "code"},
            {"code_challenge_method", "S256"},
            {"client_id", "movra-desktop"},
            {"state", state},
            {"code_challenge", challenge},
            {"resource", "https://movra.example/mcp"},
            {"scope", "archive:read archive:write"},
            {"redirect_uri", "http://127.0.0.1:49152/callback"}};
}

// Percent-encodes each byte other than ASCII letters, digits and the four marks listed, so ":"
// becomes "%3A" and a space "%20". UTF-8 text is encoded byte by byte.
std::string escape(const std::string& text)
{
    std::string out;
    for (const char ch : text) {
        // Bytes of UTF-8 text may be negative as plain char, and isalnum is undefined for negative
        // values other than EOF.
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char buffer[4];
            std::snprintf(buffer, sizeof buffer, "%%%02X", c);
            out += buffer;
        }
    }
    return out;
}

// Names and values are escaped but the base is copied as it is, which lets a test put user info, a
// port or a percent escape into the address itself.
std::string address(const std::map<std::string, std::string>& fields, const std::string& base = home + "oauth/authorize")
{
    std::string query;
    for (const auto& [name, value] : fields) query += (query.empty() ? "" : "&") + escape(name) + "=" + escape(value);
    return base + "?" + query;
}

// Fixes the id, home and current time, leaving the URL and expiry to vary. The default expiry of
// 60 seconds is well inside the limit.
auto make(const std::string& url, std::int64_t expires = requestNow + 60000)
{
    return ReceiverConsentRequest::make(id, url, home, expires, requestNow);
}

TEST(ConsentRequest, AcceptsExactlyTheAuthorizationRequest)
{
    const auto request = make(address(standardFields()));
    ASSERT_TRUE(request);
    EXPECT_EQ(request->state(), state);
    EXPECT_EQ(request->redirectURI().port, 49152u);
}

TEST(ConsentRequest, ExpiryWithin180Seconds)
{
    // The expiry must lie after now and at most 180000 ms ahead: +1 and +180000 are accepted, +0
    // and +180001 are refused.
    EXPECT_TRUE(make(address(standardFields()), requestNow + 180000));
    EXPECT_FALSE(make(address(standardFields()), requestNow + 180001));
    EXPECT_FALSE(make(address(standardFields()), requestNow + 181000));
    EXPECT_FALSE(make(address(standardFields()), requestNow));
    EXPECT_TRUE(make(address(standardFields()), requestNow + 1));
    // The URL and the expiry are valid here, so the malformed id alone causes the refusal.
    EXPECT_FALSE(ReceiverConsentRequest::make("not-a-uuid", address(standardFields()), home, requestNow + 1000, requestNow));
}

TEST(ConsentRequest, EveryFieldFollowsItsRule)
{
    struct Case {
        const char* name;
        // The value before escaping. "%63allback" travels as "%2563allback", so one round of
        // decoding gives back the literal "%63", which is refused although a second round would
        // turn it into "/callback".
        std::string value;
        bool accepted;
    };
    // Scope is a list with single spaces between entries: read is required, write may accompany
    // it, and repeats or stray spaces are refused. Redirect ports run from 1024 to 65535 and must
    // be written out. The zero-width space in a client_id is split into two literals because the
    // "b" after "\x8b" would otherwise be read as another hex digit.
    const std::vector<Case> cases{
        {"scope", "archive:read", true},
        {"scope", "archive:write", false},
        {"scope", "archive:read archive:read", false},
        {"scope", "archive:read ", false},
        {"scope", " archive:read", false},
        {"scope", "archive:read  archive:write", false},
        {"scope", "archive:read profile", false},
        {"redirect_uri", "http://localhost:49152/callback", false},
        {"redirect_uri", "http://127.0.0.1:1023/callback", false},
        {"redirect_uri", "http://127.0.0.1:1024/callback", true},
        {"redirect_uri", "http://127.0.0.1:65535/callback", true},
        {"redirect_uri", "http://127.0.0.1:65536/callback", false},
        {"redirect_uri", "http://127.0.0.1/callback", false},
        {"redirect_uri", "https://127.0.0.1:49152/callback", false},
        {"redirect_uri", "http://127.0.0.1:49152/callback?x=1", false},
        {"redirect_uri", "http://127.0.0.1:49152/callback#f", false},
        {"redirect_uri", "http://u@127.0.0.1:49152/callback", false},
        {"redirect_uri", "http://127.0.0.1:49152/%63allback", false},
        {"code_challenge", std::string(42, 'c'), false},
        {"code_challenge", std::string(44, 'c'), false},
        {"code_challenge", std::string(42, 'c') + "=", false},
        {"state", std::string(128, 's'), true},
        {"state", std::string(129, 's'), false},
        {"state", std::string(42, 's'), false},
        {"state", std::string(43, '+'), false},
        {"client_id", std::string(256, 'x'), true},
        {"client_id", std::string(257, 'x'), false},
        {"client_id", "", false},
        {"client_id", "a\tb", false},
        {"client_id", "a\xe2\x80\x8b" "b", false},
        {"client_id", "데스크톱", true},
        {"resource", "https://movra.example/mcp/", false},
        {"resource", "https://movra.example:8443/mcp", false},
        {"resource", "https://movra.example/mcp?x=1", false},
        {"resource", "https://other.example/mcp", false},
        {"response_type", "token", false},
        {"code_challenge_method", "plain", false},
    };
    for (const auto& c : cases) {
        // Long values are cut to 60 characters to keep the failure message readable.
        SCOPED_TRACE(std::string(c.name) + " = " + c.value.substr(0, 60));
        auto fields = standardFields();
        fields[c.name] = c.value;
        EXPECT_EQ(make(address(fields)).has_value(), c.accepted);
    }
}

TEST(ConsentRequest, QueryShapeAndAddressAreExact)
{
    const std::string base = address(standardFields());
    // An unknown name, a name repeated with the same value, a name without a value and a fragment
    // are refused in turn, though the rest of the URL is valid.
    EXPECT_FALSE(make(base + "&extra=1"));
    EXPECT_FALSE(make(base + "&state=" + state));
    EXPECT_FALSE(make(base + "&flag"));
    EXPECT_FALSE(make(base + "#fragment"));
    EXPECT_FALSE(make(address(standardFields(), "https://u:p@movra.example/oauth/authorize")));
    EXPECT_FALSE(make(address(standardFields(), "https://movra.example/oauth/authorize/")));
    // "%61" is an encoded "a": the path has to match as written, not after decoding.
    EXPECT_FALSE(make(address(standardFields(), "https://movra.example/oauth/%61uthorize")));
    EXPECT_FALSE(make(address(standardFields(), "http://movra.example/oauth/authorize")));
    // 443 is the default port of https, so writing it out names the same origin.
    EXPECT_TRUE(make(address(standardFields(), "https://movra.example:443/oauth/authorize")));
    auto fields = standardFields();
    fields.erase("scope");
    EXPECT_FALSE(make(address(fields)));
    // "+" in the raw query stands for a space.
    std::string plus = address(standardFields());
    // This is how escape writes the scope. The assertion below stops the test if that form
    // changes, before replace is given a position that does not exist.
    const auto at = plus.find("archive%3Aread%20archive%3Awrite");
    ASSERT_NE(at, std::string::npos);
    plus.replace(at, std::string("archive%3Aread%20archive%3Awrite").size(), "archive:read+archive:write");
    EXPECT_TRUE(make(plus));
}

TEST(ConsentRequest, NavigationsInTheConsentWindow)
{
    const std::string authorize = address(standardFields());
    const auto request = make(authorize);
    ASSERT_TRUE(request);
    auto changed = standardFields();
    // The new client_id keeps to the length rule for that field, so the denial comes from the URL
    // differing from the one the request was made with.
    changed["client_id"] = "other";
    struct Case {
        const char* label;
        std::string url;
        bool mainFrame;
        const char* method;
        Navigation navigation;
    };
    // Has the right state but neither code nor error; the cases append what they need, and using
    // it bare is itself a denied case.
    const std::string callback = "http://127.0.0.1:49152/callback?state=" + state;
    // The authorization page may be loaded by GET with its exact URL, or posted to without a
    // query. A callback must be a GET to the request's own port and state, with either a code or
    // an error but not both. A code may have 1 to 4096 bytes. The sign-in pages are reported as
    // signedOut when loaded by GET, while a POST to them is denied.
    const std::vector<Case> cases{
        {"the authorization page", authorize, true, "GET", Navigation::consent},
        {"in a sub-frame", authorize, false, "GET", Navigation::denied},
        {"one query value changed", address(changed), true, "GET", Navigation::denied},
        {"form submission", home + "oauth/authorize", true, "POST", Navigation::consent},
        {"submission with a query", authorize, true, "POST", Navigation::denied},
        {"sign-in page", home + "login", true, "GET", Navigation::signedOut},
        {"second factor", home + "login/mfa", true, "GET", Navigation::signedOut},
        {"second factor set-up", home + "login/mfa/enroll", true, "GET", Navigation::signedOut},
        {"sign-in posted", home + "login", true, "POST", Navigation::denied},
        {"another page of the app", home + "m/settings", true, "GET", Navigation::denied},
        {"with a fragment", authorize + "#x", true, "GET", Navigation::denied},
        {"code", callback + "&code=abc", true, "GET", Navigation::callback},
        {"error", callback + "&error=access_denied&error_description=no", true, "GET", Navigation::callback},
        {"code and error", callback + "&code=abc&error=x", true, "GET", Navigation::denied},
        {"neither", callback, true, "GET", Navigation::denied},
        {"other state", "http://127.0.0.1:49152/callback?state=" + std::string(43, 't') + "&code=abc", true, "GET",
         Navigation::denied},
        {"extra name", callback + "&code=abc&iss=x", true, "GET", Navigation::denied},
        {"code of 4096 bytes", callback + "&code=" + std::string(4096, 'a'), true, "GET", Navigation::callback},
        {"code of 4097 bytes", callback + "&code=" + std::string(4097, 'a'), true, "GET", Navigation::denied},
        {"empty code", callback + "&code=", true, "GET", Navigation::denied},
        {"other port", "http://127.0.0.1:49153/callback?state=" + state + "&code=abc", true, "GET", Navigation::denied},
        {"callback posted", callback + "&code=abc", true, "POST", Navigation::denied},
        {"elsewhere", "https://evil.example/", true, "GET", Navigation::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(request->navigation(c.url, c.mainFrame, c.method), c.navigation);
    }
}

TEST(ConsentLease, OneRequestAtATimeAndNoIdentifierTwice)
{
    const std::string url = address(standardFields());
    // The result is dereferenced at once, so expires must be a value that make accepts: later than
    // requestNow and at most 180000 ms after it.
    auto request = [&](int n, std::int64_t expires) {
        // 36 characters of UUID text and the terminating null. The number is padded to 12 digits,
        // so request 2 has the id ending in 000000000002 used below.
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
        return *ReceiverConsentRequest::make(text, url, home, expires, requestNow);
    };
    ReceiverConsentLease lease;
    const auto first = request(1, requestNow + 60000);
    // A begin refused because of the false flag does not use up the id: the next line starts the
    // same request.
    EXPECT_FALSE(lease.begin(first, false, requestNow));
    EXPECT_TRUE(lease.begin(first, true, requestNow));
    EXPECT_FALSE(lease.begin(request(2, requestNow + 60000), true, requestNow));
    // Finishing an id that is not the current one is refused and leaves the first request in
    // place, as the successful finish after it shows.
    EXPECT_FALSE(lease.finish("00000000-0000-4000-8000-000000000002"));
    EXPECT_TRUE(lease.finish(first.id()));
    EXPECT_FALSE(lease.current());
    // Consumed until it expires.
    EXPECT_FALSE(lease.begin(first, true, requestNow + 1000));
    EXPECT_FALSE(lease.begin(first, true, requestNow + 60000)); // expired by then
    // The id is new and no request is current, so the refusal comes from the time: a request whose
    // expiry equals now has already expired.
    EXPECT_FALSE(lease.begin(request(3, requestNow + 1000), true, requestNow + 1000));

    // 256 live identifiers remembered refuse the next one until one expires.
    ReceiverConsentLease full;
    // The expiries are staggered from +10000 to +10255 ms so that the remembered ids run out one
    // after another.
    for (int n = 0; n < 256; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(full.begin(request(100 + n, requestNow + 10000 + n), true, requestNow));
        // Frees the current slot for the next begin but keeps the id remembered, which is how the
        // memory fills up to 256.
        full.invalidate();
    }
    EXPECT_FALSE(full.begin(request(999, requestNow + 60000), true, requestNow));
    // At +10000 the id from n = 0 expires and makes room while the other 255 are still live. The
    // refusal just before did not use up request 999.
    EXPECT_TRUE(full.begin(request(999, requestNow + 60000), true, requestNow + 10000));
}

TEST(AccountContinuity, FollowsTheSignedInAccount)
{
    using namespace ReceiverAccountContinuity;
    // The last flag means signed out even with status 200 and an account. Otherwise 401 and 403
    // mean signed out, whatever the third flag is. A missing status, a 500, a missing account or a
    // false third flag gives Unknown, so a failed lookup is not taken for a sign-out.
    EXPECT_EQ(check(200, "a", true, true), Check(SignedOut{}));
    EXPECT_EQ(check(std::nullopt, "a", true, false), Check(Unknown{}));
    EXPECT_EQ(check(401, std::nullopt, true, false), Check(SignedOut{}));
    EXPECT_EQ(check(403, std::nullopt, false, false), Check(SignedOut{}));
    EXPECT_EQ(check(200, "a", true, false), Check(Account{"a"}));
    EXPECT_EQ(check(200, "a", false, false), Check(Unknown{}));
    EXPECT_EQ(check(200, std::nullopt, true, false), Check(Unknown{}));
    EXPECT_EQ(check(500, "a", true, false), Check(Unknown{}));

    // next returns the account to keep and whether it changed. Unknown keeps "a" without a change,
    // while a sign-out reports a change just when there was an account to lose.
    EXPECT_EQ(next("a", SignedOut{}), (std::pair<std::optional<std::string>, bool>{std::nullopt, true}));
    EXPECT_EQ(next(std::nullopt, SignedOut{}), (std::pair<std::optional<std::string>, bool>{std::nullopt, false}));
    EXPECT_EQ(next("a", Unknown{}), (std::pair<std::optional<std::string>, bool>{"a", false}));
    EXPECT_EQ(next("a", Account{"a"}), (std::pair<std::optional<std::string>, bool>{"a", false}));
    EXPECT_EQ(next("a", Account{"b"}), (std::pair<std::optional<std::string>, bool>{"b", true}));
    EXPECT_EQ(next(std::nullopt, Account{"b"}), (std::pair<std::optional<std::string>, bool>{"b", true}));

    // An account is confirmed when the check names the expected one and the flag is true; if
    // either fails, or the check is Unknown, the result is empty.
    EXPECT_EQ(confirmed(Account{"a"}, "a", true), "a");
    EXPECT_EQ(confirmed(Account{"a"}, "a", false), std::nullopt);
    EXPECT_EQ(confirmed(Account{"a"}, "b", true), std::nullopt);
    EXPECT_EQ(confirmed(Unknown{}, "a", true), std::nullopt);

    EXPECT_EQ(recheck(std::nullopt, "a"), Recheck::unconfirmed);
    EXPECT_EQ(recheck("a", "a"), Recheck::confirmed);
    EXPECT_EQ(recheck("b", "a"), Recheck::otherAccount);
}

} // namespace
