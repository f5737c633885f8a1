#pragma once

// The whole road's fixture: the web app stand-in over HTTPS, the device key in
// a real Secret Service, and the receiver app of a signed test bundle running
// the stand-in receiver service, wired to a consent channel and an onboarding
// on the real clocks. Runs under road-session.sh.

#include "RoadStandIns.h"
#include "common/Crypto.h"
#include "common/StrictJson.h"
#include "desktop/onboarding/ReceiverOnboardingHooks.h"
#include "platform/CodeSignature.h"
#include "platform/Keychain.h"
#include "platform/SigningTestSupport.h"
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "support/SanitizerEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace OnboardingRoadFixture {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr const char* desktopId = "com.movra.web-desktop.dev";
constexpr const char* receiverId = "com.movra.desktop-receiver";

// The outer and the embedded bundle differ only in identifier and executable; both name the same
// receiver and endpoint.
inline std::string info(const std::string& identifier, const std::string& executable)
{
    return ReceiverTest::plist({{"CFBundleIdentifier", identifier}, {"CFBundleExecutable", executable},
                                {"CFBundleVersion", "123"}, {"MovraAccountManagementVersion", 1},
                                {"MovraEmbeddedReceiver", true}, {"MovraReceiverBundleIdentifier", receiverId},
                                {"MovraReceiverEndpoint", std::string(ReceiverEndpoints::development())}});
}

class OnboardingRoad : public ::testing::Test {
public:
    ReceiverTest::Bundle bundle{[] {
        ReceiverTest::BundleOptions options;
        options.withExecutable = true;
        options.withNode = false; // a link has no place in a sealed bundle
        return options;
    }()};
    ReceiverTest::TemporaryDirectory work;
    std::string root = work.path() + "/state";
    std::string serviceLog = work.path() + "/service.jsonl";
    std::string endpoint = std::string(ReceiverEndpoints::development());
    RealLoop loop;
    std::unique_ptr<RoadStandIns::WebApp> web;
    std::optional<ReceiverChildProcess> app;
    std::unique_ptr<ReceiverConsentBridge> bridge;
    std::unique_ptr<ReceiverAccountOnboarding> onboarding;
    std::vector<std::pair<std::string, std::string>> stages;
    std::vector<std::pair<std::string, RealLoop::Clock::time_point>> stageTimes;
    std::vector<std::string> presented;
    std::optional<ReceiverConsentBridge::ConsentWindow> window;

    void SetUp() override
    {
        web = std::make_unique<RoadStandIns::WebApp>(work.path() + "/web.log");
        ASSERT_TRUE(web->ready()) << "the web app stand-in did not start";
        // The web side has to name the same endpoint as the bundles and the service scenario.
        web->switches({{"resource", endpoint}});
    }

    void TearDown() override
    {
        if (onboarding) onboarding->stop();
        if (bridge) bridge->stop();
        // The condition never holds, so this runs the loop for the full 300 ms and lets late posts
        // arrive while both objects still exist.
        loop.runUntil([] { return false; }, 300ms);
        onboarding.reset();
        bridge.reset();
        if (app) {
            app->kill();
            app->wait();
        }
        // The service is told to stay after its input ends, so it can outlive the app. Its log is
        // read once the app is gone, and every process that logged a start is killed.
        for (const auto& entry : serviceEntries()) {
            if (entry.value("kind", "") == "start") ::kill(entry["pid"].get<pid_t>(), SIGKILL);
        }
    }

    std::vector<Json> serviceEntries() const { return ReceiverTest::readLines(serviceLog); }
    std::vector<Json> serviceEvents(const std::string& event) const
    {
        std::vector<Json> found;
        for (const auto& e : serviceEntries()) {
            // `value` with a default skips log lines that lack these keys, where a plain lookup
            // could fail.
            if (e.value("kind", "") == "integratedAuth" && e.value("event", "") == event) found.push_back(e);
        }
        return found;
    }

    // A sealed desktop bundle whose embedded receiver runs the stand-in service.
    void startReceiver(const Json& integratedAuth)
    {
        // A failed assertion leaves only this function, not the test, so `app` may still be empty
        // when it returns.
        const auto key = SigningTestSupport::developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build made no development key";
        CodeSignature::clearCache();
        const auto src = bundle.resources() / "receiver/src";
        std::filesystem::copy_file(ReceiverTest::fixture("integrated-auth.mjs"), src / "integrated-auth.mjs");
        const auto node = bundle.resources() / "runtime/bin/node";
        // The script replaces itself through `exec`, so the process the app started becomes node
        // under the same process ID. `"$@"` hands the arguments on unchanged.
        ReceiverTest::writeText(node, "#!/bin/sh\nexec /usr/bin/node \"$@\"\n");
        std::filesystem::permissions(node, std::filesystem::perms(0755));
        Json auth = integratedAuth;
        // These two keys are set on a copy and override whatever the test passed for them.
        auth["endpoint"] = endpoint;
        auth["controlDir"] = work.path();
        bundle.scenario({{"logPath", serviceLog}, {"stayAfterInputEnd", true}, {"integratedAuth", auth}});
        ReceiverTest::writeText(bundle.outer() / "Contents/Info.plist", info(desktopId, "MovraDesktop"));
        ReceiverTest::writeText(bundle.bundle() / "Contents/Info.plist", info(receiverId, "MovraDesktopReceiver"));
        const std::string desktopExecutable = (bundle.outer() / "Contents/MacOS/MovraDesktop").string();
        std::filesystem::create_directories(bundle.outer() / "Contents/MacOS");
        // Only there to be signed as the desktop's executable; the process started below is the
        // embedded receiver.
        SigningTestSupport::copyFile("/bin/true", desktopExecutable);
        ::chmod(desktopExecutable.c_str(), 0755);
        // Everything that goes into the bundle has to be in place by now. The two executables are
        // signed first and the bundle last, since a change to its contents after sealing would no
        // longer match the seal.
        ASSERT_TRUE(SigningTestSupport::sign(desktopExecutable, *key, desktopId, MOVRA_SIGNING_TEAM));
        ASSERT_TRUE(SigningTestSupport::sign(bundle.executable(), *key, receiverId, MOVRA_SIGNING_TEAM));
        auto loaded = CodeSignature::SigningKey::load(*key);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(CodeSignature::signBundle(bundle.outer().string(), MOVRA_SIGNING_TEAM, &*loaded));

        ReceiverPersonality::ChildPlan plan;
        plan.executable = bundle.executable();
        plan.arguments = {"--state-directory", root};
        plan.environment = SanitizerEnvironment::with(
            {{"HOME", work.path()}, {"PATH", "/usr/bin:/bin"}, {"QT_QPA_PLATFORM", "offscreen"}});
        plan.workingDirectory = work.path();
        auto spawned = ReceiverChildProcess::spawn(plan, ReceiverChildProcess::Streams::inherit);
        ASSERT_TRUE(spawned);
        app.emplace(std::move(*spawned));
    }

    ReceiverCoordinatorPorts coordinator() const
    {
        // Expects the identifiers that `startReceiver` wrote into the property lists and signed
        // with. Each call builds a new owner and new file access over the same root, so callers
        // share state only through the disk.
        ReceiverConsentOwner owner({true, bundle.outer().string(), desktopId, bundle.bundle().string(), receiverId, {}},
                                   ReceiverPrivateFiles(root, endpoint));
        return ReceiverCoordinatorPorts::from(std::move(owner), ReceiverPrivateFiles(root, endpoint));
    }

    void wire()
    {
        ReceiverConsentBridge::Ports ports;
        ports.loop = loop.ports();
        ports.receiver = coordinator();
        ports.home = std::string(RoadStandIns::origin) + "/";
        ports.pid = ::getpid();
        ports.accountCheck = RoadStandIns::accountCheck(loop);
        ports.presentConsent = [this](const ReceiverConsentRequest& request, const ReceiverShellAccount&,
                                      ReceiverConsentBridge::ConsentWindow w) {
            presented.push_back(request.id());
            window = std::move(w);
        };
        bridge = std::make_unique<ReceiverConsentBridge>(std::move(ports));

        // Shared because the lambda below is stored in a copyable function; its copies keep the
        // keychain alive as long as the onboarding holds the port.
        auto keychain = std::make_shared<ReceiverBootstrapKeychain>(Platform::secretServiceKeychain(), std::string(desktopId));
        ReceiverAccountOnboarding::Ports op;
        op.loop = loop.ports();
        op.receiver = coordinator();
        op.web = RoadStandIns::webCall(loop);
        op.refreshIdentity = ReceiverOnboardingHooks::refreshIdentity(*bridge);
        op.readIdentity = [keychain](const std::optional<std::string>& expected, bool interactive) {
            return keychain->identity(expected, interactive);
        };
        op.pid = ::getpid();
        onboarding = std::make_unique<ReceiverAccountOnboarding>(std::move(op));
        ReceiverOnboardingHooks::connect(*bridge, *onboarding);
        onboarding->preparationDidChange = [this] {
            const auto& d = onboarding->diagnostic();
            if (d.stage == ReceiverPreparationDiagnostic::Stage::idle) return;
            const std::string name(ReceiverPreparationDiagnostic::name(d.stage));
            // Both lists grow in this branch only, so entry n of `stageTimes` belongs to entry n
            // of `stages`.
            if (stages.empty() || stages.back().first != name) {
                stages.emplace_back(name, RoadStandIns::slurp(root + "/integrated-auth/preparation-status.json"));
                stageTimes.emplace_back(name, RealLoop::Clock::now());
            }
        };
    }

    void startAll()
    {
        // Waits until the process holding the lock is the app started here. Starting the
        // onboarding sooner could find no consent process at all. `app` is dereferenced, so
        // `startReceiver` must have succeeded.
        ASSERT_TRUE(loop.runUntil([&] { return coordinator().currentConsentProcessIdentifier() == app->pid(); }, 60s))
            << "the receiver app never held the service's process lock";
        onboarding->start();
        bridge->start();
        bool checked = false;
        bridge->refreshAccount([&](auto) { checked = true; });
        ASSERT_TRUE(loop.runUntil([&] { return checked; }, 60s));
    }
};

} // namespace OnboardingRoadFixture
