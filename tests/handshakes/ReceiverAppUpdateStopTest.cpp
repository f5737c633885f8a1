// The stop for an update in the real receiver app of the test bundle, driven
// by the stand-in receiver service: the owner lease names a desktop stand-in
// signed with the test anchor at the outer bundle's executable, the request
// is written as the desktop app writes it, and the app answers "readyToExit",
// then ends on "exit" with no person-stop record. Requests the app must not
// trust get no receipt.

#include "desktop/supervision/SupervisionHarness.h"
#include "handshakes/ReceiverUpdateTermination.h"
#include "platform/SigningTestSupport.h"
#include "support/ReadyChild.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

using namespace SupervisionTest;
using namespace ReceiverUpdateTermination;
using TestSupport::ReadyChild;

namespace {

// Counts the times a folder itself is opened and closed again: every read of
// a file in the shared folder walks through it, so a few of them after a
// request was written show that the app has read and judged that request.
class FolderReads {
public:
    explicit FolderReads(const fs::path& folder)
        : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
    {
        if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CLOSE_NOWRITE | IN_ONLYDIR) < 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~FolderReads()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    FolderReads(const FolderReads&) = delete;
    FolderReads& operator=(const FolderReads&) = delete;

    bool watching() const { return fd_ >= 0; }
    std::size_t count()
    {
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; fd_ >= 0 && (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // A name means a file inside; none, the folder itself.
                if (event->len == 0 && (event->mask & IN_CLOSE_NOWRITE) != 0) ++count_;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return count_;
    }

private:
    int fd_ = -1;
    std::size_t count_ = 0;
};

class ReceiverAppUpdateStop : public ::testing::Test {
protected:
    void SetUp() override
    {
        key = SigningTestSupport::testAnchorKey();
        ASSERT_TRUE(key.has_value()) << "the build's test anchor key is missing or not readable by this user";
        writeText(fs::path(installation.temp.path()) / "service/scenario.json",
                  R"({"stayAfterInputEnd":true,"methods":{"receiver/stop":{"result":{"stopped":true}}}})");
        ASSERT_EQ(::mkdir(runtime.c_str(), 0700), 0);
        ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
        installation.writeAccount();
    }
    void TearDown() override
    {
        if (receiverApp) ::kill(*receiverApp, SIGKILL);
        installation.endLeftovers();
    }

    // The desktop stand-in, signed by `signer`, running at the outer bundle's
    // executable; the owner lease names it.
    void startDesktop(const std::string& signer)
    {
        desktop.reset();
        fs::remove(desktopExecutable);
        SigningTestSupport::copyFile(HANDSHAKES_LOGIN_STAND_IN, desktopExecutable.string());
        ASSERT_EQ(::chmod(desktopExecutable.c_str(), 0755), 0);
        ASSERT_TRUE(SigningTestSupport::sign(desktopExecutable, signer, "com.movra.web-desktop.dev", MOVRA_SIGNING_TEAM));
        desktop.emplace(desktopExecutable, std::vector<std::string>{desktopExecutable, "idle"});
        ASSERT_TRUE(desktop->ready());
        writeText(shared / "app.json",
                  nlohmann::json{{"version", 2},
                                 {"endpoint", endpoint},
                                 {"appPid", desktop->pid()},
                                 {"appInstanceId", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                 {"nonce", std::string(43, 'N')},
                                 {"phase", "active"},
                                 {"accountId", "acct-1"},
                                 {"expiresAt", nowMs() + 600000}}
                      .dump(),
                  0600);
    }

    void startReceiver()
    {
        auto environment = installation.environment();
        environment["XDG_RUNTIME_DIR"] = runtime.string();
        std::vector<std::string> variables;
        for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
        receiverApp = Platform::launchApplication(installation.receiver.string(), {}, variables);
        ASSERT_TRUE(receiverApp);
        ASSERT_TRUE(waitUntil([&] { return installation.serviceOf(*receiverApp).has_value(); }, 20s));
    }

    static constexpr const char* attemptId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    Request request(Command command, std::int64_t deadlineMs, const std::string& id = attemptId) const
    {
        const auto owner = store().owner(endpoint, true, nowMs());
        EXPECT_TRUE(owner);
        return Request{.version = 1,
                       .attempt = Attempt{.id = id,
                                          .owner = owner ? *owner : Owner{},
                                          .receiverPID = receiverApp.value_or(0),
                                          .deadlineMs = deadlineMs},
                       .command = command};
    }
    std::optional<Status> receipt() const
    {
        const auto read = store().receipt();
        if (!read || !*read) return std::nullopt;
        return (*read)->status;
    }
    // The receipt answering the attempt `id`, not one still being written for an earlier attempt.
    std::optional<Status> receiptFor(const std::string& id) const
    {
        const auto read = store().receipt();
        if (!read || !*read || (*read)->attempt.id != id) return std::nullopt;
        return (*read)->status;
    }
    // Running, and not a zombie left for a parent that does not reap.
    bool receiverRuns() const
    {
        if (!receiverApp) return false;
        const std::string stat = readText("/proc/" + std::to_string(*receiverApp) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    }
    std::size_t stops() const
    {
        std::size_t count = 0;
        std::ifstream in(fs::path(installation.temp.path()) / "service/requests.jsonl");
        for (std::string line; std::getline(in, line);) {
            count += line.find(R"("method":"receiver/stop")") != std::string::npos ? 1U : 0U;
        }
        return count;
    }
    Store store() const { return Store(installation.stateRoot.string()); }

    Installation installation;
    SigningTestSupport::TempDir keys;
    std::optional<std::string> key;
    fs::path runtime = fs::path(installation.temp.path()) / "run";
    fs::path shared = installation.stateRoot / "integrated-auth";
    fs::path desktopExecutable = installation.desktop / "Contents/MacOS/MovraDesktop";
    std::optional<ReadyChild> desktop;
    std::optional<std::int32_t> receiverApp;
};

} // namespace

TEST_F(ReceiverAppUpdateStop, StopIsAnsweredReadyThenExitEndsTheAppWithNoPersonStop)
{
    startDesktop(*key);
    startReceiver();
    auto written = request(Command::stop, nowMs() + 90000);
    ASSERT_TRUE(store().write(written));
    ASSERT_TRUE(waitUntil([&] { return receipt() == Status::readyToExit; }, 10s)) << "no ready receipt";
    EXPECT_EQ(stops(), 1U);
    // A few more reads of the request by the ready app, which must not end on its own.
    FolderReads reads(shared);
    ASSERT_TRUE(reads.watching());
    EXPECT_TRUE(waitUntil([&] { return reads.count() >= 4; }, 20s)) << "the ready app stopped reading the shared folder";
    EXPECT_TRUE(receiverRuns()) << "a ready receiver waits for \"exit\"";
    // "exit" for the same attempt, as the desktop app writes it.
    written.command = Command::exit;
    ASSERT_TRUE(store().write(written));
    EXPECT_TRUE(waitUntil([&] { return !receiverRuns(); }, 10s)) << "the receiver app did not end on \"exit\"";
    EXPECT_FALSE(fs::exists(installation.stateRoot / "receiver-person-stop.json"))
        << "an update's end is no person's stop";
}

TEST_F(ReceiverAppUpdateStop, ARequestTheAppCannotTrustGetsNoReceipt)
{
    const fs::path file = shared / "update-stop-request.json";
    // Each case and each sound request after it is an attempt of its own, so
    // that an answer to the one before cannot be taken for one to this one.
    int attempts = 0;
    const auto nextAttempt = [&attempts] {
        char id[40];
        std::snprintf(id, sizeof id, "6F9619FF-8B86-D011-B42D-00C04FC964%02X", ++attempts);
        return std::string(id);
    };
    const struct {
        std::string name;
        bool otherSigner;
        std::function<void(const std::string&)> write;
    } cases[] = {
        {"the desktop app signed by another identity", true,
         [&](const std::string& id) { ASSERT_TRUE(store().write(request(Command::stop, nowMs() + 90000, id))); }},
        {"a file of mode 0644", false,
         [&](const std::string& id) {
             // Made whole elsewhere and renamed in: the receiver reads a request the moment it appears.
             const fs::path staged = fs::path(installation.temp.path()) / "request-0644.json";
             writeText(staged, encode(request(Command::stop, nowMs() + 90000, id)), 0644);
             fs::rename(staged, file);
         }},
        {"a symbolic link", false,
         [&](const std::string& id) {
             const fs::path target = fs::path(installation.temp.path()) / "request.json";
             writeText(target, encode(request(Command::stop, nowMs() + 90000, id)), 0600);
             fs::create_symlink(target, file);
         }},
        {"an expired deadline", false,
         [&](const std::string& id) { ASSERT_TRUE(store().write(request(Command::stop, nowMs() - 1, id))); }},
        {"a file over 16384 bytes", false,
         [&](const std::string& id) {
             auto body = encode(request(Command::stop, nowMs() + 90000, id));
             body.insert(body.size() - 1, std::string(16384, ' '));
             writeText(file, body, 0600);
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        fs::remove(file);
        fs::remove(shared / "update-stop-receipt.json");
        startDesktop(test.otherSigner ? SigningTestSupport::untrustedKey(keys) : *key);
        if (!receiverRuns()) startReceiver();
        const std::string refused = nextAttempt();
        // The app reads a request when it appears and then every 0.2 s while
        // one may still become due. The first read counted may have begun
        // before the write; the second began after it, and a receipt it led
        // to is written (through the folder) before the third is counted. A
        // request past its deadline is read when it appears, and then left.
        const bool expired = test.name == "an expired deadline";
        FolderReads reads(shared);
        ASSERT_TRUE(reads.watching());
        test.write(refused);
        EXPECT_TRUE(waitUntil([&] { return reads.count() >= (expired ? 1U : 4U); }, 20s))
            << "the app stopped reading the shared folder";
        EXPECT_EQ(receiptFor(refused), std::nullopt);
        EXPECT_EQ(stops(), 0U);
        EXPECT_TRUE(receiverRuns());
        if (test.otherSigner) continue;
        // The same app answers a sound request meanwhile: it was reading all along.
        fs::remove(file);
        const std::string sound = nextAttempt();
        ASSERT_TRUE(store().write(request(Command::cancel, nowMs() + 90000, sound)));
        EXPECT_TRUE(waitUntil([&] { return receiptFor(sound) == Status::cancelledWithoutStop; }, 10s));
    }
}
