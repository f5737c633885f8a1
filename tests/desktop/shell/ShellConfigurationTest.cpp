#include "desktop/shell/NavigationPolicy.h"
#include "desktop/shell/ShellConfiguration.h"

#include <gtest/gtest.h>

namespace {

PropertyList::Dictionary info(std::optional<PropertyList::Value> environment, std::optional<PropertyList::Value> start)
{
    PropertyList::Dictionary dictionary;
    if (environment) dictionary.emplace("MovraEnvironment", *environment);
    if (start) dictionary.emplace("MovraStartURL", *start);
    return dictionary;
}

PropertyList::Value text(const char* value) { return PropertyList::Value{std::string(value)}; }

TEST(ShellConfiguration, AcceptsOnlyTheEnvironmentsOwnHostOverHttpsWithoutPortUserOrFragment)
{
    struct Case {
        std::optional<PropertyList::Value> environment;
        std::optional<PropertyList::Value> start;
        bool accepted;
        const char* title;
    };
    const Case cases[] = {
        {text("dev"), text("https://dev.movra.app/"), true, "Movra Desktop · DEV"},
        {text("production"), text("https://movra.app/"), true, "Movra Desktop"},
        {text("internal"), text("https://connect.movra.app/"), true, "Movra Desktop · 상용 내부"},
        {text("production"), text("https://dev.movra.app/"), false, ""},
        {text("dev"), text("https://movra.app/"), false, ""},
        {text("dev"), text("https://dev.movra.app:443/"), false, ""},
        {text("dev"), text("http://dev.movra.app/"), false, ""},
        {text("dev"), text("https://dev.movra.app/?from=desktop"), true, "Movra Desktop · DEV"},
        {text("dev"), text("https://dev.movra.app/#top"), false, ""},
        {text("dev"), text("https://dev.movra.app/#"), false, ""},
        {text("dev"), text("https://person@dev.movra.app/"), false, ""},
        {text("dev"), text("https://:secret@dev.movra.app/"), false, ""},
        {PropertyList::Value{std::int64_t{1}}, text("https://dev.movra.app/"), false, ""},
        {std::nullopt, text("https://dev.movra.app/"), false, ""},
        {text("Dev"), text("https://dev.movra.app/"), false, ""},
        {text("dev"), PropertyList::Value{std::int64_t{1}}, false, ""},
        {text("dev"), std::nullopt, false, ""},
        {text("dev"), text("not a url"), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.start && c.start->text() ? *c.start->text() : "(no text)");
        const auto configuration = ShellConfiguration::make(info(c.environment, c.start));
        ASSERT_EQ(configuration.has_value(), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(configuration->title(), c.title);
        }
    }
}

TEST(ShellConfiguration, QueryStaysInHomeAndExternalConnectionsReplacesPathQueryAndFragment)
{
    const auto configuration =
        ShellConfiguration::make(info(text("internal"), text("https://movra.app/start?from=desktop")));
    ASSERT_TRUE(configuration);
    EXPECT_EQ(configuration->home().query, "from=desktop");
    EXPECT_EQ(configuration->badge(), "내부");
    EXPECT_EQ(configuration->externalConnections(), "https://movra.app/m/settings?tab=integrations#mcp");
}

NavigationPolicy policy() { return NavigationPolicy(*WebAddress::parse("https://dev.movra.app/")); }

TEST(NavigationPolicy, HomeOriginCountsTheDefaultPortAsTheSame)
{
    const auto p = policy();
    EXPECT_TRUE(p.isHome("https://dev.movra.app:443/any/path"));
    EXPECT_FALSE(p.isHome("https://dev.movra.app:8443/"));
    EXPECT_FALSE(p.isHome("http://dev.movra.app/"));
    EXPECT_TRUE(p.isHomeOrigin("https", "dev.movra.app", 0));
    EXPECT_TRUE(p.isHomeOrigin("https", "dev.movra.app", 443));
    EXPECT_FALSE(p.isHomeOrigin("https", "dev.movra.app", 80));
    EXPECT_FALSE(p.isHomeOrigin("http", "dev.movra.app", 0));
}

TEST(NavigationPolicy, DestinationOfEachKindOfAddress)
{
    using D = NavigationPolicy::Destination;
    struct Case {
        const char* url;
        bool authentication;
        D destination;
    };
    const Case cases[] = {
        {"https://dev.movra.app/inbox", false, D::embedded},
        {"https://other.test/", false, D::external},
        {"https://other.test/", true, D::embedded},
        {"HTTPS://other.test/", false, D::external},
        {"http://dev.movra.app/", false, D::external},
        {"mailto:person@example.com", false, D::external},
        {"tel:+821000000000", false, D::external},
        {"movra-desktop-receiver://open", false, D::external},
        {"ftp://dev.movra.app/", false, D::denied},
        {"movra-receiver-prod://open", false, D::denied},
        {"file:///etc/passwd", false, D::denied},
        {"javascript:alert(1)", false, D::denied},
        {"data:text/html,x", true, D::denied},
        {"https://user:pass@dev.movra.app/", false, D::denied},
        {"https://user@other.test/", true, D::denied},
        {"/relative", false, D::denied},
    };
    const auto p = policy();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(p.destination(c.url, c.authentication), c.destination);
    }
}

TEST(NavigationPolicy, MicrophoneOnlyForTheHomeMainFrameAskingForTheMicrophoneAlone)
{
    const auto p = policy();
    EXPECT_TRUE(p.microphoneAllowed("https", "dev.movra.app", 0, true, true));
    EXPECT_FALSE(p.microphoneAllowed("https", "dev.movra.app", 0, false, true));
    EXPECT_FALSE(p.microphoneAllowed("https", "dev.movra.app", 0, true, false));
    EXPECT_FALSE(p.microphoneAllowed("https", "other.test", 0, true, true));
}

TEST(NavigationPolicy, SignInAndAuthenticationPagesAreHomePagesUnderTheirPaths)
{
    const auto p = policy();
    EXPECT_TRUE(p.isAuthentication("https://dev.movra.app/auth/start"));
    EXPECT_TRUE(p.isAuthentication("https://dev.movra.app/legacy-link/x"));
    EXPECT_FALSE(p.isAuthentication("https://dev.movra.app/login"));
    EXPECT_FALSE(p.isAuthentication("https://other.test/auth/start"));
    EXPECT_TRUE(p.isSignInPage("https://dev.movra.app/login/mfa"));
    EXPECT_FALSE(p.isSignInPage("https://dev.movra.app/"));
}

} // namespace
