/*
 * Checks what is concluded from a receiver bundle's path: whether it counts as integrated into the
 * desktop app around it, which environment it may display, which service endpoint it names and
 * which build the outer app has. BundleOptions describes the receiver and, optionally, the outer
 * app; a Bundle is made from it and its path goes to the function under test. The default options
 * form a matching development pair, so a case can change one detail and see the result turn.
 */
#include "receiver/core/ReceiverIntegration.h"

#include "receiver/core/ReceiverEndpoints.h"
#include "receiver/core/ReceiverTestBundle.h"

#include <gtest/gtest.h>

using ReceiverHostPresentation::Environment;
using ReceiverTest::Bundle;
using ReceiverTest::BundleOptions;

namespace {

BundleOptions production()
{
    BundleOptions options;
    options.identifier = "com.movra.desktop-receiver.prod";
    options.endpoint = std::string(ReceiverEndpoints::productionConnect());
    options.environment = "prod";
    // Assigning a whole map drops the entries that the default options carry, so no development
    // value stays behind in the production pair.
    options.outer = std::map<std::string, nlohmann::json>{
        {"CFBundleIdentifier", "com.movra.web-desktop.verification.prod"},
        {"MovraEmbeddedReceiver", true},
        {"MovraReceiverBundleIdentifier", "com.movra.desktop-receiver.prod"},
        {"MovraReceiverEndpoint", std::string(ReceiverEndpoints::productionConnect())}};
    return options;
}

} // namespace

TEST(ReceiverIntegration, EmbeddedReceiverOfAMatchingDesktopAppIsIntegrated)
{
    const Bundle development;
    EXPECT_TRUE(ReceiverIntegration::integrated(development.bundle().string()));
    const Bundle prod(production());
    EXPECT_TRUE(ReceiverIntegration::integrated(prod.bundle().string()));
}

TEST(ReceiverIntegration, AnyMismatchTurnsIntegrationOff)
{
    // Overwrites one outer entry and leaves the rest matching, so a refusal can only come from
    // that key. The value stays JSON because its type matters: the string "true" is refused where
    // the boolean true is accepted.
    const auto outerWith = [](const std::string& key, nlohmann::json value) {
        BundleOptions options;
        (*options.outer)[key] = std::move(value);
        return options;
    };
    std::vector<std::pair<std::string, BundleOptions>> cases;
    BundleOptions outside;
    outside.helpersFolder = "Library";
    cases.emplace_back("outside Helpers", outside);
    cases.emplace_back("embedded is a string", outerWith("MovraEmbeddedReceiver", "true"));
    cases.emplace_back("embedded false", outerWith("MovraEmbeddedReceiver", false));
    cases.emplace_back("other receiver id", outerWith("MovraReceiverBundleIdentifier", "com.movra.desktop-receiver.prod"));
    cases.emplace_back("production outer for a dev receiver", outerWith("CFBundleIdentifier", "com.movra.web-desktop.prod"));
    // One added slash is enough to refuse, so the two endpoints are compared as exact text, not as
    // equivalent addresses.
    cases.emplace_back("endpoint differs", outerWith("MovraReceiverEndpoint", std::string(ReceiverEndpoints::development()) + "/"));
    BundleOptions noOuter;
    noOuter.outer.reset();
    cases.emplace_back("no outer app", noOuter);
    BundleOptions wrongIdentifier;
    wrongIdentifier.identifier = "com.movra.other";
    cases.emplace_back("unknown receiver id", wrongIdentifier);
    // Both sides are changed to the same production endpoint, so they still agree with each other;
    // what remains to refuse is a development receiver identifier paired with a production
    // endpoint.
    BundleOptions productionEndpoint;
    productionEndpoint.endpoint = std::string(ReceiverEndpoints::productionWeb());
    (*productionEndpoint.outer)["MovraReceiverEndpoint"] = std::string(ReceiverEndpoints::productionWeb());
    cases.emplace_back("production endpoint for a dev receiver", productionEndpoint);
    BundleOptions noEndpoint;
    noEndpoint.endpoint.reset();
    cases.emplace_back("no endpoint", noEndpoint);
    for (const auto& [name, options] : cases) {
        SCOPED_TRACE(name);
        const Bundle bundle(options);
        EXPECT_FALSE(ReceiverIntegration::integrated(bundle.bundle().string()));
    }
}

TEST(ReceiverIntegration, DisplayEnvironmentNeedsTheMatchingMarker)
{
    const struct {
        std::string name;
        std::string identifier;
        std::optional<std::string> endpoint;
        std::string marker;
        Environment expected;
    } cases[] = {
        {"dev", "com.movra.desktop-receiver", std::string(ReceiverEndpoints::development()), "dev", Environment::dev},
        {"prod web", "com.movra.desktop-receiver.prod", std::string(ReceiverEndpoints::productionWeb()), "prod",
         Environment::production},
        {"prod says dev", "com.movra.desktop-receiver.prod", std::string(ReceiverEndpoints::productionConnect()),
         "dev", Environment::unknown},
        {"dev id, prod endpoint", "com.movra.desktop-receiver", std::string(ReceiverEndpoints::productionWeb()), "prod",
         Environment::unknown},
        {"no endpoint", "com.movra.desktop-receiver", std::nullopt, "dev", Environment::unknown},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        BundleOptions options;
        options.identifier = test.identifier;
        options.endpoint = test.endpoint;
        options.environment = test.marker;
        const Bundle bundle(options);
        EXPECT_EQ(ReceiverIntegration::displayEnvironment(bundle.bundle().string()), test.expected);
        // The endpoint is reported as the bundle states it, even where the environment is unknown:
        // "prod says dev" still yields the production connect endpoint, and only the row without
        // one yields nullopt.
        EXPECT_EQ(ReceiverIntegration::serviceEndpoint(bundle.bundle().string()), test.endpoint);
    }
}

TEST(ReceiverIntegration, OuterBuildIsOneToNineDigitsWithoutLeadingZero)
{
    // The limits from both sides: nine digits pass and ten do not, while "012", a lone "0" and the
    // dotted "1.2" give nullopt. An accepted build comes back as the same text, not as a number.
    const struct {
        std::string version;
        std::optional<std::string> build;
    } cases[] = {{"1", "1"}, {"123456789", "123456789"}, {"1234567890", std::nullopt}, {"012", std::nullopt},
                 {"0", std::nullopt}, {"1.2", std::nullopt}, {"", std::nullopt}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.version);
        BundleOptions options;
        (*options.outer)["CFBundleVersion"] = test.version;
        const Bundle bundle(options);
        EXPECT_EQ(outerAppBuild(bundle.bundle().string()), test.build);
    }
}
