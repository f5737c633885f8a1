/*
 * Checks how the receiver turns the addresses it is opened with into a page to show. schemes()
 * reads a description and picks the set of addresses for its endpoint, or nothing if it does not
 * know the endpoint. route() then takes that set and a list of URLs and gives one page at most.
 * launchURLs() works before either of them, picking from the program's arguments those worth
 * passing on. The tests share no state, and each builds its own description.
 */
#include "receiver/core/ReceiverEndpoints.h"
#include "receiver/core/ReceiverUrlRoutes.h"

#include <gtest/gtest.h>

using ReceiverConnectionWizard::Host;
using ReceiverUrlRoutes::Page;
using ReceiverUrlRoutes::Route;

namespace {

nlohmann::json description(std::string_view endpoint, std::optional<std::string> returnURL = std::nullopt)
{
    nlohmann::json value = {{"endpoint", std::string(endpoint)}};
    if (returnURL) value["returnURL"] = *returnURL;
    return value;
}

} // namespace

TEST(ReceiverUrlRoutes, TheEndpointPicksTheSchemeAndUnknownOnesIgnoreEverything)
{
    const auto production = ReceiverUrlRoutes::schemes(description(ReceiverEndpoints::productionConnect()));
    ASSERT_TRUE(production);
    EXPECT_EQ(production->scheme, "movra-receiver-prod");
    EXPECT_EQ(production->page, "movra-prod://receiver");
    EXPECT_EQ(production->returnURL, "movra-receiver-prod://open");
    EXPECT_EQ(ReceiverUrlRoutes::schemes(description(ReceiverEndpoints::productionWeb()))->scheme, "movra-receiver-prod");
    const auto development = ReceiverUrlRoutes::schemes(description(ReceiverEndpoints::development()));
    ASSERT_TRUE(development);
    EXPECT_EQ(development->open, "movra-desktop-receiver://open");
    EXPECT_EQ(development->page, "movra-dev://receiver");

    // One slash more makes the endpoint unknown, so endpoints are compared whole. The two lines
    // after it show that an array, or a number as the endpoint, gives an empty result and no
    // exception.
    EXPECT_FALSE(ReceiverUrlRoutes::schemes(description(std::string(ReceiverEndpoints::development()) + "/")));
    EXPECT_FALSE(ReceiverUrlRoutes::schemes(nlohmann::json::array()));
    EXPECT_FALSE(ReceiverUrlRoutes::schemes({{"endpoint", 7}}));
}

// The order of the rules decides, not the order of the URLs: with claude's address first and
// codex's second, codex's list is still the one opened.
TEST(ReceiverUrlRoutes, TheFirstRuleAnyURLMeetsIsCarriedOut)
{
    const auto production = *ReceiverUrlRoutes::schemes(description(ReceiverEndpoints::productionConnect()));
    const struct {
        std::string name;
        std::vector<std::string> urls;
        std::optional<Route> route;
    } cases[] = {
        {"onboarding and open together open only the wizard",
         {"movra-receiver-prod://open", "movra-receiver-prod://onboarding"}, Route{Page::onboarding, {}}},
        {"notifications", {"movra-receiver-prod://notifications"}, Route{Page::notifications, {}}},
        {"claude's list", {"movra-receiver-prod://connections-claude"}, Route{Page::connectionList, Host::claude}},
        {"codex before claude", {"movra-receiver-prod://connections-claude", "movra-receiver-prod://connections-codex"},
         Route{Page::connectionList, Host::codex}},
        {"no URL for all hosts", {"movra-receiver-prod://connections-all"}, std::nullopt},
        {"open", {"movra-receiver-prod://open"}, Route{Page::open, {}}},
        {"the other environment's scheme", {"movra-desktop-receiver://open"}, std::nullopt},
        {"compared whole", {"movra-receiver-prod://open/", "MOVRA-RECEIVER-PROD://onboarding"}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        EXPECT_EQ(ReceiverUrlRoutes::route(production, test.urls), test.route);
    }
}

TEST(ReceiverUrlRoutes, AReturnURLElsewhereLeavesOnlyTheOpenPageWithoutEffect)
{
    const auto elsewhere =
        *ReceiverUrlRoutes::schemes(description(ReceiverEndpoints::development(), "https://example.invalid/back"));
    // The open page is tied to the return URL. With that pointing elsewhere, neither the
    // receiver's own open address nor the foreign URL itself leads to a page.
    EXPECT_FALSE(ReceiverUrlRoutes::route(elsewhere, {"movra-desktop-receiver://open"}));
    EXPECT_FALSE(ReceiverUrlRoutes::route(elsewhere, {"https://example.invalid/back"}));
    EXPECT_EQ(ReceiverUrlRoutes::route(elsewhere, {"movra-desktop-receiver://onboarding"}),
              (Route{Page::onboarding, {}}));
    // The desktop app's receiver page counts as the tray's own return.
    const auto page = *ReceiverUrlRoutes::schemes(description(ReceiverEndpoints::development(), "movra-dev://receiver"));
    EXPECT_EQ(ReceiverUrlRoutes::route(page, {"movra-dev://receiver"}), (Route{Page::open, {}}));
}

TEST(ReceiverUrlRoutes, ALaunchHandsOverOnlyArgumentsOfTheReceiverSchemes)
{
    // Both receiver schemes pass, whatever the environment, and keep their order. The desktop
    // app's own "movra-dev" address is dropped; choosing between environments is left to route().
    EXPECT_EQ(ReceiverUrlRoutes::launchURLs({"/bundle/MovraDesktopReceiver", "--show", "movra-receiver-prod://open",
                                             "https://example.invalid", "movra-desktop-receiver://connections-codex",
                                             "movra-dev://receiver"}),
              (std::vector<std::string>{"movra-receiver-prod://open", "movra-desktop-receiver://connections-codex"}));
    // The program path is never taken, whatever it looks like.
    EXPECT_TRUE(ReceiverUrlRoutes::launchURLs({"movra-receiver-prod://open"}).empty());
    // The "x" fills the program path's place, so the second argument is really judged. It has a
    // receiver scheme but is 2122 characters long, 22 for the prefix and 2100 more, and is
    // dropped.
    EXPECT_TRUE(ReceiverUrlRoutes::launchURLs({"x", "movra-receiver-prod://" + std::string(2100, 'a')}).empty());
}
