// The login-item channel between the real receiver app of the test bundle and
// a desktop app stand-in at the outer bundle's executable, signed with the
// test anchor, over the socket in the runtime folder. The stand-in runs the
// desktop side's listener and logs each operation it carries out; an impostor
// logs whether the receiver sent it anything at all.

#include "desktop/supervision/SupervisionHarness.h"
#include "handshakes/ReceiverAppSession.h"
#include "platform/SigningTestSupport.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <string>
#include <vector>

using namespace SupervisionTest;
using TestSupport::ReadyChild;

namespace {

std::vector<std::string> lines(const fs::path& path)
{
    std::vector<std::string> found;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

class ReceiverAppLoginItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        key = SigningTestSupport::testAnchorKey();
        ASSERT_TRUE(key.has_value()) << "the build's test anchor key is missing or not readable by this user";
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        signDesktop(*key);
    }
    void TearDown() override
    {
        if (receiverApp) ::kill(*receiverApp, SIGKILL);
        installation.endLeftovers();
    }

    // The stand-in in place of the desktop app's executable, signed by `signer`.
    void signDesktop(const std::string& signer) const
    {
        fs::remove(desktopExecutable);
        SigningTestSupport::copyFile(HANDSHAKES_LOGIN_STAND_IN, desktopExecutable.string());
        ASSERT_EQ(::chmod(desktopExecutable.c_str(), 0755), 0);
        ASSERT_TRUE(SigningTestSupport::sign(desktopExecutable, signer, "com.movra.web-desktop.dev", MOVRA_SIGNING_TEAM));
    }

    // The receiver app with its panel open: it asks "status" at start, when
    // the panel opens, and again before the answer it holds ages out.
    void startReceiver()
    {
        auto environment = installation.environment();
        environment["XDG_RUNTIME_DIR"] = runtime.string();
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        receiverApp = Platform::launchApplication(installation.receiver.string(), {"--show"}, variables);
        ASSERT_TRUE(receiverApp);
    }

    std::string receiverExecutable() const { return (installation.receiver / "Contents/MacOS/MovraDesktopReceiver").string(); }

    Installation installation;
    SigningTestSupport::TempDir keys;
    std::optional<std::string> key;
    fs::path runtime = fs::path(installation.temp.path()) / "run";
    fs::path desktopExecutable = installation.desktop / "Contents/MacOS/MovraDesktop";
    fs::path log = fs::path(installation.temp.path()) / "desktop.log";
    std::optional<std::int32_t> receiverApp;
};

} // namespace

TEST_F(ReceiverAppLoginItem, TheReceiverAppAsksTheSignedDesktopAppForItsStatus)
{
    ReadyChild desktop(desktopExecutable, {desktopExecutable, "desktop", runtime, receiverExecutable(), log});
    ASSERT_TRUE(desktop.ready());
    startReceiver();
    // The listener carries out only what the embedded receiver executable asks.
    // The sanitized app on a loaded machine can take most of a minute to show its panel.
    ASSERT_TRUE(waitUntil([&] { return !lines(log).empty(); }, 120s)) << "the receiver app asked nothing";
    // It asks again, at its own pace and in each new ten-second period of the
    // open panel, and never asks for anything but the status.
    ASSERT_TRUE(waitUntil([&] { return lines(log).size() >= 3; }, 60s));
    for (const std::string& line : lines(log)) EXPECT_EQ(line, "status");
    EXPECT_TRUE(fs::exists(runtime)) << "the receiver app leaves the runtime folder alone";
}

TEST_F(ReceiverAppLoginItem, TheReceiverAppSendsNothingToAPeerItCannotTrust)
{
    const struct {
        std::string name;
        bool otherSigner;
    } cases[] = {
        // A desktop executable signed by a key no build trusts.
        {"signed by another identity", true},
        // The desktop process the receiver found does not answer; another
        // process of the same signed executable answers on its socket, as
        // after the desktop app ended and its pid went to a new process.
        {"a reused pid", false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(log);
        signDesktop(test.otherSigner ? SigningTestSupport::untrustedKey(keys) : *key);
        std::optional<ReadyChild> asked;
        if (!test.otherSigner) {
            asked.emplace(desktopExecutable, std::vector<std::string>{desktopExecutable, "idle"});
            ASSERT_TRUE(asked->ready());
        }
        // Alone, the impostor answers on its own socket.
        ReadyChild impostor(desktopExecutable, {desktopExecutable, "impostor", runtime,
                                                std::to_string(asked ? asked->pid() : 0), log});
        ASSERT_TRUE(impostor.ready());
        startReceiver();
        ASSERT_TRUE(waitUntil([&] { return !lines(log).empty(); }, 120s)) << "the receiver never connected";
        EXPECT_EQ(lines(log), std::vector<std::string>{"closed"}) << "the receiver sent its request to the wrong peer";
        ::kill(*receiverApp, SIGKILL);
        receiverApp.reset();
        installation.endLeftovers();
    }
}

// The reply's web-login state reaches the tray: the rows read "현재 웹 계정
// 로그인됨" while the desktop app that answered runs, and no longer once it ended.
TEST_F(ReceiverAppLoginItem, TheRepliedWebLoginStateShowsInTheTrayWhileTheDesktopAppRuns)
{
    std::optional<ReadyChild> desktop;
    desktop.emplace(desktopExecutable, std::vector<std::string>{desktopExecutable, "desktop", runtime, receiverExecutable(), log});
    ASSERT_TRUE(desktop->ready());
    const fs::path notes = installation.temp.path();
    const std::string script = R"sh(
        "$1" --show & app=$!
        echo $app > "$2/app.pid"
        "$3" --shown "현재 웹 계정 로그인됨" 120; echo $? > "$2/shown.status"
        while [ ! -e "$2/desktop-ended" ]; do sleep 0.1; done
        "$3" --gone "현재 웹 계정 로그인됨" 60; echo $? > "$2/gone.status"
        kill -TERM $app; wait $app)sh";
    auto environment = installation.environment();
    environment["XDG_RUNTIME_DIR"] = runtime.string();
    const pid_t session = HandshakesTest::startUnderXvfb(environment, script,
                                                         {receiverExecutable(), notes.string(), HANDSHAKES_ACCESSIBLE_PRESS});
    ASSERT_GT(session, 0);
    const bool shown = waitUntil([&] { return written(notes / "shown.status"); }, 150s);
    desktop.reset();
    writeText(notes / "desktop-ended", "");
    const bool gone = waitUntil([&] { return written(notes / "gone.status"); }, 90s);
    ::waitpid(session, nullptr, 0);
    ASSERT_TRUE(shown && gone);
    EXPECT_EQ(readText(notes / "shown.status"), "0\n") << "the authenticated state never showed";
    EXPECT_EQ(readText(notes / "gone.status"), "0\n") << "the state outlived the desktop app that gave it";
    EXPECT_FALSE(lines(log).empty());
}
