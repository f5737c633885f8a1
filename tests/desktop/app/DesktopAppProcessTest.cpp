// The desktop app from a copy of the test bundle, run as its own process:
// signed in on the web app stand-in it prepares the embedded receiver (the
// real receiver app with the stand-in service), its settings window opens and
// is kept as a screenshot, its quit hands the account to the service, and its
// login item decides login launches. Runs
// under road-session.sh (private network, Secret Service on a private bus).

#include "common/StrictJson.h"
#include "desktop/login-item/DesktopUserDefaults.h"
#include "desktop/onboarding/ReceiverBootstrapKeychain.h"
#include "desktop/onboarding/RoadStandIns.h"
#include "desktop/supervision/SupervisionHarness.h"
#include "platform/CodeSignature.h"
#include "platform/Keychain.h"
#include "platform/RunningApplications.h"
#include "platform/SigningTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <QImage>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <optional>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using SupervisionTest::readText;
using SupervisionTest::writeText;
using SupervisionTest::written;

constexpr const char* desktopId = "com.movra.web-desktop.dev";

// The stages of one preparation, in the order they are recorded.
const std::vector<std::string> stageOrder{
    "context", "ownerVerification", "identity", "identityRecheck", "challenge", "proofValidation", "session",
    "credentialValidation", "receiverOwnerRecheck", "receiverDelivery", "receiverWaiting", "responseMatched",
    "readyOwnerRecheck", "readyAccountRefresh", "readyOwnerRecheck", "readyGenerationCheck", "readyCommitted"};

using TestSupport::waitUntil;

// Each thread of a process: its name, state, where it sleeps in the kernel
// and the CPU it has used, which tell a stuck app from a slow one.
std::string threadsOfPid(const std::string& pid)
{
    std::string text;
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + pid + "/task", error)) {
        const std::string stat = readText(task.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::vector<std::string> values{std::istream_iterator<std::string>(fields), {}};
        if (values.size() < 13) continue;
        text += "  " + stat.substr(0, close + 1) + " state " + values[0] + " utime " + values[11] + " stime " +
                values[12] + " wchan " + readText(task.path() / "wchan") + "\n";
    }
    return text;
}

// The threads of the processes running `executable`, found by their
// executable since the app's own pid may belong to another pid namespace.
std::string threadsOf(const fs::path& executable)
{
    std::string text;
    std::error_code error;
    const auto wanted = fs::weakly_canonical(executable, error);
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (fs::read_symlink(entry.path() / "exe", error) != wanted) continue;
        text += "process " + name + ":\n" + threadsOfPid(name);
    }
    return text;
}

// A child with the given environment, its output appended to `log`.
pid_t spawn(const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
            const std::string& log)
{
    std::vector<std::string> args = arguments;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : variables) envp.push_back(v.data());
    envp.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    ::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out);
    return pid;
}

// The child's wait status once it ended within `deadline`.
std::optional<int> ended(pid_t pid, std::chrono::milliseconds deadline)
{
    std::optional<int> status;
    waitUntil([&] {
        int s = 0;
        if (::waitpid(pid, &s, WNOHANG) == pid) status = s;
        return status.has_value();
    }, deadline);
    return status;
}

std::size_t pixelsOf(const QImage& image, QRgb colour)
{
    std::size_t count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) count += (image.pixel(x, y) & 0xffffffU) == (colour & 0xffffffU);
    }
    return count;
}

class DesktopAppProcess : public ::testing::Test {
protected:
    SupervisionTest::Installation install;
    fs::path temp{install.temp.path()};
    fs::path executable = install.desktop / "Contents/MacOS/MovraDesktop";
    fs::path configHome = install.home / ".config";
    std::string serviceLog = (temp / "service.jsonl").string();
    std::string appLog = (temp / "app.log").string();
    std::vector<pid_t> children;

    void SetUp() override
    {
        const auto key = SigningTestSupport::developmentKey();
        ASSERT_TRUE(key.has_value()) << "the build made no development key";
        // The stand-in service also runs the receiver's side of the file channel.
        const fs::path service = temp / "service";
        fs::copy_file(std::string(MOVRA_SOURCE_DIR) + "/tests/fixtures/receiver-service/integrated-auth.mjs",
                      service / "integrated-auth.mjs");
        writeText(service / "scenario.json",
                  Json{{"logPath", serviceLog},
                       {"integratedAuth",
                        {{"endpoint", SupervisionTest::endpoint},
                         {"controlDir", temp.string()},
                         {"localPolicy", {{"automaticReplies", true}, {"paused", false}, {"revision", 3}}}}}}
                      .dump());
        // The web engine trusts the stand-in's authority through the NSS database in its home.
        if (const char* cert = std::getenv("MOVRA_WEB_APP_CERT")) {
            const fs::path webHome = fs::path(cert).parent_path().parent_path();
            fs::copy(webHome / ".pki", install.home / ".pki", fs::copy_options::recursive);
        }
        // A sealed bundle holds no linked files: the runtime becomes a script that starts the system's node.
        const fs::path node = install.receiver / "Contents/Resources/runtime/bin/node";
        fs::remove(node);
        writeText(node, "#!/bin/sh\nexec /usr/bin/node \"$@\"\n", 0755);
        // The seal lists a folder after a file that shares its name's start
        // ("receiver/" and "receiver-design-tokens.json") out of order; until
        // it does not, the receiver draws with its default tokens here.
        fs::remove(install.receiver / "Contents/Resources/receiver-design-tokens.json");
        // The copy changed the bundle; sealed again with the build's own key, as the build seals it.
        CodeSignature::clearCache();
        auto loaded = CodeSignature::SigningKey::load(*key);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(CodeSignature::signBundle(install.desktop.string(), MOVRA_SIGNING_TEAM, &*loaded));
        ASSERT_TRUE(CodeSignature::verify(install.desktop.string()));
    }

    void TearDown() override
    {
        for (const pid_t pid : children) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        install.endLeftovers();
    }

    // The app's environment: the harness's (home and config folders in the
    // temporary folder), offscreen unless it runs on a display.
    std::map<std::string, std::string> environment(bool display) const
    {
        auto variables = install.environment();
        if (display) variables.erase("QT_QPA_PLATFORM");
        return variables;
    }

    pid_t start(const std::vector<std::string>& arguments, bool display = false)
    {
        const pid_t pid = spawn(arguments, environment(display), appLog);
        if (pid > 0) children.push_back(pid);
        return pid;
    }
    // A quit runs to its end: the hand-over, then the leak check at exit,
    // which on a loaded machine takes far longer than the quit itself. A
    // launch killed before it ends leaves its leaks unseen, so none is: its
    // status says how the quit went (a leak fails it).
    void finish(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        const auto status = ended(pid, 90s);
        if (!status) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        std::erase(children, pid);
        ASSERT_TRUE(status) << "the app did not end after SIGTERM\n" << log() << "app's threads:\n" << threadsOf(executable);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                     : "exited " + std::to_string(WEXITSTATUS(*status)))
            << "\n" << log();
    }

    std::vector<Json> serviceEvents(const std::string& event) const
    {
        std::vector<Json> found;
        std::istringstream in(readText(serviceLog));
        for (std::string line; std::getline(in, line);) {
            const auto entry = Json::parse(line, nullptr, false);
            if (entry.is_object() && entry.value("kind", "") == "integratedAuth" && entry.value("event", "") == event) {
                found.push_back(entry);
            }
        }
        return found;
    }

    std::string log() const { return readText(appLog); }
};

TEST_F(DesktopAppProcess, SignedInTheReceiverIsPreparedAndTheSettingsWindowOpens)
{
    RoadStandIns::WebApp web((temp / "web.log").string());
    ASSERT_TRUE(web.ready()) << "the web app stand-in did not start";
    web.switches({{"resource", SupervisionTest::endpoint}});

    // This Mac was connected before: the device key is in the keychain and the
    // receiver knows its device, so the signed-in account is prepared without a click.
    const ReceiverBootstrapKeychain keychain(Platform::secretServiceKeychain(), std::string(desktopId));
    const auto identity = keychain.identity(std::nullopt, true);
    ASSERT_TRUE(identity) << "no device key in the test's Secret Service";
    writeText(install.stateRoot / "account.json",
              Json{{"version", 1}, {"appAccountId", "acct-0"}, {"endpoint", SupervisionTest::endpoint},
                   {"generation", "0b9e7c52-5b0f-4a53-9d0e-33f2d2b1e001"}, {"bootstrapVersion", 1},
                   {"deviceId", identity->deviceID()}}
                  .dump(),
              0600);

    // One display for the app, a second launch with the settings address and
    // the screen grabs; each step waits for the test's word in the control
    // folder for as long as the app and the test run (the test bounds each
    // step; a fixed count of the script's own would run out on a loaded
    // machine while the test still waits for the preparation).
    const fs::path control = temp / "control";
    fs::create_directories(control);
    const fs::path gallery = fs::path(MOVRA_BINARY_DIR) / "tests/desktop/shell/desktop-app";
    fs::create_directories(gallery);
    const fs::path shot = gallery / "settings-window.png";
    const fs::path before = control / "before.png";
    fs::remove(shot);
    const std::string script = R"sh(
        app="$1"; control="$2"; grab="$3"; before="$4"; after="$5"; tester="$6"
        word() {
            until [ -e "$control/$1" ]; do
                kill -0 "$tester" 2>/dev/null || { kill -TERM "$pid"; exit 6; }
                kill -0 "$pid" 2>/dev/null || return 4
                sleep 0.1
            done
        }
        "$app" &
        pid=$!; echo "$pid" >"$control/app.pid.part"; mv "$control/app.pid.part" "$control/app.pid"
        word grab || exit 4
        "$grab" "$before"
        # The hand-over launch loads the display's software GL driver and
        # unloads it at exit; a block the driver keeps is then held by no
        # module, and its stack names none a suppression could match. Only
        # this launch goes without the leak check.
        ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" "$app" movra-dev://settings || exit 5
        "$grab" "$after" 100 "$before" $((460 * 200)); echo $? >"$control/grabbed"
        word quit
        kill -TERM "$pid"; wait "$pid"
        exit 0)sh";
    const pid_t session = start({MOVRA_VIRTUAL_SCREEN, "1280x900x24", "/bin/sh", "-c", script, "sh",
                                 executable.string(), control.string(), RECEIVER_SCREEN_GRAB, before.string(),
                                 shot.string(), std::to_string(::getpid())},
                                true);
    ASSERT_GT(session, 0);
    ASSERT_TRUE(waitUntil([&] { return written(control / "app.pid"); }, 60s)) << log();
    const pid_t app = std::stoi(readText(control / "app.pid"));

    // The stages as the record shows them while the preparation runs.
    const fs::path status = install.stateRoot / "integrated-auth/preparation-status.json";
    std::vector<std::string> seen;
    const bool prepared = waitUntil(
        [&] {
            const auto record = Json::parse(readText(status), nullptr, false);
            if (!record.is_object() || !record.contains("stage")) return false;
            const std::string stage = record["stage"];
            if (stage != "idle" && (seen.empty() || seen.back() != stage)) seen.push_back(stage);
            return record.value("outcome", "") == "prepared";
        },
        // Within CTest's limit of this test (300 s, stretched by the same
        // scale), so a preparation that never ends still says where it stood.
        150s);
    ASSERT_TRUE(prepared) << "stages " << testing::PrintToString(seen) << "\n" << readText(status) << "\nservice:\n"
                          << readText(serviceLog) << "\napp:\n" << log() << "\napp's threads:\n" << threadsOf(executable);

    const auto record = StrictJson::parseObject(readText(status));
    ASSERT_TRUE(record);
    EXPECT_EQ((*record)["stage"], "readyCommitted");
    EXPECT_EQ((*record)["mainPid"], app) << "the record names the desktop app that prepared";
    EXPECT_EQ((*record)["generationMatches"], true);
    // Every stage seen came in the order of one preparation.
    auto next = stageOrder.begin();
    for (const auto& stage : seen) {
        next = std::find(next, stageOrder.end(), stage);
        ASSERT_NE(next, stageOrder.end()) << stage << " out of order in " << testing::PrintToString(seen);
        ++next;
    }

    // The desktop app held the lease for the signed-in account and handed the
    // service's credential to the receiver it launched; the tokens left the disk.
    const auto requests = serviceEvents("bootstrapRequest");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["leaseMatches"].get<bool>()) << requests[0].dump();
    EXPECT_EQ(requests[0]["request"]["accountId"], "acct-1");
    EXPECT_EQ(requests[0]["request"]["appPid"], app);
    EXPECT_EQ(requests[0]["request"]["deviceId"], identity->deviceID());
    EXPECT_TRUE(requests[0]["request"]["credential"]["access_token"].get<std::string>().starts_with("access-"));
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(install.stateRoot / "integrated-auth/account-bootstrap-request.json"); }))
        << "the request with the tokens stayed on disk";
    const auto account = StrictJson::parseObject(readText(install.stateRoot / "account.json"));
    ASSERT_TRUE(account);
    EXPECT_EQ((*account)["appAccountId"], "acct-1");
    EXPECT_EQ((*account)["generation"], serviceEvents("prepared").at(0)["generation"]);
    bool validSession = false;
    for (const auto& line : web.lines()) {
        if (line.value("kind", "") == "onboarding" && line.value("event", "") == "session") validSession = line["valid"];
    }
    EXPECT_TRUE(validSession) << "the page's session call carried the device key's signature";

    // The settings address, handed over by the second launch, runs the same
    // step as the menu item and opens the window over the web app; it is kept as a screenshot.
    writeText(control / "grab", "");
    ASSERT_TRUE(waitUntil([&] { return written(control / "grabbed"); }, 150s)) << log();
    EXPECT_EQ(readText(control / "grabbed"), "0\n") << "the screen grab failed";
    writeText(control / "quit", "");
    // The sanitized app's end (the hand-over to the service, the leak check)
    // on a loaded machine.
    const auto done = ended(session, 90s);
    ASSERT_TRUE(done) << log();
    std::erase(children, session);
    EXPECT_TRUE(WIFEXITED(*done) && WEXITSTATUS(*done) == 0) << log();

    // SIGTERM is a plain quit: the account went to the receiver service with a
    // "detach" request that named the lease, and the confirmed hand-over took
    // the lease away with the app (an unconfirmed one leaves a "locked" lease).
    const auto detach = serviceEvents("detachRequest");
    ASSERT_EQ(detach.size(), 1u) << readText(serviceLog) << "\napp:\n" << log();
    EXPECT_TRUE(detach[0]["leaseMatches"].get<bool>()) << detach[0].dump();
    EXPECT_EQ(detach[0]["request"]["operation"], "detach");
    EXPECT_EQ(detach[0]["request"]["appPid"], app);
    EXPECT_EQ(detach[0]["request"]["accountId"], "acct-1");
    EXPECT_EQ(detach[0]["request"]["generation"], serviceEvents("prepared").at(0)["generation"]);
    EXPECT_FALSE(fs::exists(install.stateRoot / "integrated-auth/app.json")) << readText(install.stateRoot / "integrated-auth/app.json");
    EXPECT_FALSE(fs::exists(install.stateRoot / "integrated-auth/lifecycle-request.json"));

    const QImage without(QString::fromStdString(before.string()));
    const QImage with(QString::fromStdString(shot.string()));
    ASSERT_FALSE(without.isNull());
    ASSERT_FALSE(with.isNull());
    // The window's dark background, (30, 30, 30), covers a good part of its 460 points' width.
    const QRgb window = qRgb(30, 30, 30);
    EXPECT_GT(pixelsOf(with, window), pixelsOf(without, window) + 460 * 200) << "no settings window on the screen\n" << log();
}

TEST_F(DesktopAppProcess, ALoginLaunchGoesOnOnlyWhileTheLoginItemIsOn)
{
    const fs::path entry = configHome / "autostart" / (std::string(desktopId) + ".desktop");

    // An ordinary first launch registers the login item.
    pid_t app = start({executable.string()});
    ASSERT_GT(app, 0);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(entry); }, 30s)) << log();
    const std::string registered = readText(entry);
    EXPECT_NE(registered.find("--movra-login-launch"), std::string::npos) << registered;
    EXPECT_NE(registered.find(std::string("X-Movra-Login-Item=") + desktopId), std::string::npos) << registered;
    finish(app);

    // At login with the item on, the app stays, hidden. Its desktop entry is
    // written only once the whole start-up has run, after the login decision
    // (the first launch, ended above, may have written it or not).
    const fs::path application = install.home / ".local/share/applications" / (std::string(desktopId) + ".desktop");
    fs::remove(application);
    app = start({executable.string(), "--movra-login-launch"});
    std::optional<int> endedEarly;
    waitUntil([&] { return fs::exists(application) || (endedEarly = ended(app, 0ms)).has_value(); }, 60s);
    EXPECT_FALSE(endedEarly.has_value() || ended(app, 0ms).has_value()) << "a login launch with the item on ended\n"
                                                                         << log();
    EXPECT_TRUE(fs::exists(application)) << "a login launch with the item on never finished its start-up\n" << log();
    finish(app);
    install.endLeftovers();

    // At login with the item off, it ends before any window or receiver.
    struct Case {
        const char* name;
        std::function<void()> turnOff;
    };
    const Case cases[] = {
        {"the person's choice is off",
         [&] { DesktopUserDefaults((configHome / desktopId).string()).set("MovraLoginItemRequested.v1", false); }},
        {"the desktop's own settings turned the entry off",
         [&] {
             DesktopUserDefaults((configHome / desktopId).string()).set("MovraLoginItemRequested.v1", true);
             writeText(entry, registered + "Hidden=true\n");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.turnOff();
        fs::remove(install.stateRoot / "receiver-process.lock");
        app = start({executable.string(), "--movra-login-launch"});
        const auto status = ended(app, 60s);
        ASSERT_TRUE(status) << log();
        std::erase(children, app);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << log();
        EXPECT_FALSE(fs::exists(install.stateRoot / "receiver-process.lock")) << "a receiver was launched";
        if (const auto processes = RunningApplications::scan()) {
            for (const auto& process : *processes) {
                EXPECT_FALSE(process.executablePath.starts_with(install.receiver.string())) << "receiver " << process.pid;
            }
        }
        EXPECT_TRUE(fs::exists(entry)) << "a login launch never changes the registration";
    }
}

} // namespace
