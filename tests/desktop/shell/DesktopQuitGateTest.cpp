// The product's desktop app as built: without a release key it runs without
// updates and says so, and a quit the system asks for by signal passes the
// quit gate and ends the app cleanly.

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

using namespace std::chrono_literals;

std::string readText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The exit status once the process ended, or none after the deadline.
std::optional<int> waitFor(pid_t pid, std::chrono::milliseconds deadline)
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(50ms);
    }
    return std::nullopt;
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
        for (int i = 0; keyless && i < 200 && readText(log).find(said) == std::string::npos; ++i)
            std::this_thread::sleep_for(50ms);
        if (keyless) {
            EXPECT_NE(readText(log).find(said), std::string::npos) << readText(log);
        }
        // The gate's handler is in place before the loop runs; give the loop time to run.
        std::this_thread::sleep_for(2s);
        ASSERT_EQ(::kill(pid, number), 0);
        const auto status = waitFor(pid, 20s);
        if (!status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "the app did not end";
        }
        EXPECT_TRUE(WIFEXITED(*status)) << "ended by the signal itself, not by the gate";
        EXPECT_EQ(WEXITSTATUS(*status), 0);
    }
}

} // namespace
