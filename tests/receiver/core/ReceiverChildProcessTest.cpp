/*
 * Starts real shell and sleep processes through the child-process wrapper and checks what its
 * callers rely on: the signal state at the start, the three standard streams, the exit status and
 * the error for a program that cannot be started. The runner serves the cases where collected
 * output and a final status are enough. Where the moment of the end matters, a test spawns the
 * child itself and polls, terminates or waits on the handle.
 */
#include "receiver/core/ReceiverChildProcess.h"

#include "receiver/core/ReceiverProcessRunner.h"
#include "support/AppSignals.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>

#include <csignal>
#include <thread>

using namespace std::chrono_literals;

namespace {

using TestSupport::asTheApp;

ReceiverPersonality::ChildPlan shell(const std::string& script)
{
    return {"/bin/sh", {"-c", script}, {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
}

} // namespace

TEST(ReceiverChildProcess, ChildStartsWithDefaultSignalsWhateverThisProcessIgnoresOrBlocks)
{
    asTheApp([] {
        // With SIGPIPE inherited as ignored, `yes` would complain of a broken pipe instead of ending quietly.
        const auto piped = ReceiverTest::run(shell("yes | head -n 1 >/dev/null; echo done"));
        EXPECT_EQ(piped.out, "done\n");
        EXPECT_EQ(piped.err, "");

        // With SIGTERM inherited as blocked, the polite termination request would go unheard.
        auto child = ReceiverChildProcess::spawn({"/bin/sleep", {"30"}, {}, std::nullopt},
                                                 ReceiverChildProcess::Streams::pipes);
        ASSERT_TRUE(child);
        EXPECT_TRUE(child->running());
        ASSERT_TRUE(child->terminate());
        // wait() gives the raw status as waitpid does, so the W macros have to take it apart.
        const int status = child->wait();
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), SIGTERM);
        EXPECT_FALSE(child->running());
        // With the child collected by wait(), the system may give its pid to another process, so
        // terminate() reports false.
        EXPECT_FALSE(child->terminate());
    });
}

TEST(ReceiverChildProcess, EndIsSeenWithoutReapingUntilAskedAndPipesCarryTheStreams)
{
    const auto ran = ReceiverTest::run(shell("read line; echo \"out:$line\"; echo err >&2; exit 5"), "hello\n");
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 5);
    EXPECT_EQ(ran.out, "out:hello\n");
    EXPECT_EQ(ran.err, "err\n");

    auto child = ReceiverChildProcess::spawn(shell("exit 3"), ReceiverChildProcess::Streams::pipes);
    ASSERT_TRUE(child);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (child->running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(child->running());
    const auto status = child->ended();
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 3);
    // Asking again gives the same status: reading the end does not use it up.
    EXPECT_EQ(child->ended(), status);
}

TEST(ReceiverChildProcess, AMissingProgramFailsToStart)
{
    const auto child = ReceiverChildProcess::spawn({"/nonexistent/node", {}, {}, std::nullopt},
                                                   ReceiverChildProcess::Streams::inherit);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error(), ENOENT);
}
