/*
 * Decides from files on disk whether a receiver bundle belongs to the desktop app around it, and
 * which environment it may show. Both decisions compare the receiver's own identifier with the
 * endpoint in its service description; integrated() also needs the outer app's Info values to name
 * the same identifier and endpoint. Whatever cannot be read counts as a mismatch. The functions
 * outside the namespace apply these checks to the running bundle, except outerAppBuild(), which
 * takes a path.
 */
#include "receiver/core/ReceiverIntegration.h"

#include "common/StrictJson.h"
#include "platform/Bundle.h"
#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverServiceDescription.h"
#include "receiver/core/ReceiverEndpoints.h"

#include <array>

namespace ReceiverIntegration {

namespace {

constexpr std::string_view productionReceiver = "com.movra.desktop-receiver.prod";
constexpr std::string_view developmentReceiver = "com.movra.desktop-receiver";

std::optional<std::string> endpointText(const std::optional<nlohmann::json>& description)
{
    if (!description) return std::nullopt;
    const auto* endpoint = StrictJson::member(*description, "endpoint");
    if (endpoint == nullptr || !endpoint->is_string()) return std::nullopt;
    return endpoint->get<std::string>();
}

// Production and development outer apps are kept apart: a production receiver inside a development
// app is refused, and the other way round.
bool outerAllowed(bool production, std::string_view outer)
{
    static constexpr std::array<std::string_view, 2> productionOuter{
        "com.movra.web-desktop.prod", "com.movra.web-desktop.verification.prod"};
    static constexpr std::array<std::string_view, 2> developmentOuter{
        "com.movra.web-desktop.dev", "com.movra.web-desktop.verification"};
    for (const auto allowed : production ? productionOuter : developmentOuter) {
        if (allowed == outer) return true;
    }
    return false;
}

} // namespace

bool integrated(std::string_view bundle)
{
    // The expected layout is Outer.app/Contents/Helpers/Receiver.app: one step up must be
    // "Helpers", two steps up "Contents", and the third is the outer app.
    const std::string contents = ReceiverBundle::parentPath(bundle, 2);
    if (ReceiverBundle::lastComponent(ReceiverBundle::parentPath(bundle, 1)) != "Helpers") return false;
    if (ReceiverBundle::lastComponent(contents) != "Contents") return false;

    const auto outer = Bundle::open(ReceiverBundle::parentPath(contents, 1));
    if (!outer) return false;
    // Being in the right folder is not enough; the outer app must also declare that it embeds a
    // receiver.
    if (outer->boolean("MovraEmbeddedReceiver") != true) return false;

    const auto own = Bundle::open(std::string(bundle));
    const auto identifier = own ? own->identifier() : std::nullopt;
    if (!identifier || (*identifier != productionReceiver && *identifier != developmentReceiver)) return false;
    const bool production = *identifier == productionReceiver;

    // The identifier is known to be present here, so an outer app without this key fails the
    // comparison too.
    if (outer->text("MovraReceiverBundleIdentifier") != identifier) return false;
    if (!outerAllowed(production, outer->identifier().value_or(""))) return false;

    const auto endpoint = serviceEndpoint(bundle);
    if (!endpoint) return false;
    // The endpoint must first suit the receiver's own side, and below it must also equal the one
    // the outer app names. An outer app that agrees on an endpoint of the wrong side therefore
    // does not pass.
    if (production ? !ReceiverEndpoints::isProduction(*endpoint) : !ReceiverEndpoints::isDevelopment(*endpoint)) {
        return false;
    }
    return outer->text("MovraReceiverEndpoint") == endpoint;
}

std::optional<std::string> serviceEndpoint(std::string_view bundle)
{
    return endpointText(ReceiverServiceDescription::read(ReceiverBundle::resourcesOf(bundle)));
}

ReceiverHostPresentation::Environment displayEnvironment(std::string_view bundle)
{
    using ReceiverHostPresentation::Environment;
    // Read once and used for both the endpoint and the "environment" text, so that the two come
    // from the same state of the file.
    const auto description = ReceiverServiceDescription::read(ReceiverBundle::resourcesOf(bundle));
    if (!description) return Environment::unknown;
    const auto own = Bundle::open(std::string(bundle));
    const auto identifier = own ? own->identifier() : std::nullopt;
    const auto endpoint = endpointText(description);
    const Environment environment = ReceiverHostPresentation::Environment::resolve(
        identifier ? std::optional<std::string_view>(*identifier) : std::nullopt,
        endpoint ? std::optional<std::string_view>(*endpoint) : std::nullopt);
    const std::string_view marker = environment == Environment::dev ? "dev"
        : environment == Environment::production                    ? "prod"
                                                                    : "";
    // The description must also state the environment that was derived. A production identifier
    // and endpoint beside "dev" give unknown, as does an entry that is missing or not text.
    const auto* written = StrictJson::member(*description, "environment");
    if (written != nullptr && written->is_string() && written->get<std::string>() == marker) return environment;
    return Environment::unknown;
}

} // namespace ReceiverIntegration

bool integratedReceiverMode()
{
    const auto bundle = ReceiverBundle::current();
    return bundle && ReceiverIntegration::integrated(*bundle);
}

std::optional<std::string> receiverServiceEndpoint()
{
    const auto bundle = ReceiverBundle::current();
    if (!bundle) return std::nullopt;
    return ReceiverIntegration::serviceEndpoint(*bundle);
}

ReceiverHostPresentation::Environment receiverDisplayEnvironment()
{
    const auto bundle = ReceiverBundle::current();
    if (!bundle) return ReceiverHostPresentation::Environment::unknown;
    return ReceiverIntegration::displayEnvironment(*bundle);
}

std::optional<std::string> outerAppBuild(std::string_view bundle)
{
    const auto outer = Bundle::open(ReceiverBundle::parentPath(bundle, 3));
    if (!outer) return std::nullopt;
    const auto build = outer->text("CFBundleVersion");
    // Nine digits at most keep the number within 32 bits (999999999). The first digit rules out
    // "0" itself as well as "012".
    if (!build || build->empty() || build->size() > 9 || build->front() == '0') return std::nullopt;
    for (const char c : *build) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    return build;
}
