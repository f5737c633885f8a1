/*
 * Tests who counts as the consent owner: the embedded receiver whose child process is named in the
 * process lock. The fixture builds a desktop bundle with a receiver inside, signs both when a
 * development key exists, and runs the receiver's executable as a real process. The objects under
 * test read the same state folder and bundles, so a test changes a process, a file or a seal and
 * asks again. The plain owner checks look at processes and the receiver's Info.plist, while the
 * bootstrap check also needs a supported build and valid signatures.
 */
#include "desktop/supervision/ReceiverConsentOwner.h"
#include "platform/CodeSignature.h"
#include "platform/SigningTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

using namespace SigningTestSupport;
using namespace std::chrono_literals;
using Kind = ReceiverConsentOwner::BootstrapOwnerFailureKind;

namespace {

constexpr const char* desktopId = "com.movra.web-desktop.dev";
constexpr const char* receiverId = "com.movra.desktop-receiver.dev";

// With management false the version key is left out altogether, which the bootstrap check reports
// as unsupported.
std::string info(const std::string& identifier, const std::string& executable, bool management = true)
{
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>" + identifier + "</string>"
           "<key>CFBundleExecutable</key><string>" + executable + "</string>"
           + (management ? "<key>MovraAccountManagementVersion</key><integer>1</integer>" : "")
           + "</dict></plist>";
}

// A desktop bundle with its embedded receiver, whose executable is a shell
// that starts a child holding the service's process lock, as the receiver
// app's service does.
class ConsentOwner : public ::testing::Test {
public:
    TempDir temp;
    std::string desktop = temp / "Movra Desktop.app";
    std::string receiver = desktop + "/Contents/Helpers/Movra Desktop Receiver.app";
    std::string receiverExecutable = receiver + "/Contents/MacOS/MovraDesktopReceiver";
    std::string state = temp / "state";
    // Pid of the receiver shell and also of its process group; -1 while there is none. The
    // teardown negates it to signal the group, so a value that is not positive must never get that
    // far.
    pid_t app = -1;
    // The lock holder at the time of the start. It is not updated when a restarting receiver
    // replaces its service; lockHolder reads the present one.
    std::int32_t service = 0;
    bool signedBundles = false;

    void SetUp() override
    {
        // Signature results are cached for the whole program, so each test begins by dropping
        // those of the one before.
        CodeSignature::clearCache();
        std::filesystem::create_directories(desktop + "/Contents/MacOS");
        std::filesystem::create_directories(receiver + "/Contents/MacOS");
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        writeFile(desktop + "/Contents/Info.plist", info(desktopId, "MovraDesktop"));
        writeFile(receiver + "/Contents/Info.plist", info(receiverId, "MovraDesktopReceiver"));
        copyFile("/bin/true", desktop + "/Contents/MacOS/MovraDesktop");
        // The receiver's executable is a copy of the shell, so it can run a script and yet have
        // the path that the owner check expects.
        copyFile("/bin/sh", receiverExecutable);
        ::chmod((desktop + "/Contents/MacOS/MovraDesktop").c_str(), 0755);
        ::chmod(receiverExecutable.c_str(), 0755);
        // The executables are signed before the bundle is sealed, since signing changes their
        // content and would break a seal made earlier. Without a key the bundles stay unsigned,
        // and tests that need signatures fail on signedBundles with a clear message.
        if (const auto key = developmentKey()) {
            ASSERT_TRUE(sign(desktop + "/Contents/MacOS/MovraDesktop", *key, desktopId, MOVRA_SIGNING_TEAM));
            ASSERT_TRUE(sign(receiverExecutable, *key, receiverId, MOVRA_SIGNING_TEAM));
            auto loaded = CodeSignature::SigningKey::load(*key);
            ASSERT_TRUE(loaded);
            ASSERT_TRUE(CodeSignature::signBundle(desktop, MOVRA_SIGNING_TEAM, &*loaded));
            signedBundles = true;
        }
    }
    void TearDown() override
    {
        // The negative pid reaches the whole group, so the sleeping service ends together with the
        // shell. Only the shell is waited for, as the service is not a child of this program.
        if (app > 0) {
            ::kill(-app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
    }

    // With `restarting`, the receiver starts its service again whenever it ends.
    void startReceiver(const std::string& executable, bool restarting = false)
    {
        // In both scripts $0 is the state folder and $! the pid of the sleep just started, which
        // becomes the lock holder. The umask keeps the lock file private, and the wait keeps the
        // shell alive as the parent of the service. The restarting form loops, so a killed service
        // is followed by a new one and a rewritten lock.
        const std::string script = restarting
            ? "umask 077; exec 2>/dev/null; while :; do sleep 60 & printf %s $! > \"$0/receiver-process.lock\"; wait $!; done"
            : "umask 077; sleep 60 & printf %s $! > \"$0/receiver-process.lock\"; wait";
        // After -c and the script, the shell takes the next word as $0; that is how the state
        // folder gets in without being quoted into the script.
        std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>("-c"),
                                const_cast<char*>(script.c_str()), state.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        // With no group given, the child becomes the leader of a new group that has its own pid,
        // which is what the group kill relies on.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ASSERT_EQ(::posix_spawn(&app, executable.c_str(), nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream lock(state + "/receiver-process.lock");
            std::string text;
            // The shell creates the file before it writes the pid, so an empty lock means try
            // again.
            if (lock >> text && !text.empty()) {
                service = std::stoi(text);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        FAIL() << "no process lock";
    }

    ReceiverConsentOwner::Configuration configuration() const
    {
        return {true, desktop, desktopId, receiver, receiverId, {}};
    }
    // Records in the test's folder, with every file counting as settled.
    ReceiverConsentOwner::Configuration recorded() const
    {
        auto c = configuration();
        // The path is copied into the function, which can therefore be called later without
        // touching the fixture. The folder is made on every call, since a test may have removed
        // parts of it.
        c.records = [cache = std::string(temp / "cache")] {
            std::filesystem::create_directories(cache);
            ::chmod(cache.c_str(), 0700);
            // The time passed in lies an hour ahead, so files the test has only just written are
            // already old enough.
            return std::optional(CodeSignature::BundleRecords(cache, std::chrono::system_clock::now() + 1h));
        };
        return c;
    }
    // Empty when the lock is missing or not written yet, as can happen for a moment during a
    // restart. A pid given here is only what the file says; the process may have ended.
    std::optional<std::int32_t> lockHolder() const
    {
        std::ifstream lock(state + "/receiver-process.lock");
        std::string text;
        if (!(lock >> text) || text.empty()) return std::nullopt;
        return std::stoi(text);
    }
    // Each call gives a new object that has confirmed nothing yet. Tests about what an owner
    // remembers must keep one object and ask it repeatedly.
    ReceiverConsentOwner owner(const ReceiverConsentOwner::Configuration& c) const
    {
        return ReceiverConsentOwner(c, ReceiverPrivateFiles(state, "https://movra.example/mcp"));
    }
};

TEST_F(ConsentOwner, OwnerIsTheEmbeddedReceiverWhoseChildHoldsTheLock)
{
    startReceiver(receiverExecutable);
    const auto checks = owner(configuration());
    EXPECT_TRUE(checks.isCurrentConsentProcess(app));
    EXPECT_EQ(checks.currentConsentProcessIdentifier(), app);
    // The service holds the lock, but the owner is its parent. The test program, which is the
    // parent of the receiver, is not the owner either.
    EXPECT_FALSE(checks.isCurrentConsentProcess(service));
    EXPECT_FALSE(checks.isCurrentConsentProcess(::getpid()));
    EXPECT_FALSE(checks.isCurrentConsentProcess(0));
}

// The receiver's Info.plist is read again by the same owner once it changes.
TEST_F(ConsentOwner, OwnerSeesTheReceiverInfoChange)
{
    startReceiver(receiverExecutable);
    const auto checks = owner(configuration());
    ASSERT_TRUE(checks.isCurrentConsentProcess(app));
    const std::string plist = receiver + "/Contents/Info.plist";
    writeFile(plist, info("com.movra.desktop-receiver.other", "MovraDesktopReceiver"));
    EXPECT_FALSE(checks.isCurrentConsentProcess(app));
    writeFile(plist, info(receiverId, "MovraDesktopReceiverOther"));
    EXPECT_FALSE(checks.isCurrentConsentProcess(app));
    // Without the management key the receiver is still the consent owner; only the bootstrap check
    // refuses it.
    writeFile(plist, info(receiverId, "MovraDesktopReceiver", false));
    EXPECT_TRUE(checks.isCurrentConsentProcess(app));
    EXPECT_EQ(checks.verifyBootstrapOwner(app).error(), (ReceiverConsentOwner::BootstrapOwnerFailure{Kind::unsupported, 0}));
}

TEST_F(ConsentOwner, OtherBundlesIdentifiersAndStaleLocksAreNotTheOwner)
{
    const std::string copy = temp / "Copy.app";
    std::filesystem::copy(receiver, copy, std::filesystem::copy_options::recursive);
    startReceiver(receiverExecutable);
    struct Case {
        const char* label;
        std::function<void(ReceiverConsentOwner::Configuration&)> change;
    };
    // The receiver keeps running unchanged; only what the owner expects differs. The copied bundle
    // has the same identifier and content, so its path is what rules it out.
    const std::vector<Case> cases{
        {"another receiver identifier", [](auto& c) { c.receiverIdentifier = "com.movra.other"; }},
        {"another embedded copy", [&](auto& c) { c.embeddedReceiverPath = copy; }},
        {"no embedded bundle", [&](auto& c) { c.embeddedReceiverPath = temp / "Absent.app"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto changed = configuration();
        c.change(changed);
        EXPECT_FALSE(owner(changed).isCurrentConsentProcess(app));
        EXPECT_FALSE(owner(changed).currentConsentProcessIdentifier());
    }
    // A lock left by a service that ended.
    ::kill(service, SIGKILL);
    // A killed service still answers signal 0 until the shell has collected it, so the test waits
    // for the call to fail. The lock file keeps its old pid all the while.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ::kill(service, 0) != 0; }));
    EXPECT_FALSE(owner(configuration()).isCurrentConsentProcess(app));
}

TEST_F(ConsentOwner, ReceiverWhoseExecutableWasReplacedOnDiskIsNotTheOwner)
{
    startReceiver(receiverExecutable);
    const std::string fresh = receiverExecutable + ".new";
    copyFile(receiverExecutable, fresh);
    // The running shell keeps the old file, so even a replacement with the same bytes is no longer
    // the code that runs.
    ASSERT_EQ(::rename(fresh.c_str(), receiverExecutable.c_str()), 0);
    EXPECT_FALSE(owner(configuration()).isCurrentConsentProcess(app));
    const auto verified = owner(configuration()).verifyBootstrapOwner(app);
    ASSERT_FALSE(verified);
    // The failure comes from the ownership step, so no signature is needed and the test also holds
    // for unsigned bundles.
    EXPECT_EQ(verified.error().kind, Kind::owner);
}

// The owner confirmed once is asked again by the same object every few
// seconds: a new service, replaced code and a new receiver are each seen.
TEST_F(ConsentOwner, AConfirmedOwnerIsSeenAnewWhenItsProcessesOrCodeChange)
{
    startReceiver(receiverExecutable, true);
    const auto checks = owner(configuration());
    ASSERT_TRUE(checks.isCurrentConsentProcess(app));
    ASSERT_EQ(checks.currentConsentProcessIdentifier(), app);

    // The service starts again under the same receiver: still the owner.
    const auto first = service;
    ::kill(first, SIGKILL);
    // The old pid stays in the lock until the shell writes the new one, so having some holder is
    // not enough; it must be a different one.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return lockHolder() && *lockHolder() != first; }));
    EXPECT_TRUE(checks.isCurrentConsentProcess(app));

    // Its code replaced on disk: no longer, for the object that confirmed it too.
    const std::string fresh = receiverExecutable + ".new";
    copyFile(receiverExecutable, fresh);
    ASSERT_EQ(::rename(fresh.c_str(), receiverExecutable.c_str()), 0);
    EXPECT_FALSE(checks.isCurrentConsentProcess(app));
    EXPECT_FALSE(checks.currentConsentProcessIdentifier());

    // A new receiver from the new file: the owner, and the old pid is not.
    const pid_t old = app;
    ::kill(-app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    // Cleared once the shell is collected: should the next start fail, the teardown must not
    // signal a pid that is no longer ours.
    app = -1;
    // With the old lock in place, startReceiver would read the former pid and return before the
    // new service exists.
    std::filesystem::remove(state + "/receiver-process.lock");
    startReceiver(receiverExecutable, true);
    // If the system gave out the same pid again, the check on the old one below would say nothing.
    ASSERT_NE(app, old);
    EXPECT_TRUE(checks.isCurrentConsentProcess(app));
    EXPECT_FALSE(checks.isCurrentConsentProcess(old));
    EXPECT_EQ(checks.currentConsentProcessIdentifier(), app);
}

TEST(ConsentOwnerConfirmed, HoldsOnlyForTheSameLiveProcessRunningTheSameFile)
{
    // A confirmation consists of the pid, the start time in ticks and the path of the executable.
    // The ticks tell a reused pid apart, since a later process has another start time.
    const ReceiverConsentOwner::Confirmed confirmed{4242, 987654, "/Apps/R.app/Contents/MacOS/R"};
    const auto fields = [](std::int32_t pid, char state, std::uint64_t ticks) {
        ProcessStamp::StatFields f;
        f.pid = pid;
        f.state = state;
        f.parent = 1;
        f.startTicks = ticks;
        return f;
    };
    struct Case {
        const char* label;
        std::int32_t asked;
        ProcessStamp::StatFields now;
        std::string executable;
        bool holds;
    };
    // Each case after the first departs from the confirmed process. A start one tick later, 987655
    // instead of 987654, is enough to fail, and so is the zombie state with everything else equal.
    // In the last case the pid asked for matches, but the status read belongs to 4241.
    const std::vector<Case> cases{
        {"the same process", 4242, fields(4242, 'S', 987654), "/Apps/R.app/Contents/MacOS/R", true},
        {"the pid taken again later", 4242, fields(4242, 'S', 987655), "/Apps/R.app/Contents/MacOS/R", false},
        {"another pid", 4243, fields(4243, 'S', 987654), "/Apps/R.app/Contents/MacOS/R", false},
        {"ended, not yet collected", 4242, fields(4242, 'Z', 987654), "/Apps/R.app/Contents/MacOS/R", false},
        {"its code replaced on disk", 4242, fields(4242, 'S', 987654), "/Apps/R.app/Contents/MacOS/R (deleted)", false},
        {"another executable", 4242, fields(4242, 'S', 987654), "/Apps/R.app/Contents/MacOS/Other", false},
        {"a thread of another pid", 4242, fields(4241, 'S', 987654), "/Apps/R.app/Contents/MacOS/R", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(confirmed.stillHolds(c.asked, c.now, c.executable), c.holds);
    }
}

TEST_F(ConsentOwner, BootstrapOwnerNeedsSupportedSignedBuilds)
{
    ASSERT_TRUE(signedBundles) << "the build made no development key";
    startReceiver(receiverExecutable);
    EXPECT_TRUE(owner(configuration()).verifyBootstrapOwner(app));
    EXPECT_EQ(owner(configuration()).verifyBootstrapOwner(service).error().kind, Kind::owner);

    struct Case {
        const char* label;
        std::function<void(ReceiverConsentOwner::Configuration&)> change;
        Kind kind;
    };
    // The order of the checks shows in the kinds. An unsupported identifier or a disabled receiver
    // is refused as unsupported, while the identifier ending in prod is a supported one and fails
    // only because the bundle was signed under another. A bundle that is not there cannot be read
    // as code at all.
    const std::vector<Case> cases{
        {"desktop identifier not supported", [](auto& c) { c.desktopIdentifier = "com.movra.web-desktop.other"; },
         Kind::unsupported},
        {"embedded receiver disabled", [](auto& c) { c.enabled = false; }, Kind::unsupported},
        {"desktop identifier other than signed", [](auto& c) { c.desktopIdentifier = "com.movra.web-desktop.prod"; },
         Kind::signature},
        {"desktop bundle missing", [&](auto& c) { c.desktopBundlePath = temp / "Absent.app"; }, Kind::staticCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto changed = configuration();
        c.change(changed);
        const auto verified = owner(changed).verifyBootstrapOwner(app);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().kind, c.kind);
        // Failures from the signature checks carry the status of the underlying error; an
        // unsupported build is reported with zero.
        if (c.kind == Kind::signature || c.kind == Kind::staticCode) {
            EXPECT_NE(verified.error().status, 0);
        }
    }

    // A file added to the receiver bundle after signing breaks its seal.
    writeFile(receiver + "/Contents/Resources.txt", "x");
    const auto tampered = owner(configuration()).verifyBootstrapOwner(app);
    ASSERT_FALSE(tampered);
    EXPECT_EQ(tampered.error().kind, Kind::signature);
}

// A passing check stands while the receiver, its service, the file the
// receiver runs and both bundles' sealed files stay as they were: a file added
// to the receiver bundle meanwhile is seen by the full check that the first
// change among them brings back.
TEST_F(ConsentOwner, PassingCheckIsReusedUntilProcessesCodeOrSealsChange)
{
    ASSERT_TRUE(signedBundles) << "the build made no development key";
    startReceiver(receiverExecutable, true);
    const std::string added = receiver + "/Contents/Resources.txt";
    // The seal files lie in the cache folder that recorded() uses, so the cases below act on the
    // same records as the owner.
    const std::string seals = temp / ("cache/" + std::string(CodeSignature::BundleRecords::folderName));
    struct Case {
        const char* label;
        std::function<void()> change;
    };
    const std::vector<Case> cases{
        {"receiver started again",
         [&] {
             ::kill(-app, SIGKILL);
             ::waitpid(app, nullptr, 0);
             app = -1;
             ::unlink((state + "/receiver-process.lock").c_str());
             startReceiver(receiverExecutable, true);
         }},
        {"service started again",
         [&] {
             const auto before = lockHolder();
             ::kill(*before, SIGKILL);
             ASSERT_TRUE(TestSupport::waitUntil([&] {
                 // The lock must be readable, name another pid and that process must be alive;
                 // otherwise the next check could fail over ownership instead of the signature.
                 const auto now = lockHolder();
                 return now && now != before && ::kill(*now, 0) == 0;
             }));
         }},
        {"running executable touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, receiverExecutable.c_str(), nullptr, 0), 0); }},
        {"seals written again",
         [&] {
             // Each seal is replaced by a copy with the same content, which makes it a different
             // file under the same name. The copies end in .copy, so the loop skips them should it
             // come across one.
             for (const auto& entry : std::filesystem::directory_iterator(seals)) {
                 const std::string name = entry.path().filename();
                 if (!name.ends_with(".seal")) continue;
                 copyFile(entry.path(), entry.path().string() + ".copy");
                 ::chmod((entry.path().string() + ".copy").c_str(), 0600);
                 ASSERT_EQ(::rename((entry.path().string() + ".copy").c_str(), entry.path().c_str()), 0);
             }
         }},
        {"records gone", [&] { std::filesystem::remove_all(seals); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ::unlink(added.c_str());
        // A new object per case, so that no kept check carries over. The file added by the case
        // before has to be gone by now, or the first check would fail.
        const auto checks = owner(recorded());
        // The first check writes the seals; the second finds them and is kept.
        ASSERT_TRUE(checks.verifyBootstrapOwner(app));
        ASSERT_TRUE(checks.verifyBootstrapOwner(app));
        writeFile(added, "x");
        // The bundle no longer matches its seal here, so success proves that the kept result was
        // used and the bundle was not read again.
        EXPECT_TRUE(checks.verifyBootstrapOwner(app)) << "the kept check was not reused";
        c.change();
        // A failed ASSERT inside the function leaves only that function, so the test has to stop
        // itself.
        if (HasFatalFailure()) return;
        const auto verified = checks.verifyBootstrapOwner(app);
        // The change itself breaks no signature. What the full check finds is the file added
        // earlier.
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error().kind, Kind::signature);
    }
}

// Without usable records nothing is kept: each check reads both bundles.
TEST_F(ConsentOwner, WithoutRecordsEveryCheckIsWhole)
{
    ASSERT_TRUE(signedBundles) << "the build made no development key";
    startReceiver(receiverExecutable);
    auto c = configuration();
    // An empty result stands for records that cannot be used. Two passing checks come first, as
    // these would be enough for a check to be kept if there were records.
    c.records = [] { return std::optional<CodeSignature::BundleRecords>(); };
    const auto checks = owner(c);
    ASSERT_TRUE(checks.verifyBootstrapOwner(app));
    ASSERT_TRUE(checks.verifyBootstrapOwner(app));
    writeFile(receiver + "/Contents/Resources.txt", "x");
    const auto verified = checks.verifyBootstrapOwner(app);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, Kind::signature);
}

TEST_F(ConsentOwner, AccountManagementVersionMustBeTheIntegerOne)
{
    // Rewriting the file after signing also breaks the seal, yet the answer is unsupported with
    // status 0, so the version is looked at before the signatures.
    writeFile(receiver + "/Contents/Info.plist", info(receiverId, "MovraDesktopReceiver", false));
    startReceiver(receiverExecutable);
    const auto verified = owner(configuration()).verifyBootstrapOwner(app);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), (ReceiverConsentOwner::BootstrapOwnerFailure{Kind::unsupported, 0}));
}

} // namespace
