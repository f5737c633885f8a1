/*
 * Launches the receiver as a separate process and judges it from outside: by its exit status, its
 * output, and the records that the host scripts and the service leave in a temporary bundle. Short
 * launches go through run(), which waits for the end; app launches that must be signalled, or met
 * by a second launch, are spawned and polled. A scenario is written before the launch it governs,
 * and requests and logs are read afterwards. The tests go from host commands and relay modes to
 * the app's quit and its refusal of unsuitable state roots, and end with the bundle assembled in
 * the build tree.
 */
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverProcessRunner.h"
#include "receiver/core/ReceiverSingleInstance.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "support/SanitizerEnvironment.h"
#include "support/SkipStatus.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <csignal>
#include <cstring>
#include <functional>
#include <thread>

using namespace ReceiverTest;
using namespace std::chrono_literals;

namespace {

BundleOptions withExecutable()
{
    BundleOptions options;
    options.withExecutable = true;
    return options;
}

// GoogleTest makes a new fixture for each test, so the bundle's records and the state kept under
// work do not carry over from one test to the next. Within a test they do, which is why loops over
// cases remove files or take a new folder.
class ReceiverEntry : public ::testing::Test {
protected:
    // The offscreen platform lets the menu bar app start on a machine without a display. extra is
    // appended behind the base entries and not merged with them, so a name that is already there
    // would appear twice.
    ReceiverPersonality::ChildPlan plan(ReceiverPersonality::Arguments arguments, EnvironmentTable extra = {}) const
    {
        ReceiverPersonality::ChildPlan plan;
        plan.executable = bundle.executable();
        plan.arguments = std::move(arguments);
        plan.environment = SanitizerEnvironment::with(
            {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"QT_QPA_PLATFORM", "offscreen"}});
        plan.environment.insert(plan.environment.end(), extra.begin(), extra.end());
        plan.workingDirectory = work.path();
        return plan;
    }

    Bundle bundle{withExecutable()};
    TemporaryDirectory home;
    TemporaryDirectory work;
};

// Gives a map that can be compared as a whole, so a variable that should have been held back fails
// a test just as a missing one does.
std::map<std::string, std::string> environmentOf(const nlohmann::json& record)
{
    std::map<std::string, std::string> environment;
    for (const auto& [key, value] : record["env"].items()) environment[key] = value.get<std::string>();
    return environment;
}

using TestSupport::waitUntil;

} // namespace

TEST_F(ReceiverEntry, HostCommandRunsItsScriptWithTheReplacedEnvironmentInOurFolder)
{
    // --claude-hook comes before --codex-reply and is the command that runs. Neither --verbose nor
    // the second command reaches the script, and the state directory travels as a variable instead
    // of an argument.
    const auto ran = run(plan({"--verbose", "--claude-hook", "--codex-reply", "--state-directory", "/tmp/movra-x"},
                              {{"CODEX_HOME", ""}, {"CODEX_THREAD_ID", ""}, {"CLAUDE_CODE_SESSION_ID", "s-1"},
                               {"SECRET_TOKEN", "do-not-pass"}}));
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 0);
    const auto records = bundle.hostRecords();
    ASSERT_EQ(records.size(), 1U);
    const auto& record = records[0];
    EXPECT_EQ(record["script"], "claude-host.mjs");
    const std::string script = (bundle.resources() / "receiver/src/claude-host.mjs").string();
    EXPECT_EQ(record["argv"], (nlohmann::json{script, "--claude-hook"}));
    EXPECT_EQ(record["cwd"], work.path());
    // The script's parent is the receiver itself: it stays alive beside the script instead of
    // being replaced by it, and so has to pass on the script's exit status.
    EXPECT_EQ(record["ppid"], ran.pid);
    // This is the complete environment, not a selection. SECRET_TOKEN and QT_QPA_PLATFORM are held
    // back and PATH is replaced. Of the two empty variables, CODEX_HOME is dropped while
    // CODEX_THREAD_ID is passed on as empty.
    const std::map<std::string, std::string> expected{
        {"HOME", home.path()},
        {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
        {"LANG", "ko_KR.UTF-8"},
        {"CODEX_THREAD_ID", ""},
        {"MOVRA_RECEIVER_HOST_PARENT_PID", std::to_string(ran.pid)},
        {"CLAUDE_CODE_SESSION_ID", "s-1"},
        {"MOVRA_RECEIVER_STATE_DIR", "/tmp/movra-x"}};
    EXPECT_EQ(environmentOf(record), expected);
}

TEST_F(ReceiverEntry, StandardStreamsAreInherited)
{
    // The echoed line and the status 3 together show that input reached the script and that its
    // output and its end came back through the receiver.
    bundle.hostScenario({{"echo", true}, {"exit", 3}});
    const auto ran = run(plan({"--codex-inbox"}), "connection_ticket\n");
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 3);
    EXPECT_EQ(ran.out, "connection_ticket\n");
    EXPECT_EQ(bundle.hostRecords().at(0)["script"], "codex-queue-host.mjs");
}

TEST_F(ReceiverEntry, ExitStatusFollowsTheChildAndTheArguments)
{
    // A child that exits hands its status on unchanged. One ended by a signal gives 128 plus the
    // signal's number, so SIGKILL (9) becomes 137 and SIGTERM (15) becomes 143. Refused arguments
    // give 2 before any script runs, which childRan checks. A --state-directory with nothing after
    // it does not stop a host command, although the app refuses it in a later test.
    const struct {
        std::string name;
        ReceiverPersonality::Arguments arguments;
        nlohmann::json hostScenario;
        int status;
        bool childRan;
    } cases[] = {
        {"child status", {"--claude-mcp"}, {{"exit", 7}}, 7, true},
        {"child killed", {"--claude-mcp"}, {{"signal", "SIGKILL"}}, 128 + SIGKILL, true},
        {"child terminated", {"--codex-status"}, {{"signal", "SIGTERM"}}, 128 + SIGTERM, true},
        {"relative state directory", {"--claude-watch", "--state-directory", "tmp/x"}, {}, 2, false},
        {"root state directory", {"--claude-watch", "--state-directory", "/"}, {}, 2, false},
        {"home state directory", {"--claude-watch", "--state-directory", "HOME"}, {}, 2, false},
        {"state directory last", {"--claude-watch", "--state-directory"}, {}, 0, true},
        {"probe without state directory", {"--probe-codex"}, {}, 2, false},
        {"status symbols without folder", {"--render-status-symbols", "--claude-hook"}, {}, 2, false},
    };
    // A copy, because the word HOME in the constant table is replaced by the fixture's folder,
    // whose path is known only at run time.
    for (auto test : cases) {
        SCOPED_TRACE(test.name);
        for (auto& argument : test.arguments) {
            if (argument == "HOME") argument = home.path();
        }
        // Records of all launches gather in this file, so it has to go before each case for the
        // count to be exactly 1 or 0.
        std::filesystem::remove(bundle.resources() / "receiver/src/host-record.jsonl");
        // A case without a scenario holds a null value. Writing an empty object for it clears the
        // exit status or signal that the case before had set.
        bundle.hostScenario(test.hostScenario.is_null() ? nlohmann::json::object() : test.hostScenario);
        const auto ran = run(plan(test.arguments));
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), test.status);
        EXPECT_EQ(bundle.hostRecords().size(), test.childRan ? 1U : 0U);
        EXPECT_EQ(ran.err, "");
    }
}

TEST_F(ReceiverEntry, ANodeThatCannotStartExitsTwo)
{
    // Without the interpreter the script cannot be started at all. The receiver reports this with
    // 2, the status it also uses for refused arguments.
    std::filesystem::remove(bundle.resources() / "runtime/bin/node");
    const auto ran = run(plan({"--claude-hook"}));
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 2);
}

TEST_F(ReceiverEntry, CodexProbeGetsAHomeInsideTheStateDirectory)
{
    const std::string state = work.path() + "/probe";
    const auto ran = run(plan({"--probe-codex", "--state-directory", state}, {{"CODEX_HOME", "/c"}}));
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 0);
    const auto record = bundle.hostRecords().at(0);
    EXPECT_EQ(record["script"], "codex-probe.mjs");
    EXPECT_EQ(record["argv"][1], "--probe-codex");
    // HOME is moved to a folder under the state directory, so the probe does not work in the home
    // it was launched with. The directory itself arrives as MOVRA_RECEIVER_PROBE_ROOT, not as the
    // MOVRA_RECEIVER_STATE_DIR of the hook command, and CODEX_HOME is kept because it is not empty
    // here.
    const std::map<std::string, std::string> expected{{"HOME", state + "/home"},
                                                      {"PATH", "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin"},
                                                      {"LANG", "ko_KR.UTF-8"},
                                                      {"CODEX_HOME", "/c"},
                                                      {"MOVRA_RECEIVER_PROBE_ROOT", state}};
    EXPECT_EQ(environmentOf(record), expected);
}

TEST_F(ReceiverEntry, RelayModesWinOverHostCommandsAndRefuseAParentThatIsNoClaudeEngine)
{
    // The host command stands first on the command line and still leaves no record, so a relay
    // mode wins by its kind and not by its position. The parent it refuses is this test process.
    for (const char* mode : {"--claude-session-relay-watch", "--claude-session-relay-rpc"}) {
        SCOPED_TRACE(mode);
        const auto ran = run(plan({"--claude-hook", mode}));
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        EXPECT_EQ(ran.err, "HOST_UNSUPPORTED\n");
    }
    EXPECT_TRUE(bundle.hostRecords().empty());
}

TEST_F(ReceiverEntry, RelayModesWithoutTheirModuleReportAnInstallationThatCannotBeProven)
{
    // The parent is the same as in the test before, yet the code differs: with the modules gone, a
    // launch ends before it could report HOST_UNSUPPORTED.
    std::filesystem::remove(bundle.bundle() / "Contents/Frameworks/libMovraReceiverRelay.so");
    std::filesystem::remove(bundle.bundle() / "Contents/Frameworks/libMovraReceiverRPC.so");
    for (const bool rpc : {false, true}) {
        SCOPED_TRACE(rpc ? "rpc" : "watch");
        const auto ran = run(plan({rpc ? "--claude-session-relay-rpc" : "--claude-session-relay-watch"}));
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        EXPECT_EQ(ran.err, "HOST_PROOF_UNAVAILABLE\n");
        // The rpc mode also answers on standard output, with one JSON text ended by a newline. The
        // watch mode leaves that stream empty and has only the error line.
        if (rpc) {
            ASSERT_TRUE(ran.out.ends_with('\n'));
            EXPECT_EQ(nlohmann::json::parse(ran.out), ClaudeSessionFrames::failure("HOST_PROOF_UNAVAILABLE"));
        } else {
            EXPECT_EQ(ran.out, "");
        }
    }
}

TEST_F(ReceiverEntry, SecondMenuBarLaunchHandsOverAndAQuitStopsTheServiceGracefully)
{
    const std::string root = work.path() + "/state";
    // An answer with stopped set to true is the one that counts as an acknowledged stop. The test
    // of quits by signal uses the other answers and expects the service to be signalled after
    // them.
    bundle.scenario({{"methods", {{"receiver/stop", {{"result", {{"stopped", true}}}}}}}});
    auto first = ReceiverChildProcess::spawn(plan({"--state-directory", root}), ReceiverChildProcess::Streams::inherit);
    ASSERT_TRUE(first);
    // Two requests show that the service is up and that the app is talking to it. A quit asked for
    // earlier would meet an app that is still starting.
    ASSERT_TRUE(waitUntil([&] { return bundle.requests().size() >= 2; })) << "the service never got its first requests";
    // The lock file holds the owner's pid as bare digits: the comparison is exact, so a trailing
    // newline would fail it.
    EXPECT_EQ(readText(root + "/receiver-app.lock"), std::to_string(first->pid()));
    EXPECT_TRUE(std::filesystem::exists(root + "/receiver-app.sock"));

    // The same root leads this launch to the first one's lock and socket. Its status 0 means that
    // it handed over and ended, not that it started a receiver of its own.
    const auto second = run(plan({"--state-directory", root}), {}, 60s);
    ASSERT_TRUE(exitedByItself(second));
    EXPECT_EQ(WEXITSTATUS(second.status), 0);
    EXPECT_EQ(bundle.serviceLog().front()["kind"], "start");

    ASSERT_TRUE(first->terminate());
    ASSERT_TRUE(waitUntil([&] { return !first->running(); }));
    const int status = first->wait();
    // The app takes SIGTERM as a request to quit and exits by itself. Were it killed by the
    // signal, it could neither send receiver/stop nor write the record checked below.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    const auto requests = bundle.requests();
    ASSERT_FALSE(requests.empty());
    // The requests are read after the app has ended, so the last entry is final: nothing was sent
    // to the service after the stop.
    EXPECT_EQ(requests.back()["method"], "receiver/stop");
    EXPECT_EQ(requests.back()["params"], nlohmann::json::object());
    const auto record = nlohmann::json::parse(readText(root + "/receiver-person-stop.json"));
    EXPECT_EQ(record["reason"], "app_quit");
    EXPECT_EQ(record["pid"], first->pid());
    // The stop was acknowledged: the child's input is closed, but it is not signalled.
    ASSERT_TRUE(waitUntil([&] { return bundle.logged("inputEnd"); }));
    EXPECT_FALSE(bundle.logged("signal"));
    EXPECT_FALSE(std::filesystem::exists(root + "/receiver-app.sock"));
}

TEST_F(ReceiverEntry, ServiceOwnedElsewhereMakesTheAppRecordTheLossAndQuit)
{
    const std::string root = work.path() + "/state";
    // A service that ends at its start with status 75 makes the app note the loss under its own
    // pid and quit with 0. No stop record may appear, since nobody asked the app to quit.
    bundle.scenario({{"exitOnStart", 75}});
    const auto ran = run(plan({"--state-directory", root}), {}, 60s);
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 0);
    const auto record = nlohmann::json::parse(readText(root + "/receiver-lock-loss.json"));
    EXPECT_EQ(record["pid"], ran.pid);
    EXPECT_EQ(record["version"], 1);
    EXPECT_FALSE(std::filesystem::exists(root + "/receiver-person-stop.json"));
}

TEST_F(ReceiverEntry, WithoutADisplayTheAppSaysSoInOneLineAndExitsTwo)
{
    const std::string root = work.path() + "/state";
    const std::string line = "MovraDesktopReceiver: no display to connect to; the receiver app needs a graphical "
                             "session (DISPLAY or WAYLAND_DISPLAY)\n";
    // The three cases are a missing variable, a variable that names a display nobody answers on,
    // and a platform chosen by name. The second shows that a set variable is not enough: the
    // display has to be reachable.
    const struct {
        std::string name;
        EnvironmentTable environment;
    } cases[] = {
        {"no display variable", {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}}},
        {"a display nobody serves", {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"DISPLAY", ":87"}}},
        {"the X platform asked for without a display",
         {{"HOME", home.path()}, {"PATH", "/usr/bin:/bin"}, {"QT_QPA_PLATFORM", "xcb"}}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto noDisplay = plan({"--state-directory", root});
        // Replaces the whole table, because plan() would otherwise bring in the offscreen
        // platform, with which the app needs no display.
        noDisplay.environment = test.environment;
        const auto ran = run(noDisplay);
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        // The comparison covers all of standard error, so a message of Qt's own beside this line
        // would fail the case.
        EXPECT_EQ(ran.err, line);
        EXPECT_EQ(ran.out, "");
        EXPECT_TRUE(bundle.serviceLog().empty()) << "no service may start without a display";
    }
}

TEST_F(ReceiverEntry, AStateRootOthersCanWriteIsRefusedInOneLineAndItsSocketToldNothing)
{
    // Another user could have planted the socket there: it must not take
    // the launch's URLs, and no receiver runs in such a root.
    for (const mode_t mode : {0777U, 01777U, 0770U}) {
        SCOPED_TRACE(mode);
        TemporaryDirectory place;
        const std::string root = place.path() + "/state";
        std::filesystem::create_directory(root);
        // The mode is set apart from the creation, since the umask would take away the very write
        // bits that this test is about.
        ASSERT_EQ(::chmod(root.c_str(), mode), 0);
        // Close-on-exec keeps this descriptor out of the launched receiver.
        const UniqueFd planted(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string socketPath = root + "/receiver-app.sock";
        // Copies the terminating zero as well. sun_path has 108 bytes on Linux, so the temporary
        // folder's path has to stay short.
        std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
        ASSERT_EQ(::bind(planted.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        // Once the socket listens, the kernel completes connections by itself. A launch that
        // connected would therefore show up in the poll below although nobody accepts here.
        ASSERT_EQ(::listen(planted.get(), 4), 0);

        const auto ran = run(plan({"--state-directory", root, "movra-desktop-receiver://open"}), {}, 60s);
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        // The expected line is built from the mode and the owner. The owner is this user, so the
        // mode alone is the reason for the refusal.
        EXPECT_EQ(ran.err, ReceiverSingleInstance::sharedRootLine(root, {mode, ::getuid()}));
        // The launch has ended: a connection it had made would wait here.
        pollfd waiting{planted.get(), POLLIN, 0};
        EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "the planted socket was connected to";
        EXPECT_FALSE(std::filesystem::exists(root + "/receiver-app.lock"));
        EXPECT_TRUE(bundle.serviceLog().empty()) << "no service may start there";
    }
}

TEST_F(ReceiverEntry, AStateRootOfAnotherUserIsRefusedInOneLineWhateverItsMode)
{
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "handing a folder to another user needs root";
    // Before, such a root ran without the lock: a second launch ran a second
    // receiver on it.
    constexpr uid_t other = 65534;
    // Past the check above the test runs as root, so the uid in other is a different user. In the
    // last case the mode 0755 lets only the owner write, which leaves the owner as the reason to
    // refuse the root itself.
    const struct {
        const char* label;
        mode_t mode;
        bool replaced;
    } cases[] = {
        {"everyone can write", 0777, false},
        {"everyone can write, sticky", 01777, false},
        {"replaced inside a parent everyone can write", 0755, true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        TemporaryDirectory place;
        ASSERT_EQ(::chmod(place.path().c_str(), 0777), 0);
        const std::string root = place.path() + "/state";
        if (test.replaced) {
            // The person's own root, moved aside by another user who put one
            // of their own in its place.
            ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
            ASSERT_EQ(::rename(root.c_str(), (root + "-aside").c_str()), 0);
        }
        ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        ASSERT_EQ(::chown(root.c_str(), other, other), 0);
        // mkdir's mode passes through the umask, so the exact one is set here; the expected line
        // repeats it.
        ASSERT_EQ(::chmod(root.c_str(), test.mode), 0);
        // Launched twice because a first refusal must not leave anything behind that would let the
        // second launch through.
        for (int launch = 0; launch < 2; ++launch) {
            SCOPED_TRACE(launch);
            const auto ran = run(plan({"--state-directory", root}), {}, 60s);
            ASSERT_TRUE(exitedByItself(ran));
            EXPECT_EQ(WEXITSTATUS(ran.status), 2);
            EXPECT_EQ(ran.err, ReceiverSingleInstance::sharedRootLine(root, {test.mode, other}));
        }
        // Root may write into this folder whatever its mode, so an empty folder shows that the
        // receiver made neither lock nor socket there, not that it was unable to.
        EXPECT_TRUE(std::filesystem::is_empty(root));
        EXPECT_TRUE(bundle.serviceLog().empty()) << "no service may start there";
    }
}

TEST_F(ReceiverEntry, AStateRootOthersCouldMoveAwayOrAnUnusableOneRunsNoReceiver)
{
    // Either would let a second launch run a second receiver: one on the root
    // made again after the first was moved away, one with no lock at all.
    TemporaryDirectory place;
    // Only the parent exists, and everyone may write to it. Whoever can do that without the sticky
    // bit can also rename a folder inside it, so a private mode on the root would not help.
    ASSERT_EQ(::chmod(place.path().c_str(), 0777), 0);
    const std::string root = place.path() + "/state";
    for (int launch = 0; launch < 2; ++launch) {
        SCOPED_TRACE(launch);
        const auto ran = run(plan({"--state-directory", root}), {}, 60s);
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        // The mode and the owner in this line are the parent's, not the root's, which is why the
        // parent's path is handed over as a third value.
        EXPECT_EQ(ran.err, ReceiverSingleInstance::sharedRootLine(root, {0777, ::getuid(), place.path()}));
        EXPECT_TRUE(std::filesystem::is_empty(place.path())) << "the root is never made there";
    }
    // In order: a relative path, the root of the file system, the home folder itself, and the
    // option with no value after it. All four end with the same line, which takes no path.
    for (const ReceiverPersonality::Arguments& arguments :
         {ReceiverPersonality::Arguments{"--state-directory", "state"}, {"--state-directory", "/"},
          {"--state-directory", home.path()}, {"--state-directory"}}) {
        SCOPED_TRACE(arguments.back());
        const auto ran = run(plan(arguments), {}, 60s);
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        EXPECT_EQ(ran.err, ReceiverSingleInstance::unusableRootLine());
        // work is the launch's working directory, the place where the relative path "state" would
        // have been created.
        EXPECT_TRUE(std::filesystem::is_empty(work.path())) << "nothing is made in the working folder";
    }
    EXPECT_TRUE(bundle.serviceLog().empty()) << "no service may start";
}

TEST_F(ReceiverEntry, AStateRootThatCannotBeLockedRunsNoReceiver)
{
    // Each arrange function gets a path that does not exist yet, inside a new private folder, and
    // puts one obstacle there.
    const struct {
        const char* label;
        std::function<void(const std::string&)> arrange;
    } cases[] = {
        {"a link to a private folder",
         [](const std::string& root) {
             // The link's target is made private with 0700, so the link is the only thing left to
             // refuse.
             std::filesystem::create_directory(root + "-real");
             ::chmod((root + "-real").c_str(), 0700);
             std::filesystem::create_directory_symlink(root + "-real", root);
         }},
        {"a file", [](const std::string& root) { writeText(root, ""); }},
        {"a lock file others may read",
         [](const std::string& root) {
             // The root is private here as well, so the refusal comes from the 0644 of the lock
             // file alone.
             std::filesystem::create_directory(root);
             ::chmod(root.c_str(), 0700);
             writeText(root + "/receiver-app.lock", "");
             ::chmod((root + "/receiver-app.lock").c_str(), 0644);
         }},
        {"a folder in place of the lock file",
         [](const std::string& root) { std::filesystem::create_directories(root + "/receiver-app.lock"); }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        TemporaryDirectory place;
        const std::string root = place.path() + "/state";
        test.arrange(root);
        const auto ran = run(plan({"--state-directory", root}), {}, 60s);
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        // This is a different line from the one for shared roots: it names the root but takes no
        // mode or owner, because those are not the trouble here.
        EXPECT_EQ(ran.err, ReceiverSingleInstance::unavailableRootLine(root));
        EXPECT_TRUE(bundle.serviceLog().empty()) << "no service may start without the lock";
    }
}

TEST_F(ReceiverEntry, AQuitBySignalEndsWithinTheBoundWhateverTheServiceAnswers)
{
    // The app's bound for a quit the system asks for: an unanswered stop
    // ends at it, never before. That an answer ends the quit at once is the
    // gate's own test, with a bound it sets; here the app's fixed one would
    // only race the sanitizers' work on a loaded machine.
    constexpr auto bound = 8s;
    // answered tells whether the service replies at all, not whether it agreed to stop. A false,
    // an error and a result without stopped are all replies that confirm nothing. Only the case
    // without a reply has to last the full 8 s.
    const struct {
        std::string name;
        int signal;
        nlohmann::json stopStep;
        bool answered;
    } cases[] = {
        {"SIGTERM, stop refused", SIGTERM, {{"result", {{"stopped", false}}}}, true},
        {"SIGINT, stop failed", SIGINT, {{"error", {{"message", "busy"}}}}, true},
        {"SIGHUP, stop refused", SIGHUP, {{"result", {}}}, true},
        {"SIGTERM, stop never answered", SIGTERM, {{"noReply", true}}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const std::string root = work.path() + "/state";
        // All cases share one bundle. With the earlier requests still in the file, the wait for
        // two requests would be over at once, before this case's service had started.
        std::filesystem::remove(bundle.resources() / "receiver/src/requests.jsonl");
        // The service outlives both the closing of its input and SIGTERM, so an app that waited
        // for its end would never get through the quit.
        bundle.scenario({{"stayAfterInputEnd", true}, {"ignoreTerm", true},
                         {"methods", {{"receiver/stop", test.stopStep}}}});
        auto app = ReceiverChildProcess::spawn(plan({"--state-directory", root}), ReceiverChildProcess::Streams::inherit);
        ASSERT_TRUE(app);
        ASSERT_TRUE(waitUntil([&] { return bundle.requests().size() >= 2; })) << "the service never got its first requests";
        const auto asked = std::chrono::steady_clock::now();
        // Sent with kill() because the signal changes from case to case, while terminate() sends
        // SIGTERM.
        ASSERT_EQ(::kill(app->pid(), test.signal), 0);
        // The wait goes on for 68 s, the bound and a minute for a loaded machine. Only the lower
        // limit is checked closely.
        const bool ended = waitUntil([&] { return !app->running(); }, bound + 60s);
        const auto took = std::chrono::steady_clock::now() - asked;
        // An app that is still running has to be killed first, or the wait() below would block for
        // good. The assertion comes after both, so the child is collected even when the case
        // fails.
        if (!ended) app->kill();
        const int status = app->wait();
        ASSERT_TRUE(ended) << "still running after " << (bound + 60s).count() << " s";
        if (!test.answered) {
            EXPECT_GE(took, bound) << "the app gave up on the stop before its bound";
        }
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const auto requests = bundle.requests();
        EXPECT_EQ(requests.back()["method"], "receiver/stop");
        // The unconfirmed service is told to end, and the app did not wait for it.
        EXPECT_TRUE(waitUntil([&] { return bundle.logged("signal"); }));
        // These services ignore SIGTERM and stay after their input ends, so without SIGKILL they
        // would outlive the test. Their pids come from the start entries of the log.
        for (const auto& entry : bundle.serviceLog()) {
            if (entry["kind"] == "start") ::kill(entry["pid"].get<pid_t>(), SIGKILL);
        }
    }
}

TEST_F(ReceiverEntry, SilentPeersOnTheOpenSocketDoNotHoldTheApp)
{
    const std::string root = work.path() + "/state";
    bundle.scenario({{"methods", {{"receiver/stop", {{"result", {{"stopped", true}}}}}}}});
    auto app = ReceiverChildProcess::spawn(plan({"--state-directory", root}), ReceiverChildProcess::Streams::inherit);
    ASSERT_TRUE(app);
    ASSERT_TRUE(waitUntil([&] { return bundle.requests().size() >= 2; }));
    // Keeps the descriptors open until the test ends. A peer closed earlier would be seen as gone,
    // not as silent.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 8; ++i) {
        UniqueFd peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root + "/receiver-app.sock";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        // connect() returns once the kernel has queued the connection, so this shows that the
        // socket is open but not that the app has taken the peer in.
        ASSERT_EQ(::connect(peer.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        silent.push_back(std::move(peer));
    }
    // A second launch is still answered while the silent peers wait (within
    // its own two seconds: an event loop held by them would miss that).
    const auto second = run(plan({"--state-directory", root}), {}, 60s);
    ASSERT_TRUE(exitedByItself(second));
    EXPECT_EQ(WEXITSTATUS(second.status), 0);

    ASSERT_TRUE(app->terminate());
    // How each peer is served is the channel's own test, on its own clock;
    // here the quit has only to end with silent peers on the socket.
    const bool ended = waitUntil([&] { return !app->running(); }, 60s);
    // Kills an app that did not quit so that wait() can return; the failure is reported only after
    // the child has been collected.
    if (!ended) app->kill();
    app->wait();
    ASSERT_TRUE(ended) << "silent peers held the quit";
}

TEST(ReceiverEntryBundle, TheAssembledBundleCarriesTheReceiverAndItsMenuBarModule)
{
    // This is the bundle assembled in the build tree, not the temporary one of the fixture.
    const std::string macOS = std::string(MOVRA_BINARY_DIR)
        + "/bundle/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/";
    ASSERT_TRUE(std::filesystem::exists(macOS + "libMovraReceiverMenuBar.so"));
    ReceiverPersonality::ChildPlan plan{macOS + "MovraDesktopReceiver", {"--claude-session-relay-rpc"},
                                        {{"PATH", "/usr/bin:/bin"}}, std::nullopt};
    const auto ran = run(plan);
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 2);
    // The code also proves that the rpc module was found in this bundle: without the modules, the
    // same launch reports HOST_PROOF_UNAVAILABLE.
    EXPECT_EQ(ran.err, "HOST_UNSUPPORTED\n");
}

// Hook commands start often: the receiver executable itself needs the C
// library only; the relay's and the app's libraries come with their modules.
TEST(ReceiverEntryBundle, TheExecutableLoadsNoLibraryOfTheRelayOrTheApp)
{
    const std::string macOS = std::string(MOVRA_BINARY_DIR)
        + "/bundle/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/";
    // Returns the loader's listing as one text to search in. The receiver is traced by way of the
    // variable. A module is no program to start, so for the modules the loader itself is run with
    // --list.
    const auto loaded = [](const std::string& executable, ReceiverPersonality::Arguments arguments) {
        // The dynamic loader lists what it would load and stops there.
        ReceiverPersonality::ChildPlan plan{executable, std::move(arguments),
                                            {{"PATH", "/usr/bin:/bin"}, {"LD_TRACE_LOADED_OBJECTS", "1"}}, std::nullopt};
        const auto ran = run(plan);
        EXPECT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 0) << ran.err;
        return ran.out;
    };
    const std::string receiver = loaded(macOS + "MovraDesktopReceiver", {"--claude-hook"});
    // Guards the checks for absence below, which would all pass on an empty listing.
    ASSERT_NE(receiver.find("libc.so"), std::string::npos) << receiver;
    // The relay module does load them, so the list shows what the check looks for.
    const std::string relay = loaded("/lib64/ld-linux-x86-64.so.2", {"--list", macOS + "libMovraReceiverRelay.so"});
    for (const char* library : {"libcrypto", "libpugixml", "libsimdjson"}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(receiver.find(library), std::string::npos) << receiver;
        EXPECT_NE(relay.find(library), std::string::npos) << relay;
    }
    EXPECT_EQ(receiver.find("libQt6"), std::string::npos) << receiver;
    // A request of the rpc mode, started for each one, loads nothing beside its
    // module (it carries the digests it needs; OpenSSL is loaded only to verify
    // a signature); neither mode loads ICU before a text needs it.
    const std::string rpc = loaded("/lib64/ld-linux-x86-64.so.2", {"--list", macOS + "libMovraReceiverRPC.so"});
    // The C++ runtime is on this list too: the rpc module may not depend on it as a shared
    // library, though nothing here asks that of the relay module.
    for (const char* library : {"libcrypto", "libicu", "libpugixml", "libsimdjson", "libstdc++", "libQt6"}) {
        SCOPED_TRACE(library);
        EXPECT_EQ(rpc.find(library), std::string::npos) << rpc;
    }
    EXPECT_EQ(relay.find("libicu"), std::string::npos) << relay;
}
