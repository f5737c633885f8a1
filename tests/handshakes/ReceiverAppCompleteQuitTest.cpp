// The tray's complete quit in the real receiver app of the test bundle: the
// desktop app at the outer bundle's executable (a stand-in that ends on
// SIGTERM, or ignores it) is found by the /proc scan and ended first, and only
// then is the receiver stopped. The app runs under Xvfb in a session bus of
// its own; its quit control is pressed through the accessibility bus, as
// assistive technology presses it.

#include "desktop/supervision/SupervisionHarness.h"
#include "handshakes/ReceiverAppSession.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <vector>

using namespace SupervisionTest;
using TestSupport::ReadyChild;

namespace {

class ReceiverAppCompleteQuit : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::remove(desktopExecutable);
        fs::copy_file(HANDSHAKES_LOGIN_STAND_IN, desktopExecutable);
        ASSERT_EQ(::chmod(desktopExecutable.c_str(), 0755), 0);
        writeText(fs::path(installation.temp.path()) / "service/scenario.json",
                  R"({"stayAfterInputEnd":true,"methods":{"receiver/stop":{"result":{"stopped":true}}}})");
    }
    void TearDown() override
    {
        if (session > 0) {
            if (const auto app = appPid()) ::kill(*app, SIGKILL);
            ::waitpid(session, nullptr, 0);
        }
        installation.endLeftovers();
    }

    // The receiver app with its panel open, then its quit control pressed;
    // the script notes the app's pid, whether the press happened, when the
    // control showed the quit under way and then could be pressed again, and
    // how the app ended.
    void startAndPressQuit(bool watchAgain = false)
    {
        const std::string script = R"sh(
            "$1" --show & app=$!
            echo $app > "$2/app.pid.part" && mv "$2/app.pid.part" "$2/app.pid"
            "$3" "모브라 종료" 120 >/dev/null; echo $? > "$2/press.status"
            if [ "$4" = again ]; then
                ("$3" --shown "모브라 종료 중" 60 && "$3" --gone "모브라 종료 중" 90 && "$3" --enabled "모브라 종료" 60) \
                    >/dev/null; echo $? > "$2/again.status"
            fi
            wait $app; echo $? > "$2/app.status")sh";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        auto environment = installation.environment();
        environment["XDG_RUNTIME_DIR"] = runtime.string();
        session = HandshakesTest::startUnderXvfb(
            environment, script,
            {(installation.receiver / "Contents/MacOS/MovraDesktopReceiver").string(), notes.string(),
             HANDSHAKES_ACCESSIBLE_PRESS, watchAgain ? "again" : ""});
        ASSERT_GT(session, 0);
        // The sanitized app on a loaded machine can take most of a minute to show its panel.
        ASSERT_TRUE(waitUntil([&] { return written(notes / "press.status"); }, 150s)) << "the panel never showed";
        ASSERT_EQ(readText(notes / "press.status"), "0\n") << "no enabled quit control was found";
    }

    std::optional<std::int32_t> appPid() const
    {
        const std::string text = readText(notes / "app.pid");
        if (text.empty()) return std::nullopt;
        return std::stoi(text);
    }
    std::size_t stops() const
    {
        std::size_t count = 0;
        std::ifstream in(fs::path(installation.temp.path()) / "service/requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            count += line.find(R"("method":"receiver/stop")") != std::string::npos ? 1U : 0U;
        }
        return count;
    }

    Installation installation;
    fs::path desktopExecutable = installation.desktop / "Contents/MacOS/MovraDesktop";
    fs::path runtime = fs::path(installation.temp.path()) / "run";
    fs::path notes = installation.temp.path();
    pid_t session = -1;
};

} // namespace

TEST_F(ReceiverAppCompleteQuit, TheDesktopAppEndsFirstThenTheReceiver)
{
    ReadyChild desktop(desktopExecutable, {desktopExecutable, "desktop-app"});
    ASSERT_TRUE(desktop.ready());
    startAndPressQuit();
    ASSERT_TRUE(waitUntil([&] { return written(notes / "app.status"); }, 60s)) << "the receiver app did not end";
    EXPECT_EQ(readText(notes / "app.status"), "0\n");
    EXPECT_EQ(desktop.reap(), SIGTERM) << "the desktop app was asked politely";
    EXPECT_EQ(stops(), 1U);
    const auto record = nlohmann::json::parse(readText(installation.stateRoot / "receiver-person-stop.json"));
    EXPECT_EQ(record["reason"], "tray_quit");
    ASSERT_TRUE(appPid());
    EXPECT_EQ(record["pid"], *appPid());
}

TEST_F(ReceiverAppCompleteQuit, ADesktopAppThatIgnoresTheRequestKeepsTheReceiverRunning)
{
    const fs::path asked = fs::path(installation.temp.path()) / "desktop.log";
    ReadyChild desktop(desktopExecutable, {desktopExecutable, "desktop-app", "ignore-term", asked});
    ASSERT_TRUE(desktop.ready());
    startAndPressQuit(true);
    // The receiver waits 30 seconds for the desktop app, then gives up and runs
    // on: its quit control, which says the quit is under way meanwhile, can
    // be pressed again.
    ASSERT_TRUE(waitUntil([&] { return written(notes / "again.status"); }, 240s));
    ASSERT_EQ(readText(notes / "again.status"), "0\n") << "the quit control never showed the quit under way, then enabled again";
    EXPECT_EQ(readText(asked), "asked\n");
    EXPECT_EQ(::waitpid(desktop.pid(), nullptr, WNOHANG), 0) << "the desktop app is asked, never forced";
    EXPECT_FALSE(fs::exists(notes / "app.status")) << "the receiver app ended";
    EXPECT_EQ(stops(), 0U) << "the receiver is stopped only once the desktop app has ended";
    EXPECT_FALSE(fs::exists(installation.stateRoot / "receiver-person-stop.json"));
    // Its own quit still works afterwards.
    ASSERT_TRUE(appPid());
    ::kill(*appPid(), SIGTERM);
    ASSERT_TRUE(waitUntil([&] { return written(notes / "app.status"); }, 60s));
    EXPECT_EQ(stops(), 1U);
}
