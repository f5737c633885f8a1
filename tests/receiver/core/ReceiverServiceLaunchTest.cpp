/*
 * Tests how launch inputs become the plan for the service's child process: its program, script,
 * environment and review flag. All tests take their inputs from inputsWith and vary only the
 * arguments or the integrated flag. No process is started; the tests look at the returned plan or
 * its error.
 */
#include "receiver/core/ReceiverServiceLaunch.h"

#include <gtest/gtest.h>

using namespace ReceiverServiceLaunch;

namespace {

// The first argument stands for the program's name, so options begin at the second.
Inputs inputsWith(ReceiverPersonality::Arguments arguments, bool integrated = false)
{
    Inputs inputs;
    inputs.resources = "/R";
    inputs.home = "/home/a";
    inputs.lookup = [](std::string_view key) -> std::optional<std::string> {
        if (key == "CODEX_HOME") return "/c";
        if (key == "CODEX_THREAD_ID") return "t";
        // Any other variable asked for gets a value too, so one wrongly passed on to the child
        // would show up as "leak" in its environment.
        return std::string("leak");
    };
    inputs.executable = "/R/../MacOS/MovraDesktopReceiver";
    inputs.integrated = integrated;
    inputs.desktopBuild = "321";
    inputs.arguments = std::move(arguments);
    return inputs;
}

} // namespace

TEST(ReceiverServiceLaunch, ChildRunsTheServiceScriptWithOnlyItsOwnEnvironment)
{
    const auto plan = ReceiverServiceLaunch::plan(inputsWith({"exe"}));
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->review);
    EXPECT_EQ(plan->child.executable, "/R/runtime/bin/node");
    EXPECT_EQ(plan->child.arguments, (ReceiverPersonality::Arguments{"/R/receiver/src/desktop-service.mjs"}));
    EXPECT_FALSE(plan->child.workingDirectory);
    // Compared whole, so an extra entry fails as well. CODEX_THREAD_ID can be looked up but must
    // not appear here.
    const EnvironmentTable expected{{"HOME", "/home/a"},
                                    {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                                    {"LANG", "ko_KR.UTF-8"},
                                    {"CODEX_HOME", "/c"},
                                    {"MOVRA_RECEIVER_EXECUTABLE", "/R/../MacOS/MovraDesktopReceiver"}};
    EXPECT_EQ(plan->child.environment, expected);
}

TEST(ReceiverServiceLaunch, IntegratedModeAddsTheAuthFlagAndTheDesktopBuild)
{
    const auto plan = ReceiverServiceLaunch::plan(inputsWith({"exe"}, true));
    ASSERT_TRUE(plan);
    const auto& environment = plan->child.environment;
    // The five usual entries and two more. Asserted first because the lines below index up to 6.
    ASSERT_EQ(environment.size(), 7U);
    EXPECT_EQ(environment[5], (std::pair<std::string, std::string>{"MOVRA_RECEIVER_INTEGRATED_AUTH", "1"}));
    EXPECT_EQ(environment[6], (std::pair<std::string, std::string>{"MOVRA_DESKTOP_BUILD", "321"}));
}

TEST(ReceiverServiceLaunch, ReviewModeNeedsAUsableFolder)
{
    // An option without its value counts as not given, and a service URL without a folder is
    // ignored; both still start normally. A folder that is the root, the home folder itself or a
    // relative path refuses the start.
    const struct {
        ReceiverPersonality::Arguments arguments;
        bool starts;
        bool review;
        std::optional<std::string> endpoint;
    } cases[] = {
        {{"exe", "--state-directory", "/rev", "--service-url", "http://127.0.0.1:9/mcp"}, true, true,
         "http://127.0.0.1:9/mcp"},
        {{"exe", "--state-directory", "/rev"}, true, true, std::nullopt},
        {{"exe", "--state-directory", "/rev", "--service-url"}, true, true, std::nullopt},
        {{"exe", "--service-url", "http://127.0.0.1:9/mcp"}, true, false, std::nullopt},
        {{"exe", "--state-directory"}, true, false, std::nullopt},
        {{"exe", "--state-directory", "/"}, false, false, std::nullopt},
        {{"exe", "--state-directory", "/home/a"}, false, false, std::nullopt},
        {{"exe", "--state-directory", "rev"}, false, false, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.back());
        const auto plan = ReceiverServiceLaunch::plan(inputsWith(test.arguments));
        // Fatal on a mismatch, since the lines below use the plan or its error according to this
        // result.
        ASSERT_EQ(static_cast<bool>(plan), test.starts);
        if (!plan) {
            EXPECT_EQ(plan.error(), "검수용 전용 폴더를 지정하세요.");
            continue;
        }
        EXPECT_EQ(plan->review, test.review);
        std::optional<std::string> endpoint;
        bool stateDirectory = false;
        // A variable that is absent leaves its result empty, so this also proves that nothing is
        // set outside review mode.
        for (const auto& [key, value] : plan->child.environment) {
            if (key == "MOVRA_RECEIVER_TEST_ENDPOINT") endpoint = value;
            if (key == "MOVRA_RECEIVER_STATE_DIR") stateDirectory = value == "/rev";
        }
        EXPECT_EQ(endpoint, test.endpoint);
        EXPECT_EQ(stateDirectory, test.review);
    }
}
