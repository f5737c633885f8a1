// The receiver app from the assembled bundle, run as a person's session runs it
// (its own D-Bus session, offscreen), against the stand-in receiver service.

#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverProcessRunner.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "support/SanitizerEnvironment.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <thread>

using namespace ReceiverTest;
using namespace std::chrono_literals;

namespace {

using Json = nlohmann::json;

Json signedInSnapshot()
{
    return {{"signedIn", true},
            {"appAccountMatch", true},
            {"appAccountState", "connected"},
            {"management",
             {{"accountGeneration", "g1"},
              {"policy", {{"accountGeneration", "g1"}, {"revision", 1}, {"automaticReplies", true}, {"paused", false}}}}}};
}

using TestSupport::waitUntil;

BundleOptions assembled()
{
    BundleOptions options;
    options.withExecutable = true;
    options.assembled = true;
    return options;
}

class ReceiverApp : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle.scenario({{"methods",
                          {{"profiles/autoStart", {{"result", signedInSnapshot()}}},
                           {"profiles/get", {{"result", signedInSnapshot()}}},
                           {"receiver/stop", {{"delayMs", 400}, {"result", {{"stopped", true}}}}}}}});
    }

    void TearDown() override
    {
        if (app) {
            // The app ends first: its session bus runner then ends its bus
            // daemon, which would otherwise outlive the test.
            if (app->running() && std::filesystem::exists(root() + "/receiver-app.lock")) ::kill(appPid(), SIGKILL);
            if (!waitUntil([&] { return !app->running(); }, 5s)) app->kill();
            app->wait();
        }
        for (const auto& entry : bundle.serviceLog()) {
            if (entry["kind"] == "start") ::kill(entry["pid"].get<pid_t>(), SIGKILL);
        }
    }

    // The receiver executable in a session bus of its own.
    ReceiverPersonality::ChildPlan plan(ReceiverPersonality::Arguments arguments) const
    {
        ReceiverPersonality::ChildPlan plan;
        plan.executable = "/usr/bin/dbus-run-session";
        plan.arguments = {"--", bundle.executable()};
        plan.arguments.insert(plan.arguments.end(), arguments.begin(), arguments.end());
        plan.environment = SanitizerEnvironment::with(
            {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"QT_QPA_PLATFORM", "offscreen"}, {"XDG_RUNTIME_DIR", runtime.path()}});
        plan.workingDirectory = home.path();
        return plan;
    }

    std::string root() const { return home.path() + "/Library/Application Support/Movra Desktop Receiver"; }

    // The app's own pid, as its lock states it (the session bus runner is its parent).
    pid_t appPid() const { return static_cast<pid_t>(std::stol(readText(root() + "/receiver-app.lock"))); }

    void start(ReceiverPersonality::Arguments arguments = {})
    {
        auto spawned = ReceiverChildProcess::spawn(plan(std::move(arguments)), ReceiverChildProcess::Streams::inherit);
        ASSERT_TRUE(spawned);
        app.emplace(std::move(*spawned));
        ASSERT_TRUE(waitUntil([&] { return bundle.requests().size() >= 2; })) << "the service never got its first requests";
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(root() + "/receiver-app.sock"); }));
    }

    std::size_t count(const std::string& method, const Json& params) const
    {
        std::size_t found = 0;
        for (const auto& request : bundle.requests()) {
            if (request["method"] == method && request["params"] == params) ++found;
        }
        return found;
    }

    Bundle bundle{assembled()};
    TemporaryDirectory home;
    TemporaryDirectory runtime;
    std::optional<ReceiverChildProcess> app;
};

} // namespace

TEST_F(ReceiverApp, AConnectionsURLReachesTheAppAsTheFirstAndAsALaterLaunch)
{
    start({"movra-desktop-receiver://connections-codex"});
    // The first launch's own URL opens the Codex list, which reads it.
    EXPECT_TRUE(waitUntil([&] { return count("profiles/get", {{"inspectHost", "codex"}}) == 1; }));

    const auto second = run(plan({"movra-desktop-receiver://connections-claude"}), {}, 20s);
    ASSERT_TRUE(exitedByItself(second));
    EXPECT_EQ(WEXITSTATUS(second.status), 0);
    EXPECT_TRUE(waitUntil([&] { return count("profiles/get", {{"inspectHost", "claude"}}) == 1; }));
    // The second launch started no service of its own.
    std::size_t starts = 0;
    for (const auto& entry : bundle.serviceLog()) starts += entry["kind"] == "start" ? 1U : 0U;
    EXPECT_EQ(starts, 1U);

    // A URL of the other environment's scheme is nobody's: no read follows.
    const auto other = run(plan({"movra-receiver-prod://connections-claude"}), {}, 20s);
    ASSERT_TRUE(exitedByItself(other));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count("profiles/get", {{"inspectHost", "claude"}}), 1U);
}

TEST_F(ReceiverApp, ASignalStopsTheServiceOnceAndEndsOnceItConfirms)
{
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        std::filesystem::remove(bundle.resources() / "receiver/src/requests.jsonl");
        std::filesystem::remove(root() + "/receiver-person-stop.json");
        start();
        const pid_t pid = appPid();
        const auto asked = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(pid, signal), 0);
        // A second signal while the stop is out asks nothing more.
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(::kill(pid, signal), 0);
        ASSERT_TRUE(waitUntil([&] { return !app->running(); }, 10s));
        const auto took = std::chrono::steady_clock::now() - asked;
        const int status = app->wait();
        app.reset();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        EXPECT_EQ(count("receiver/stop", Json::object()), 1U);
        // The service took 400 ms to confirm; the app waited for it.
        EXPECT_GE(took, 400ms);
        const auto record = Json::parse(readText(root() + "/receiver-person-stop.json"));
        EXPECT_EQ(record["reason"], "app_quit");
        EXPECT_EQ(record["pid"], pid);
    }
}

TEST_F(ReceiverApp, APreviewRenderWritesThePanelOrFailsWithTwo)
{
    const std::string png = home.path() + "/panel.png";
    const auto rendered = run(plan({"--preview", "--render-preview", png}), {}, 20s);
    ASSERT_TRUE(exitedByItself(rendered));
    EXPECT_EQ(WEXITSTATUS(rendered.status), 0) << rendered.err;
    const std::string bytes = readText(png);
    ASSERT_GE(bytes.size(), 24U);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    const auto word = [&](std::size_t at) {
        return (std::uint32_t(std::uint8_t(bytes[at])) << 24) | (std::uint32_t(std::uint8_t(bytes[at + 1])) << 16)
            | (std::uint32_t(std::uint8_t(bytes[at + 2])) << 8) | std::uint32_t(std::uint8_t(bytes[at + 3]));
    };
    // The tray panel's width; its height follows its content.
    EXPECT_EQ(word(16), 360U);
    EXPECT_GT(word(20), 0U);
    EXPECT_TRUE(bundle.serviceLog().empty()) << "a design preview starts no service";

    for (const std::string& unwritable : {home.path() + "/missing/panel.png", std::string("/proc/panel.png")}) {
        SCOPED_TRACE(unwritable);
        const auto failed = run(plan({"--preview", "--render-preview", unwritable}), {}, 20s);
        ASSERT_TRUE(exitedByItself(failed));
        EXPECT_EQ(WEXITSTATUS(failed.status), 2);
        EXPECT_FALSE(std::filesystem::exists(unwritable));
    }
}

TEST_F(ReceiverApp, UnderXvfbThePanelShowsAndIsKeptAsAScreenshot)
{
    const std::string shot = std::string(MOVRA_BINARY_DIR) + "/receiver-app-panel.png";
    std::filesystem::remove(shot);
    // One display for both: the app with its panel shown, then the grab of
    // the screen once the app answers on its socket and the panel is drawn,
    // then the app's quit. Each wait a minute at most, times the run's scale.
    const std::string script = R"sh(
        lock="$1/receiver-app.lock"; sock="$1/receiver-app.sock"; scale=${MOVRA_TEST_TIME_SCALE:-1}
        dbus-run-session -- "$2" --show &
        for i in $(seq $((600 * scale))); do [ -S "$sock" ] && break; sleep 0.1; done
        "$3" "$4" $((60 * scale)); grabbed=$?
        kill -INT "$(cat "$lock")"; wait
        exit $grabbed)sh";
    ReceiverPersonality::ChildPlan grab;
    grab.executable = MOVRA_VIRTUAL_SCREEN;
    grab.arguments = {"1280x800x24", "/bin/sh", "-c", script, "sh", root(), bundle.executable(),
                      RECEIVER_SCREEN_GRAB, shot};
    grab.environment = SanitizerEnvironment::with(
        {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", runtime.path()}});
    grab.workingDirectory = home.path();
    const auto ran = run(grab, {}, 150s);
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 0) << ran.err;
    EXPECT_GT(std::filesystem::file_size(shot), 1000U);
    EXPECT_TRUE(waitUntil([&] { return bundle.logged("inputEnd"); }, 10s)) << "the app did not stop its service";
}
