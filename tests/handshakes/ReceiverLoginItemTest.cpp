#include "handshakes/ReceiverLoginItem.h"

#include "platform/SigningTestSupport.h"
#include "support/AppSignals.h"
#include "support/DescriptorsExhausted.h"
#include "support/ReadyChild.h"
#include "support/TimeScale.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace ReceiverLoginItem;
using namespace std::chrono_literals;
using TestSupport::ReadyChild;

TEST(ReceiverLoginItem, StateTravelsAsJsonWithOptionalKeysLeftOut)
{
    const State bare{.enabled = true, .canChange = false, .needsSettings = true};
    // Keys come out in alphabetical order, not in the order of the struct, and unset optional ones
    // are absent rather than null. reply() further down relies on this order.
    EXPECT_EQ(encode(bare), R"({"canChange":false,"enabled":true,"needsSettings":true})");
    EXPECT_EQ(decode(encode(bare)), bare);
    // The half millisecond checks that the fraction survives; the value fits a double exactly, so
    // comparing for equality is sound.
    const State full{.enabled = false, .canChange = true, .needsSettings = false,
                     .authentication = "signedOut", .authenticationCheckedAtMs = 1700000000123.5};
    EXPECT_EQ(decode(encode(full)), full);

    struct Case {
        const char* json;
        bool decodes;
    };
    // Unknown keys are ignored and null counts as absent for an optional key. A missing required
    // key, a wrong type (1 is not true), an array or cut-off text must give an empty result, not
    // an exception.
    const Case cases[] = {
        {R"({"enabled":true,"canChange":true,"needsSettings":false,"other":[1]})", true},
        {R"({"enabled":true,"canChange":true,"needsSettings":false,"authentication":null})", true},
        {R"({"enabled":1,"canChange":true,"needsSettings":false})", false},
        {R"({"canChange":true,"needsSettings":false})", false},
        {R"({"enabled":true,"canChange":true,"needsSettings":false,"authentication":3})", false},
        {R"({"enabled":true,"canChange":true,"needsSettings":false,"authenticationCheckedAtMs":"1"})", false},
        {R"([true])", false},
        {R"({"enabled":true)", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(decode(c.json).has_value(), c.decodes);
    }
}

TEST(ReceiverLoginItem, OperationsAreTheirExactTexts)
{
    EXPECT_EQ(parseOperation("status"), Operation::status);
    EXPECT_EQ(parseOperation("enable"), Operation::enable);
    EXPECT_EQ(parseOperation("disable"), Operation::disable);
    // Nothing is trimmed or folded to one case, and empty text is no operation.
    for (const char* raw : {"Status", "STATUS", "status ", " status", "", "toggle"}) {
        SCOPED_TRACE(raw);
        EXPECT_FALSE(parseOperation(raw));
    }
}

TEST(ReceiverLoginItem, SocketIsNamedAfterThePidAndStartSecondWithinThePathLimit)
{
    // Only the pid 4242 and the second 77 show up in the path; parent, user and microseconds do
    // not.
    const ProcessStamp stamp{.pid = 4242, .parent = 1, .uid = 1000, .seconds = 77, .microseconds = 5};
    EXPECT_EQ(address(stamp, "/run/user/1000"), "/run/user/1000/movra-login-4242-77.sock");
    EXPECT_EQ(address(stamp, "/run/user/1000/"), "/run/user/1000/movra-login-4242-77.sock");
    const std::string name = "/movra-login-4242-77.sock";
    // The name has 25 characters. A folder of "/" and 77 letters makes 78 + 25 = 103, the longest
    // path accepted; one letter more makes 104 and fails. Linux allows 108 bytes for a socket
    // path, so an accepted one fits with its final NUL.
    EXPECT_TRUE(address(stamp, "/" + std::string(103 - name.size() - 1, 'r')));
    EXPECT_EQ(address(stamp, "/" + std::string(103 - name.size(), 'r')),
              std::unexpected(ClaudeNativeFailure::protocolFailure));
    // A relative folder would mean different places to two processes with different working
    // directories.
    EXPECT_EQ(address(stamp, "relative"), std::unexpected(ClaudeNativeFailure::protocolFailure));
}

namespace {

// The desktop app and its embedded receiver as two signed copies of the
// stand-in, and a runtime folder of their own.
class ReceiverLoginItemChannel : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The test anchor signs for any team and is readable by the test user.
        auto key = SigningTestSupport::testAnchorKey();
        // Without the anchor key the development key signs both apps; the tests need one of the
        // two.
        if (!key) key = SigningTestSupport::developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build's signing keys are missing or not readable by this user";
        desktop_ = folder_ / "MovraDesktop";
        receiver_ = folder_ / "MovraDesktopReceiver";
        runtime_ = folder_ / "run";
        ASSERT_EQ(::mkdir(runtime_.c_str(), 0700), 0);
        // Both apps are copies of the same program and differ in path and signed identifier, so
        // swapping them in a test changes nothing else.
        for (const auto& [path, identifier] : {std::pair{desktop_, "com.movra.web-desktop.dev"},
                                               std::pair{receiver_, "com.movra.desktop-receiver.dev"}}) {
            SigningTestSupport::copyFile(HANDSHAKES_LOGIN_STAND_IN, path);
            ::chmod(path.c_str(), 0755);
            ASSERT_TRUE(SigningTestSupport::sign(path, *key, identifier, MOVRA_SIGNING_TEAM));
        }
    }

    // Runs a short-lived stand-in mode and returns its output line.
    static std::string run(const std::string& executable, const std::vector<std::string>& arguments)
    {
        // The single quotes carry spaces through the shell unchanged, which "status " needs. An
        // argument must not contain a single quote itself.
        std::string command = "'" + executable + "'";
        for (const auto& argument : arguments) command += " '" + argument + "'";
        std::string output;
        // If the command cannot be started the result is empty text, which matches none of the
        // expected answers.
        if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
            char buffer[1024];
            while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
            ::pclose(pipe);
        }
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    // The pid selects the socket to connect to, and the last argument is the executable the
    // receiver expects to find behind it.
    std::string ask(const std::string& operation, pid_t pid) const
    {
        return run(receiver_, {"client", runtime_, operation, std::to_string(pid), desktop_});
    }

    SigningTestSupport::TempDir folder_;
    std::string desktop_;
    std::string receiver_;
    std::string runtime_;
};

// Despite its name this opens the reply, because "authentication" sorts before "canChange". The
// ".0" is needed since the time is a floating-point number and replies are compared as text.
constexpr const char* authenticatedTail = R"("authentication":"authenticated","authenticationCheckedAtMs":1700000000000.0)";

std::string reply(bool enabled)
{
    return std::string(R"({)") + authenticatedTail + R"(,"canChange":true,"enabled":)" + (enabled ? "true" : "false")
        + R"(,"needsSettings":false})";
}

} // namespace

TEST_F(ReceiverLoginItemChannel, StatusEnableAndDisableTravelBetweenTheTwoApps)
{
    ReadyChild desktop(desktop_, {desktop_, "desktop", runtime_, receiver_});
    ASSERT_TRUE(desktop.ready());
    EXPECT_EQ(ask("status", desktop.pid()), reply(false));
    // Each question comes from a new receiver process, so the "true" in the next status shows that
    // the desktop process keeps the change between connections.
    EXPECT_EQ(ask("enable", desktop.pid()), reply(true));
    EXPECT_EQ(ask("status", desktop.pid()), reply(true));
    EXPECT_EQ(ask("disable", desktop.pid()), reply(false));
}

TEST_F(ReceiverLoginItemChannel, TheListenerAnswersOnlyTheReceiverAndOnlyAnExactLine)
{
    ReadyChild desktop(desktop_, {desktop_, "desktop", runtime_, receiver_});
    ASSERT_TRUE(desktop.ready());
    const std::string pid = std::to_string(desktop.pid());
    // A good line sent the raw way is answered, so the "closed" results below are due to the line
    // or its sender, not to the raw mode.
    EXPECT_EQ(run(receiver_, {"raw", runtime_, pid, "status"}), "reply:" + reply(false));
    // These try case, a trailing space, two valid words run together and a byte that is not valid
    // UTF-8.
    for (const char* line : {"STATUS", "status ", "disablestatus", "stat\xff"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(run(receiver_, {"raw", runtime_, pid, line}), "closed");
    }
    // The desktop executable is not the embedded receiver.
    EXPECT_EQ(run(desktop_, {"raw", runtime_, pid, "status"}), "closed");
    // The regular client sees the same refusal as a connection that ends without a reply, and
    // reports protocolFailure.
    EXPECT_EQ(run(desktop_, {"client", runtime_, "status", pid, desktop_}), "protocolFailure");
    // The receiver's own path, signed by a key no build trusts.
    std::filesystem::remove(receiver_);
    SigningTestSupport::copyFile(HANDSHAKES_LOGIN_STAND_IN, receiver_);
    ::chmod(receiver_.c_str(), 0755);
    // Path, identifier and team are the same as before; only the key differs. The listener is
    // still the one that answered the earlier file at this path, so that earlier success must not
    // carry over.
    ASSERT_TRUE(SigningTestSupport::sign(receiver_, SigningTestSupport::untrustedKey(folder_),
                                         "com.movra.desktop-receiver.dev", MOVRA_SIGNING_TEAM));
    EXPECT_EQ(run(receiver_, {"raw", runtime_, pid, "status"}), "closed");
}

TEST_F(ReceiverLoginItemChannel, TheReceiverRefusesAnAnswerFromAnyOtherProcess)
{
    // The process that should answer runs the desktop executable but does not
    // listen; another process of the same executable answers on its socket,
    // as after the desktop app ended and its pid went to a new process.
    ReadyChild asked(desktop_, {desktop_, "idle"});
    ASSERT_TRUE(asked.ready());
    // Takes the asked process's pid so that it can listen under that process's socket name.
    ReadyChild impostor(desktop_, {desktop_, "impostor", runtime_, std::to_string(asked.pid())});
    ASSERT_TRUE(impostor.ready());
    // The connection succeeds and the executable is the expected one, yet the answering process is
    // not the one asked for, hence proof and not protocolFailure.
    EXPECT_EQ(ask("status", asked.pid()), "proof");

    ReadyChild desktop(desktop_, {desktop_, "desktop", runtime_, receiver_});
    ASSERT_TRUE(desktop.ready());
    EXPECT_EQ(run(receiver_, {"client", runtime_, "status", std::to_string(desktop.pid()), receiver_}), "proof")
        << "the desktop process does not run the expected executable";
    // No socket carries the test process's name, so the request already fails at connecting.
    EXPECT_EQ(ask("status", ::getpid()), "protocolFailure") << "nobody listens";
}

TEST_F(ReceiverLoginItemChannel, AReplyOverItsLimitFails)
{
    ReadyChild desktop(desktop_, {desktop_, "desktop", runtime_, receiver_, "long"});
    ASSERT_TRUE(desktop.ready());
    // Both ends are the accepted ones, so the length of the reply is all that can fail; it is not
    // cut short and used.
    EXPECT_EQ(ask("status", desktop.pid()), "protocolFailure");
}

TEST_F(ReceiverLoginItemChannel, ListenerRefusesATakenNameOrAMissingReceiver)
{
    // The listener runs in this process and names its socket after it, so the test can work out
    // the path beforehand.
    const auto own = ProcessStamp::read(::getpid());
    ASSERT_TRUE(own);
    const auto path = address(*own, runtime_);
    ASSERT_TRUE(path);
    auto apply = [](Operation) { return std::optional<State>(); };
    auto post = [](std::function<void()> task) { task(); };
    EXPECT_EQ(Listener::start(folder_ / "absent", runtime_, apply, post).error(), ClaudeNativeFailure::proof);

    SigningTestSupport::writeFile(*path, "taken");
    // The listener must not clear the name for itself: what lies there may belong to someone else.
    EXPECT_EQ(Listener::start(receiver_, runtime_, apply, post).error(), ClaudeNativeFailure::protocolFailure);
    EXPECT_EQ(SigningTestSupport::readFile(*path), "taken") << "an existing file is never removed";
    std::filesystem::remove(*path);

    {
        auto listener = Listener::start(receiver_, runtime_, apply, post);
        ASSERT_TRUE(listener);
        struct stat status {};
        // lstat does not follow a symbolic link, so this judges the entry itself.
        ASSERT_EQ(::lstat(path->c_str(), &status), 0);
        EXPECT_TRUE(S_ISSOCK(status.st_mode));
        // The mask leaves just the permission bits. Connecting to a Unix socket on Linux needs
        // write permission on it, so 0600 keeps other ordinary users out.
        EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
    EXPECT_FALSE(std::filesystem::exists(*path)) << "released with the listener";
}

TEST_F(ReceiverLoginItemChannel, TheAnswerIsAppliedOnTheOwnersThreadOnlyWhileBothEndsStillExist)
{
    TestSupport::asTheApp([&] {
        // Guards `queued`, which is filled from outside the test's thread. `applied` needs no
        // lock, because the tasks that write to it are run by the test itself.
        std::mutex lock;
        std::vector<std::function<void()>> queued;
        std::vector<Operation> applied;
        auto listener = Listener::start(
            receiver_, runtime_,
            [&](Operation operation) {
                applied.push_back(operation);
                return std::optional<State>(State{.enabled = true});
            },
            [&](std::function<void()> task) {
                // The task is only stored. This opens a gap between a request's arrival and its
                // execution, and the cases below change something in that gap.
                const std::lock_guard guard(lock);
                queued.push_back(std::move(task));
            });
        ASSERT_TRUE(listener);
        auto waitForTask = [&] {
            // At most 500 rounds of 10 ms, about 5 s; after that the empty function makes the
            // caller's ASSERT fail. The lock is released before sleeping so that a new task can be
            // queued.
            for (int i = 0; i < 500; ++i) {
                {
                    const std::lock_guard guard(lock);
                    if (!queued.empty()) {
                        auto task = std::move(queued.back());
                        queued.clear();
                        return task;
                    }
                }
                std::this_thread::sleep_for(10ms);
            }
            return std::function<void()>();
        };
        const std::string self = std::to_string(::getpid());

        // Answered while the receiver waits.
        std::string output;
        // run() blocks until the reply arrives, and the reply needs task() to be called here, so
        // the client has to wait on a thread of its own.
        std::thread answered([&] { output = run(receiver_, {"raw", runtime_, self, "enable"}); });
        auto task = waitForTask();
        ASSERT_TRUE(task);
        task();
        // Joined before `output` is read, since that thread writes it.
        answered.join();
        // apply set nothing but `enabled`: the other two flags default to false and the optional
        // keys stay out.
        EXPECT_EQ(output, R"(reply:{"canChange":false,"enabled":true,"needsSettings":false})");
        EXPECT_EQ(applied, std::vector<Operation>{Operation::enable});

        // The receiver is gone before the owner's thread gets to its request.
        const pid_t gone = SigningTestSupport::forkRunning([&] {
            ::execl(receiver_.c_str(), receiver_.c_str(), "raw", runtime_.c_str(), self.c_str(), "disable", nullptr);
            return 127;
        });
        ASSERT_GT(gone, 0);
        task = waitForTask();
        ASSERT_TRUE(task);
        // Killed and reaped before the task runs, so the sender no longer exists when its request
        // comes up.
        SigningTestSupport::killAndReap(gone);
        task();
        EXPECT_EQ(applied.size(), 1u) << "a request whose sender ended is not carried out";

        // The listener is released before the owner's thread gets to a request.
        std::thread late([&] { output = run(receiver_, {"raw", runtime_, self, "disable"}); });
        task = waitForTask();
        ASSERT_TRUE(task);
        // The task is already in the test's hands and outlives the listener, so it must notice the
        // release, apply nothing and still be callable.
        listener->reset();
        task();
        late.join();
        EXPECT_EQ(output, "closed");
        EXPECT_EQ(applied.size(), 1u);
    });
}

namespace {

// CPU time this process has used, user and system together.
std::chrono::microseconds processCpu()
{
    // RUSAGE_SELF adds up all threads of the process, so a busy listener thread shows in the
    // figure.
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

} // namespace

// A connection the listener cannot accept (no descriptor left) stays queued:
// the listener must wait rather than spin, and take it once descriptors free up.
TEST_F(ReceiverLoginItemChannel, AListenerOutOfDescriptorsWaitsInsteadOfSpinningAndRecovers)
{
    auto listener = Listener::start(
        receiver_, runtime_, [](Operation) { return std::optional<State>(State{}); },
        [](std::function<void()> task) { task(); });
    ASSERT_TRUE(listener);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (*listener)->path().c_str());
    // The test process is no receiver: an accepted connection is closed unanswered.
    const auto closedUnanswered = [](int socket) {
        // A closed peer makes the socket readable and read() return 0, while a reply would give 1
        // byte. Silence until the time limit also counts as failure.
        pollfd closed{socket, POLLIN, 0};
        char byte = 0;
        return ::poll(&closed, 1, TestSupport::scaledMs(3s)) == 1 && ::read(socket, &byte, 1) == 0;
    };
    // One connection first, so the listener's thread is up and serving.
    const int first = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(first, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_TRUE(closedUnanswered(first));
    ::close(first);
    // Made before the descriptors run out, because a socket needs one of its own; connecting it
    // later does not.
    const int client = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);

    // Every descriptor below the limit is taken: the listener's accept fails.
    TestSupport::DescriptorsExhausted exhausted;
    ASSERT_TRUE(exhausted.active());
    // The kernel queues the connection without the listener's accept, so this can succeed during
    // the shortage. The result is kept and judged once descriptors are back.
    const bool connected =
        ::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    const auto cpuBefore = processCpu();
    std::this_thread::sleep_for(600ms);
    const auto spent = processCpu() - cpuBefore;
    ASSERT_TRUE(exhausted.restore());
    ASSERT_TRUE(connected);
    // A thread spinning through the 600 ms pause would use close to 600 ms of CPU time; a waiting
    // one stays far below 150 ms.
    EXPECT_LT(spent, 150ms) << "the listener thread spun on a connection it could not accept";

    // No new connection is made to wake the listener, so it has to come back to the queued one by
    // itself.
    EXPECT_TRUE(closedUnanswered(client)) << "the queued connection was never taken";
    ::close(client);
}
