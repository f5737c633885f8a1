// The product's desktop app as built: without a release key it runs without
// updates and says so, and a quit the system asks for by signal passes the
// quit gate and ends the app cleanly.

#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>

extern char** environ;

namespace {

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// True once the process has its own handler for every quit signal (its
// SigCgt mask in /proc): from then on a signal reaches the gate, whether or
// not the event loop runs yet.
bool catchesQuitSignals(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
            if ((caught & (1ULL << (number - 1))) == 0) return false;
        }
        return true;
    }
    return false;
}

TEST(DesktopQuitGate, AQuitSignalEndsTheAppThroughTheGateAndUpdatesAreOffWithoutAKey)
{
    for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(number);
        TestSupport::TempDir dir;
        const std::string log = dir / "stderr";
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string executable = std::string(MOVRA_DESKTOP_BUNDLE) + "/Contents/MacOS/MovraDesktop";
        char* argv[] = {const_cast<char*>(executable.c_str()), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawn(&pid, executable.c_str(), &actions, nullptr, argv, environ), 0);
        ::posix_spawn_file_actions_destroy(&actions);

        // A build given a release key has updates; only a build without one says they are off.
        const bool keyless = std::string_view(MOVRA_PRODUCT_UPDATE_KEY).empty();
        const std::string said = "MovraDesktop: updates are off: the bundle's update configuration is missing or invalid";
        if (keyless) {
            EXPECT_TRUE(TestSupport::waitUntil([&] { return readText(log).find(said) != std::string::npos; }))
                << readText(log);
        }
        const bool ready = TestSupport::waitUntil([&] { return catchesQuitSignals(pid); });
        if (ready) ::kill(pid, number);
        int status = 0;
        const bool ended = ready && TestSupport::waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << (ready ? "the app did not end" : "the app never caught the quit signals");
        }
        EXPECT_TRUE(WIFEXITED(status)) << "ended by the signal itself, not by the gate";
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

} // namespace
