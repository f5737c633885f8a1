/*
 * Checks the system workspace by starting real processes, and the recording workspace by its list
 * of calls. Successful launches run small shell scripts that write down what they received;
 * awaitFile() waits for that record and lines() or fields() takes it apart. Launched programs are
 * meant to be detached, so the tests ask waitpid() whether a child is left over. PATH, the marker
 * variable and the subreaper setting belong to the whole process, so each change is undone before
 * the test ends.
 */
#include "platform/Workspace.h"
#include "platform/SigningTestSupport.h"
#include "support/AppSignals.h"
#include "support/RecordingWorkspace.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

using namespace SigningTestSupport;
using namespace std::chrono_literals;

namespace {

using TestSupport::asTheApp;

// A file that another process writes: absent until it appears, at most `within`.
std::optional<std::string> awaitFile(const std::string& path, std::chrono::milliseconds within = 10s)
{
    // The steady clock keeps the wait from changing when the system time is set.
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        // Existence is enough to start reading, because the scripts write to a ".partial" name and
        // rename the finished file into place.
        if (::access(path.c_str(), F_OK) == 0) return readFile(path);
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    // A final newline adds no empty last line, so text ending in a newline gives just its real
    // lines.
    for (std::string line; std::getline(in, line);) found.push_back(line);
    return found;
}

// "key value" lines: every value of each key, in order.
std::multimap<std::string, std::string> fields(const std::string& text)
{
    std::multimap<std::string, std::string> found;
    for (const auto& line : lines(text)) {
        // Splits at the first space, so a value may hold spaces itself: "argument a b" gives the
        // key "argument" and the value "a b". A line without a space becomes a key with an empty
        // value.
        const auto space = line.find(' ');
        found.emplace(line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1));
    }
    return found;
}

std::vector<std::string> valuesOf(const std::multimap<std::string, std::string>& map, const std::string& key)
{
    std::vector<std::string> values;
    // A multimap keeps equal keys in the order of insertion, so the arguments come back in the
    // order the script printed them.
    const auto [begin, end] = map.equal_range(key);
    for (auto it = begin; it != end; ++it) values.push_back(it->second);
    return values;
}

bool noChildLeft()
{
    int status = 0;
    // waitpid() gives 0 while a child still runs and a pid when it has just reaped one; only -1
    // with ECHILD means that no child exists. A false result may therefore have consumed a zombie.
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

std::string infoPlist(const std::optional<std::string>& executable)
{
    std::string text = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                       "<key>CFBundleIdentifier</key><string>com.movra.workspace-test</string>";
    // Without a value the key is left out entirely. The name goes into the XML unescaped, so
    // callers must pass text without markup characters.
    if (executable) text += "<key>CFBundleExecutable</key><string>" + *executable + "</string>";
    return text + "</dict></plist>";
}

// An application bundle whose executable records what it was started with
// (its pid, arguments, standard streams, folder, signal state, a marker from
// the environment, whether descriptor `leakProbe` reached it) and then stays
// alive until it is killed or ten seconds pass.
struct ProbeApplication {
    std::string bundle;
    std::string record;

    // The default of -1 names a descriptor that cannot exist, so the script then reports "leaked
    // no".
    ProbeApplication(const TempDir& directory, int leakProbe = -1)
    {
        bundle = directory / "Probe.app";
        record = directory / "record";
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        writeFile(bundle + "/Contents/Info.plist", infoPlist("Probe"));
        const std::string fd = std::to_string(leakProbe);
        // The streams are read before the braces, because inside them standard output is already
        // the record file. `$$` stays the main shell's pid even within `$(...)`, so readlink looks
        // at the shell's own descriptors and not at the pipe of the substitution. The final exec
        // keeps the pid, which makes the recorded pid that of the process still running.
        writeFile(bundle + "/Contents/MacOS/Probe",
                  "#!/bin/sh\n"
                  "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
                  "{\n"
                  "  echo \"pid $$\"\n"
                  "  for argument in \"$@\"; do printf 'argument %s\\n' \"$argument\"; done\n"
                  "  echo \"stdin $in\"; echo \"stdout $out\"; echo \"stderr $err\"\n"
                  "  echo \"cwd $(pwd)\"\n"
                  "  echo \"mark ${MOVRA_WORKSPACE_MARK:-}\"\n"
                  "  if [ -e /proc/$$/fd/" + fd + " ]; then echo \"leaked yes\"; else echo \"leaked no\"; fi\n"
                  // Read by the shell itself: a command it starts may read
                  // the shell's status while the shell still blocks every
                  // signal around that start.
                  "  while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"${key%:} $value\";; esac; done < /proc/$$/status\n"
                  "} > '" + record + ".partial'\n"
                  "mv '" + record + ".partial' '" + record + "'\n"
                  "exec sleep 10\n",
                  0755);
    }
};

// Ends a launched process that is not our child; it is gone or a zombie
// (reaped by whoever adopted it) within a few seconds.
void endLaunched(const Platform::Workspace& workspace, std::int32_t pid)
{
    ::kill(pid, SIGKILL);
    // The process is no child of the test, so waitpid() cannot wait for it and its state is polled
    // instead.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (workspace.isRunningApplication(pid) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(workspace.isRunningApplication(pid));
}

// Sets PATH for one test and puts the previous value back.
class PathOverride final {
public:
    explicit PathOverride(const std::string& value)
    {
        // The old value is copied before setenv(), which may invalidate the pointer from getenv().
        if (const char* previous = std::getenv("PATH")) previous_ = previous;
        ::setenv("PATH", value.c_str(), 1);
    }
    ~PathOverride()
    {
        // A PATH that was unset is removed again, since an empty PATH is not the same as none.
        if (previous_) ::setenv("PATH", previous_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    PathOverride(const PathOverride&) = delete;
    PathOverride& operator=(const PathOverride&) = delete;

private:
    std::optional<std::string> previous_;
};

// Orphans of this process's descendants become its children while it lives,
// so anything a call started shows up in waitpid.
class Subreaper final {
public:
    Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }
    // While the setting is on, a detached application would become a child of the test, and the
    // noChildLeft() checks after successful launches in other tests would fail.
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
};

} // namespace

TEST(Workspace, UrlsArriveAsArgumentsOfADetachedApplicationInItsOwnSession)
{
    TempDir directory;
    // A descriptor without close-on-exec, as a library may leave one.
    const int original = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // F_DUPFD picks the lowest free number from 50 up and leaves close-on-exec off. The high
    // number keeps the probe apart from descriptors the shell opens for itself.
    const int leak = ::fcntl(original, F_DUPFD, 50);
    ::close(original);
    ASSERT_GE(leak, 50);
    ProbeApplication probe(directory, leak);
    const auto workspace = Platform::systemWorkspace();
    // The second URL holds a space, an ampersand and raw UTF-8 bytes, so splitting or shell
    // interpretation on the way would change the recorded arguments.
    const std::vector<std::string> urls{"movra-dev://settings", "movra-dev://x?a=1 b&c=\xEC\x84\xA4"};

    ::setenv("MOVRA_WORKSPACE_MARK", "caller-environment", 1);
    // The result is asserted only after the variable and the descriptor are gone, because a failed
    // ASSERT returns at once and would leave them behind.
    bool opened = false;
    asTheApp([&] { opened = workspace->openURLs(urls, probe.bundle); });
    ::unsetenv("MOVRA_WORKSPACE_MARK");
    ::close(leak);
    ASSERT_TRUE(opened);
    // Nothing of the launch is left to reap: the application is not our child.
    EXPECT_TRUE(noChildLeft());

    // The call may return before the script has run, so the record has to be awaited.
    const auto record = awaitFile(probe.record);
    ASSERT_TRUE(record);
    const auto values = fields(*record);
    ASSERT_EQ(values.count("pid"), 1U);
    const std::int32_t pid = std::stoi(values.find("pid")->second);
    EXPECT_EQ(valuesOf(values, "argument"), urls);
    EXPECT_EQ(valuesOf(values, "stdin"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(valuesOf(values, "stdout"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(valuesOf(values, "stderr"), std::vector<std::string>{"/dev/null"});
    EXPECT_EQ(valuesOf(values, "cwd"), std::vector<std::string>{"/"});
    EXPECT_EQ(valuesOf(values, "mark"), std::vector<std::string>{"caller-environment"});
    EXPECT_EQ(valuesOf(values, "leaked"), std::vector<std::string>{"no"});
    // Both fields are hexadecimal masks with one bit per signal; all zeros mean the application
    // starts with no signal blocked or ignored, whatever the caller had set.
    EXPECT_EQ(valuesOf(values, "SigBlk"), std::vector<std::string>{"0000000000000000"});
    EXPECT_EQ(valuesOf(values, "SigIgn"), std::vector<std::string>{"0000000000000000"});

    EXPECT_TRUE(workspace->isRunningApplication(pid));
    int status = 0;
    // With WNOHANG a running child would give 0; -1 shows that the live process is not a child of
    // the test.
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1);
    // A session and process group of its own keep signals sent to the caller's terminal or group
    // from reaching the application.
    EXPECT_NE(::getsid(pid), ::getsid(0));
    EXPECT_NE(::getpgid(pid), ::getpgid(0));
    endLaunched(*workspace, pid);
}

TEST(Workspace, OpeningTheApplicationPassesNoArguments)
{
    TempDir directory;
    ProbeApplication probe(directory);
    const auto workspace = Platform::systemWorkspace();
    ASSERT_TRUE(workspace->openApplication(probe.bundle));
    EXPECT_TRUE(noChildLeft());
    const auto record = awaitFile(probe.record);
    ASSERT_TRUE(record);
    const auto values = fields(*record);
    EXPECT_TRUE(valuesOf(values, "argument").empty());
    ASSERT_EQ(values.count("pid"), 1U);
    endLaunched(*workspace, std::stoi(values.find("pid")->second));
}

TEST(Workspace, BundlesWithoutAUsableExecutableFailAndLeaveNoProcess)
{
    TempDir directory;
    struct Case {
        const char* name;
        std::optional<std::string> executableKey;
        std::optional<std::string> contents; // absent: no file
        mode_t mode;
        bool asFolder;
    };
    // The literal is split because E is a hexadecimal digit and would otherwise be read as part of
    // the \x7f escape.
    const std::string elfLike = "\x7f" "ELF garbage that no loader takes";
    // The rows follow the launch from reading the key, over checking the file, to execve itself. A
    // failure in that last step happens after a process was created, so it must be reported back
    // and the process reaped.
    const Case cases[] = {
        {"no executable key", std::nullopt, std::nullopt, 0755, false},
        {"executable key that leaves MacOS", std::string("../Probe"), std::string("#!/bin/sh\n"), 0755, false},
        {"executable missing", std::string("Probe"), std::nullopt, 0755, false},
        {"executable without execute permission", std::string("Probe"), std::string("#!/bin/sh\nexit 0\n"), 0644,
         false},
        {"executable is a folder", std::string("Probe"), std::nullopt, 0755, true},
        // These pass every check before the start and fail in execve.
        {"executable no loader takes", std::string("Probe"), elfLike, 0755, false},
        {"script whose interpreter is missing", std::string("Probe"), std::string("#!/nonexistent/sh\n"), 0755, false},
    };
    const auto workspace = Platform::systemWorkspace();
    int index = 0;
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        // A separate bundle for each case keeps files of an earlier one from making a later one
        // launchable.
        const std::string bundle = directory / ("Case" + std::to_string(index++) + ".app");
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        writeFile(bundle + "/Contents/Info.plist", infoPlist(item.executableKey));
        const std::string executable = bundle + "/Contents/MacOS/Probe";
        if (item.asFolder) std::filesystem::create_directories(executable);
        if (item.contents) writeFile(executable, *item.contents, item.mode);
        EXPECT_FALSE(workspace->openApplication(bundle));
        // Opening URLs depends on the same executable, so it has to refuse these bundles as well.
        EXPECT_FALSE(workspace->openURLs({"movra-dev://settings"}, bundle));
        EXPECT_TRUE(noChildLeft());
    }
    EXPECT_FALSE(workspace->openApplication(directory / "Missing.app"));
    EXPECT_FALSE(workspace->openApplication(""));
}

TEST(Workspace, AnArgumentThatCannotBePassedOpensNothing)
{
    TempDir directory;
    ProbeApplication probe(directory);
    const auto workspace = Platform::systemWorkspace();
    // Without it, a process started by mistake and then detached would pass to another parent, and
    // noChildLeft() would not notice it.
    Subreaper subreaper;
    EXPECT_FALSE(workspace->openURLs({"movra-dev://settings", std::string("movra-dev://a\0b", 15)}, probe.bundle));
    EXPECT_TRUE(noChildLeft());
}

TEST(Workspace, RunningApplicationIsALiveProcessNotAThreadOrZombie)
{
    const auto workspace = Platform::systemWorkspace();
    EXPECT_TRUE(workspace->isRunningApplication(::getpid()));

    // For kill(), 0 and negative numbers address process groups or many processes, so a plain
    // existence check with them could succeed without any such single process. INT_MAX is a valid
    // positive number beyond the pids Linux hands out.
    for (const std::int32_t pid : {0, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(workspace->isRunningApplication(pid));
    }

    // Doubles as the start signal: it stays 0 until the thread has stored its id.
    std::atomic<std::int32_t> threadId{0};
    std::atomic<bool> release{false};
    std::thread thread([&] {
        threadId = static_cast<std::int32_t>(::gettid());
        while (!release) std::this_thread::sleep_for(1ms);
    });
    while (threadId == 0) std::this_thread::sleep_for(1ms);
    // On Linux, kill() and /proc accept the id of a thread too, so finding something under the
    // number does not prove it is a process.
    EXPECT_FALSE(workspace->isRunningApplication(threadId));
    release = true;
    thread.join();

    // Ended but not yet reaped: a zombie counts as terminated.
    const pid_t zombie = forkRunning([] { return 0; });
    ASSERT_GT(zombie, 0);
    // A pidfd becomes readable when the process ends but does not reap it. After the poll the
    // child is thus known to be a zombie, without a guess at how long it takes to exit.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, zombie, 0));
    ASSERT_GE(pidFd, 0);
    pollfd ended{pidFd, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, TestSupport::scaledMs(10s)), 1);
    ::close(pidFd);
    EXPECT_FALSE(workspace->isRunningApplication(zombie));
    siginfo_t info{};
    // This call reaps the zombie, so the check after it covers a pid that no longer exists.
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOHANG), 0);
    EXPECT_EQ(info.si_pid, zombie);
    EXPECT_FALSE(workspace->isRunningApplication(zombie));

    // A live child counts until it is gone.
    const pid_t child = forkRunning([] {
        ::pause();
        return 0;
    });
    ASSERT_GT(child, 0);
    EXPECT_TRUE(workspace->isRunningApplication(child));
    killAndReap(child);
    EXPECT_FALSE(workspace->isRunningApplication(child));
}

class WorkspaceOpenURL : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(directory / "bin");
        record = directory / "opened";
        // Records each argument it gets on its own line, renamed into place
        // so that a reader never sees half of it.
        writeFile(directory / "bin/xdg-open",
                  "#!/bin/sh\nfor argument in \"$@\"; do printf '%s\\n' \"$argument\"; done > '" + record +
                      ".partial'\n/bin/mv '" + record + ".partial' '" + record + "'\n",
                  0755);
    }

    TempDir directory;
    std::string record;
};

TEST_F(WorkspaceOpenURL, WebUrlsGoToXdgOpenAsItsOneArgument)
{
    PathOverride path("relative/bin:" + (directory / "bin") + ":/usr/bin:/bin");
    const auto workspace = Platform::systemWorkspace();
    // The query, the percent escape and the fragment must all arrive unchanged.
    const std::string url = "https://example.com/a?b=c&d=%20e#f";
    ASSERT_TRUE(workspace->openURL(url));
    EXPECT_TRUE(noChildLeft());
    const auto opened = awaitFile(record);
    ASSERT_TRUE(opened);
    EXPECT_EQ(lines(*opened), std::vector<std::string>{url});

    // Otherwise awaitFile() would return the first record at once.
    std::filesystem::remove(record);
    // The scheme is recognised in capitals too, yet the URL is passed on as it was written.
    ASSERT_TRUE(workspace->openURL("HTTP://127.0.0.1:8080/"));
    const auto second = awaitFile(record);
    ASSERT_TRUE(second);
    EXPECT_EQ(lines(*second), std::vector<std::string>{"HTTP://127.0.0.1:8080/"});
}

TEST_F(WorkspaceOpenURL, OtherUrlsAreRefusedWithoutStartingAnything)
{
    PathOverride path(directory / "bin");
    const auto workspace = Platform::systemWorkspace();
    // Lets noChildLeft() see an opener even after it was detached.
    Subreaper subreaper;
    // Covers other schemes, web URLs with no host or no "//", spaces and line breaks, a leading
    // dash that a program could take for an option, and a null byte, kept by the explicit length
    // of 22.
    const std::string refused[] = {
        "movra-dev://settings", "movra-receiver-prod://open", "file:///etc/passwd", "javascript:alert(1)",
        "ftp://example.com/", "https:example.com", "https://", "https:///path", "https://?q", "https://#f",
        "https://exa mple.com/", "https://example.com/\n", "-https://example.com", "", "example.com",
        std::string("https://example.com/\0x", 22),
    };
    for (const auto& url : refused) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(workspace->openURL(url));
        EXPECT_TRUE(noChildLeft());
    }
    // The same check sees a launch that does happen: the opener is adopted here.
    ASSERT_TRUE(workspace->openURL("https://example.com/"));
    ASSERT_TRUE(awaitFile(record));
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int status = 0;
    pid_t reaped = 0;
    // Here 0 means the opener still runs, so the loop goes on. A positive result shows it was
    // adopted by this process, which proves that the checks in the loop above could have noticed a
    // launch.
    while ((reaped = ::waitpid(-1, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(reaped, 0);
}

TEST_F(WorkspaceOpenURL, NoOpenerOnPathOpensNothing)
{
    TempDir empty;
    // The first folder holds no xdg-open, and the relative entry must not lead to one either.
    PathOverride path(empty.path() + ":relative");
    EXPECT_FALSE(Platform::systemWorkspace()->openURL("https://example.com/"));
    EXPECT_TRUE(noChildLeft());
}

TEST(RecordingWorkspace, RecordsCallsInOrderAndAnswersAsSet)
{
    TestSupport::RecordingWorkspace workspace;
    using Workspace = TestSupport::RecordingWorkspace;
    // Only pid 42 is set as running; 43 below shows the answer for a pid that was never set.
    workspace.setRunning(42, true);
    workspace.openURLAnswer = false;
    // Asking through the const interface shows that queries are recorded there as well.
    const Platform::Workspace& asInterface = workspace;
    EXPECT_TRUE(workspace.openURLs({"a://1", "a://2"}, "/x/Movra Desktop.app"));
    EXPECT_FALSE(workspace.openURL("https://example.com/"));
    EXPECT_TRUE(asInterface.isRunningApplication(42));
    EXPECT_FALSE(asInterface.isRunningApplication(43));
    EXPECT_TRUE(workspace.openApplication("/x/Movra Desktop.app"));
    const std::vector<Workspace::Call> expected{
        Workspace::openURLsCall({"a://1", "a://2"}, "/x/Movra Desktop.app"),
        Workspace::openURLCall("https://example.com/"),
        Workspace::isRunningApplicationCall(42),
        Workspace::isRunningApplicationCall(43),
        Workspace::openApplicationCall("/x/Movra Desktop.app"),
    };
    // Compares kinds, arguments and order together; the refused openURL() and both pid queries
    // count as calls too.
    EXPECT_EQ(workspace.calls(), expected);
    EXPECT_EQ(workspace.calls(Workspace::Kind::isRunningApplication).size(), 2U);
}
