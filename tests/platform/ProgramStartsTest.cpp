// Every place where this system starts a program, over one table: the install
// helper, the relaunch of the new build, the receiver app the desktop app
// launches, the apps and handlers the workspace opens, the desktop's settings
// program, and the receiver's service and command children. This process
// holds descriptors without close-on-exec (a file low down, a socket pair high
// up, as the web engine leaves its sockets); each starter runs a program that
// lists its own descriptors, and only the ones meant for it appear there.

#include "platform/DesktopSettings.h"
#include "platform/UpdateInstall.h"
#include "platform/Workspace.h"
#include "receiver/core/ReceiverChildProcess.h"

#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>

extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr const char* recordVariable = "MOVRA_DESCRIPTOR_RECORD";

std::string targetOf(int fd)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

std::map<int, std::string> readRecord(const std::string& path)
{
    std::map<int, std::string> found;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        found[std::stoi(line.substr(0, space))] = line.substr(space + 1);
    }
    return found;
}

std::string describe(const std::map<int, std::string>& descriptors)
{
    std::ostringstream text;
    for (const auto& [fd, target] : descriptors) text << fd << " -> " << target << "; ";
    return text.str();
}

// Sets one variable of this process's environment for a while.
class Variable final {
public:
    Variable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* previous = std::getenv(name)) previous_ = previous;
        ::setenv(name, value.c_str(), 1);
    }
    ~Variable()
    {
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }
    Variable(const Variable&) = delete;
    Variable& operator=(const Variable&) = delete;

private:
    const char* name_;
    std::optional<std::string> previous_;
};

void reap(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

TEST(ProgramStarts, EveryStarterPassesOnlyTheDescriptorsMeantForTheProgram)
{
    TestSupport::TempDir dir;
    const std::string lister = DESCRIPTOR_LISTER;
    // An application bundle whose executable is the lister, as the workspace,
    // the receiver's launch and the relaunch find it.
    const std::string bundle = dir / "Lister.app";
    fs::create_directories(bundle + "/Contents/MacOS");
    fs::create_symlink(lister, bundle + "/Contents/MacOS/Lister");
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.movra.program-starts-test</string>"
           "<key>CFBundleExecutable</key><string>Lister</string></dict></plist>";
    // The person's default handler, found on PATH.
    fs::create_directories(dir / "bin");
    fs::create_symlink(lister, dir / "bin/xdg-open");
    const Variable path("PATH", dir / "bin");
    // The staging folder's lock, the one descriptor the install helper is given.
    fs::create_directories(dir / "staging");
    const UniqueFd stagingLock = UpdateInstall::holdStaging(dir / "staging");
    ASSERT_TRUE(stagingLock);

    // Descriptors nothing started may get: a file at the lowest free number
    // and both ends of a socket pair far above it.
    const UniqueFd file(::open((dir / "inheritable").c_str(), O_RDWR | O_CREAT, 0600));
    ASSERT_TRUE(file);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    const UniqueFd socketLow(pair[0]);
    const UniqueFd socketHigh(::fcntl(pair[1], F_DUPFD, 70));
    ::close(pair[1]);
    ASSERT_GE(socketHigh.get(), 70);
    for (const int fd : {file.get(), socketLow.get(), socketHigh.get()}) ASSERT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    const std::string devNull = "/dev/null";
    const std::string ourOutput = targetOf(STDOUT_FILENO);
    const std::string ourError = targetOf(STDERR_FILENO);
    const std::string ourInput = targetOf(STDIN_FILENO);
    const std::string pipe = "pipe:"; // any pipe of the child's own
    const std::array<std::string, 3> nothing{devNull, devNull, devNull};

    struct Case {
        std::string name;
        // Starts the lister so that it writes `record`; true when it started.
        std::function<bool(const std::string& record)> start;
        std::array<std::string, 3> streams;
        std::map<int, std::string> passed;
    };
    std::vector<Case> cases{
        {"install helper",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             const auto pid = UpdateInstall::spawnHelper({lister}, environ, stagingLock.get());
             if (pid) reap(*pid);
             return pid.has_value();
         },
         {devNull, ourOutput, ourError},
         {{UpdateInstall::stagingLockFd, dir / "staging"}}},
        {"relaunch of the new build",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             const auto pid = UpdateInstall::relaunch(bundle, "Lister", environ);
             if (pid) reap(*pid);
             return pid.has_value();
         },
         {devNull, ourOutput, ourError},
         {}},
        {"receiver app launched by the desktop app",
         [&](const std::string& record) {
             return Platform::launchApplication(bundle, {"--x"}, {std::string(recordVariable) + "=" + record})
                 .has_value();
         },
         {devNull, ourOutput, ourError},
         {}},
        {"URLs opened with an application",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             return Platform::systemWorkspace()->openURLs({"movra-dev://settings"}, bundle);
         },
         nothing,
         {}},
        {"application opened",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             return Platform::systemWorkspace()->openApplication(bundle);
         },
         nothing,
         {}},
        {"web address opened with the default handler",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             return Platform::systemWorkspace()->openURL("https://example.com/");
         },
         nothing,
         {}},
        {"folder opened with the default handler",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             return Platform::openWithDefaultHandler(dir.path());
         },
         nothing,
         {}},
        {"desktop settings program",
         [&](const std::string& record) {
             const Variable named(recordVariable, record);
             return DesktopSettings::open({lister, {"notifications"}});
         },
         nothing,
         {}},
        {"receiver service",
         [&](const std::string& record) {
             auto child = ReceiverChildProcess::spawn({lister, {}, {{recordVariable, record}}, dir.path()},
                                                      ReceiverChildProcess::Streams::pipes);
             if (child) child->wait();
             return child.has_value();
         },
         {pipe, pipe, pipe},
         {}},
        {"command child with the receiver's own streams",
         [&](const std::string& record) {
             auto child = ReceiverChildProcess::spawn({lister, {}, {{recordVariable, record}}, std::nullopt},
                                                      ReceiverChildProcess::Streams::inherit);
             if (child) child->wait();
             return child.has_value();
         },
         {ourInput, ourOutput, ourError},
         {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string record = dir / ("record-" + std::to_string(index++));
        ASSERT_TRUE(c.start(record));
        ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(record); })) << "the lister never wrote";
        const auto held = readRecord(record);
        std::map<int, std::string> expected = c.passed;
        for (int stream = 0; stream < 3; ++stream) {
            const std::string& want = c.streams[static_cast<std::size_t>(stream)];
            const auto got = held.find(stream);
            // A pipe of the child's own, not one of ours.
            expected[stream] = want == pipe && got != held.end() && got->second.starts_with(pipe) ? got->second : want;
        }
        EXPECT_EQ(held, expected) << describe(held);
    }
}

} // namespace
