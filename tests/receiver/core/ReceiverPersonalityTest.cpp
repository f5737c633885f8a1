/*
 * Checks how command-line arguments decide what the program runs as, and which child process that
 * leads to. choose picks the role, and for the roles that run a script, hostCommand and probeCodex
 * build a plan with the executable, arguments, environment and working directory, or an empty
 * result when they refuse. passOnStatus then turns a child's wait status into an exit code. No
 * process is started: a made-up context supplies paths, pid and variables, so that plans can be
 * compared with exact values.
 */
#include "receiver/core/ReceiverPersonality.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <map>

using namespace ReceiverPersonality;

namespace {

const std::string exe = "/Apps/Movra Desktop Receiver.app/Contents/MacOS/MovraDesktopReceiver";

// The fixed values come back in the expected plans: /R in front of the script paths, 4242 as the
// parent pid, /work/here as the working directory.
Context contextWith(std::map<std::string, std::string> variables)
{
    Context context;
    context.resources = "/R";
    context.home = "/home/a";
    context.pid = 4242;
    context.currentDirectory = "/work/here";
    // The map is captured by copy because the parameter is gone once this function returns. An
    // unset variable gives nullopt and an empty one an empty string, a difference the host
    // environment depends on.
    context.lookup = [variables](std::string_view key) -> std::optional<std::string> {
        const auto found = variables.find(std::string(key));
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    return context;
}

// Flattens the choice into one word for comparing. Whatever matches no branch reads as "menu-bar",
// so a new alternative needs its own branch here.
std::string describe(const Choice& choice)
{
    if (std::holds_alternative<RenderStatusSymbols>(choice)) return "render";
    if (const auto* relay = std::get_if<Relay>(&choice)) return relay->rpc ? "relay-rpc" : "relay-watch";
    if (const auto* host = std::get_if<HostCommand>(&choice)) return "host " + host->mode;
    if (std::holds_alternative<ProbeCodex>(choice)) return "probe";
    return "menu-bar";
}

} // namespace

TEST(ReceiverPersonality, PersonalitiesAreTriedInTheirOrder)
{
    // Rendering beats the relay, rpc beats watch, and a host command beats the probe, wherever the
    // flags stand. Between two host commands the one given first wins. Flags match as whole words,
    // so --claude-hooks is none of them, and the first argument is examined too, as the last case
    // has no program path.
    const struct {
        Arguments arguments;
        std::string expected;
    } cases[] = {
        {{exe, "--claude-hook", "--render-status-symbols"}, "render"},
        {{exe, "--claude-hook", "--claude-session-relay-watch"}, "relay-watch"},
        {{exe, "--claude-session-relay-watch", "--claude-session-relay-rpc"}, "relay-rpc"},
        {{exe, "--codex-inbox", "--claude-mcp"}, "host --codex-inbox"},
        {{exe, "--claude-mcp", "--codex-inbox"}, "host --claude-mcp"},
        {{exe, "--probe-codex", "--codex-reply"}, "host --codex-reply"},
        {{exe, "--probe-codex"}, "probe"},
        {{exe, "--show"}, "menu-bar"},
        {{exe, "--claude-hooks"}, "menu-bar"},
        {{"--claude-watch"}, "host --claude-watch"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.expected);
        EXPECT_EQ(describe(choose(test.arguments)), test.expected);
    }
}

TEST(ReceiverPersonality, HostCommandRunsTheScriptOfItsPrefixWithExactlyTwoArguments)
{
    // The mode's beginning, --claude- or --codex-, selects the script.
    const struct {
        std::string mode;
        std::string script;
    } cases[] = {
        {"--claude-host-probe", "/R/receiver/src/claude-host.mjs"},
        {"--claude-hook", "/R/receiver/src/claude-host.mjs"},
        {"--codex-classify", "/R/receiver/src/codex-queue-host.mjs"},
        {"--codex-status", "/R/receiver/src/codex-queue-host.mjs"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.mode);
        const auto plan = hostCommand(test.mode, {exe, "--verbose", test.mode, "extra"}, contextWith({}));
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->executable, "/R/runtime/bin/node");
        // Neither --verbose nor "extra" gets through: the script sees its own path and the mode,
        // nothing else of the command line.
        EXPECT_EQ(plan->arguments, (Arguments{test.script, test.mode}));
        EXPECT_EQ(plan->workingDirectory, "/work/here");
    }
}

TEST(ReceiverPersonality, HostCommandEnvironmentReplacesTheWholeEnvironmentInOrder)
{
    const auto plan = hostCommand("--claude-watch", {exe, "--claude-watch", "--state-directory", "/tmp/x"},
                                  contextWith({{"CODEX_HOME", "/c"},
                                               {"CODEX_THREAD_ID", "t1"},
                                               {"CLAUDE_CODE_SESSION_ID", "s1"},
                                               {"SECRET", "no"},
                                               {"PATH", "/evil"}}));
    ASSERT_TRUE(plan);
    // SECRET is missing and PATH is the fixed list instead of the caller's. The Codex and Claude
    // identifiers are copied from the caller, 4242 is the context's pid, and the last entry comes
    // from --state-directory.
    const EnvironmentTable expected{{"HOME", "/home/a"},
                                    {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                                    {"LANG", "ko_KR.UTF-8"},
                                    {"CODEX_HOME", "/c"},
                                    {"CODEX_THREAD_ID", "t1"},
                                    {"MOVRA_RECEIVER_HOST_PARENT_PID", "4242"},
                                    {"CLAUDE_CODE_SESSION_ID", "s1"},
                                    {"MOVRA_RECEIVER_STATE_DIR", "/tmp/x"}};
    EXPECT_EQ(plan->environment, expected);
}

TEST(ReceiverPersonality, EmptyCodexHomeIsDroppedButEmptyThreadIdentifierPasses)
{
    const auto plan = hostCommand("--codex-reply", {exe, "--codex-reply"},
                                  contextWith({{"CODEX_HOME", ""}, {"CODEX_THREAD_ID", ""}}));
    ASSERT_TRUE(plan);
    // The two variables are both set but empty. CODEX_HOME then counts as unset, while
    // CODEX_THREAD_ID is handed on as an empty string.
    const EnvironmentTable expected{{"HOME", "/home/a"},
                                    {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                                    {"LANG", "ko_KR.UTF-8"},
                                    {"CODEX_THREAD_ID", ""},
                                    {"MOVRA_RECEIVER_HOST_PARENT_PID", "4242"}};
    EXPECT_EQ(plan->environment, expected);
}

TEST(ReceiverPersonality, StateDirectoryMustBeUsable)
{
    // A state directory that is relative, empty, the file system root or the home itself means no
    // plan at all. A flag without a value counts as not given, and of two flags the first is used,
    // so the relative second one does no harm. An accepted path is passed on as written.
    const struct {
        Arguments arguments;
        bool starts;
        std::optional<std::string> stateDirectory;
    } cases[] = {
        {{exe, "--claude-watch", "--state-directory", "/tmp/x"}, true, "/tmp/x"},
        {{exe, "--claude-watch", "--state-directory", "tmp/x"}, false, std::nullopt},
        {{exe, "--claude-watch", "--state-directory", "/"}, false, std::nullopt},
        {{exe, "--claude-watch", "--state-directory", "/home/a"}, false, std::nullopt},
        {{exe, "--claude-watch", "--state-directory", "/home/a/"}, true, "/home/a/"},
        {{exe, "--claude-watch", "--state-directory", ""}, false, std::nullopt},
        {{exe, "--claude-watch", "--state-directory"}, true, std::nullopt},
        {{exe, "--claude-watch", "--state-directory", "/a", "--state-directory", "rel"}, true, "/a"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.back());
        const auto plan = hostCommand("--claude-watch", test.arguments, contextWith({}));
        ASSERT_EQ(static_cast<bool>(plan), test.starts);
        if (!plan) continue;
        // Stays empty when the plan has no such variable, which keeps "not given" apart from an
        // empty value.
        std::optional<std::string> stateDirectory;
        for (const auto& [key, value] : plan->environment) {
            if (key == "MOVRA_RECEIVER_STATE_DIR") stateDirectory = value;
        }
        EXPECT_EQ(stateDirectory, test.stateDirectory);
    }
}

TEST(ReceiverPersonality, CodexProbeUsesAHomeInsideTheStateDirectory)
{
    // Unlike a host command, the probe does not start without a state directory, and it refuses
    // the home in the same way.
    EXPECT_FALSE(probeCodex({exe, "--probe-codex"}, contextWith({})));
    EXPECT_FALSE(probeCodex({exe, "--probe-codex", "--state-directory", "/home/a"}, contextWith({})));
    const auto plan = probeCodex({exe, "--probe-codex", "--state-directory", "/tmp/p", "--x"},
                                 contextWith({{"CODEX_HOME", "/c"}}));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->arguments, (Arguments{"/R/receiver/src/codex-probe.mjs", "--probe-codex"}));
    // The probe leaves the working directory unset, where a host command takes the caller's.
    EXPECT_FALSE(plan->workingDirectory);
    // HOME points to "home" below the state directory, so the child does not get the user's own.
    // CODEX_HOME still comes from the caller, but there is no parent pid here.
    const EnvironmentTable expected{{"HOME", "/tmp/p/home"},
                                    {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                                    {"LANG", "ko_KR.UTF-8"},
                                    {"CODEX_HOME", "/c"},
                                    {"MOVRA_RECEIVER_PROBE_ROOT", "/tmp/p"}};
    EXPECT_EQ(plan->environment, expected);
}

// A wait status keeps the exit code in its second byte and a signal in the low seven bits. So 7 <<
// 8, which is 1792, gives 7, and SIGKILL, 9, gives 137, as shells report it.
TEST(ReceiverPersonality, ChildStatusPassesOnAndASignalNeverReadsAsSuccess)
{
    EXPECT_EQ(passOnStatus(0), 0);
    EXPECT_EQ(passOnStatus(7 << 8), 7);
    EXPECT_EQ(passOnStatus(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(passOnStatus(SIGTERM), 128 + SIGTERM);
    // 0x80 is the core dump flag, which must be masked off before 128 is added: SIGSEGV is 11, so
    // the result is 139 with or without a dump.
    EXPECT_EQ(passOnStatus(SIGSEGV | 0x80), 128 + SIGSEGV);
}
