#include "desktop/supervision/ReceiverConsentOwner.h"
#include "platform/CodeSignature.h"
#include "platform/SigningTestSupport.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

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
    pid_t app = -1;
    std::int32_t service = 0;
    bool signedBundles = false;

    void SetUp() override
    {
        CodeSignature::clearCache();
        std::filesystem::create_directories(desktop + "/Contents/MacOS");
        std::filesystem::create_directories(receiver + "/Contents/MacOS");
        ASSERT_EQ(::mkdir(state.c_str(), 0700), 0);
        writeFile(desktop + "/Contents/Info.plist", info(desktopId, "MovraDesktop"));
        writeFile(receiver + "/Contents/Info.plist", info(receiverId, "MovraDesktopReceiver"));
        copyFile("/bin/true", desktop + "/Contents/MacOS/MovraDesktop");
        copyFile("/bin/sh", receiverExecutable);
        ::chmod((desktop + "/Contents/MacOS/MovraDesktop").c_str(), 0755);
        ::chmod(receiverExecutable.c_str(), 0755);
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
        if (app > 0) {
            ::kill(-app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
    }

    void startReceiver(const std::string& executable)
    {
        const std::string script = "umask 077; sleep 60 & printf %s $! > \"$0/receiver-process.lock\"; wait";
        std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>("-c"),
                                const_cast<char*>(script.c_str()), state.data(), nullptr};
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        ASSERT_EQ(::posix_spawn(&app, executable.c_str(), nullptr, &attributes, argv.data(), environ), 0);
        posix_spawnattr_destroy(&attributes);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            std::ifstream lock(state + "/receiver-process.lock");
            std::string text;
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
        return {true, desktop, desktopId, receiver, receiverId};
    }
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
    EXPECT_FALSE(checks.isCurrentConsentProcess(service));
    EXPECT_FALSE(checks.isCurrentConsentProcess(::getpid()));
    EXPECT_FALSE(checks.isCurrentConsentProcess(0));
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
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ::kill(service, 0) != 0; }));
    EXPECT_FALSE(owner(configuration()).isCurrentConsentProcess(app));
}

TEST_F(ConsentOwner, ReceiverWhoseExecutableWasReplacedOnDiskIsNotTheOwner)
{
    startReceiver(receiverExecutable);
    const std::string fresh = receiverExecutable + ".new";
    copyFile(receiverExecutable, fresh);
    ASSERT_EQ(::rename(fresh.c_str(), receiverExecutable.c_str()), 0);
    EXPECT_FALSE(owner(configuration()).isCurrentConsentProcess(app));
    const auto verified = owner(configuration()).verifyBootstrapOwner(app);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, Kind::owner);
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

TEST_F(ConsentOwner, AccountManagementVersionMustBeTheIntegerOne)
{
    writeFile(receiver + "/Contents/Info.plist", info(receiverId, "MovraDesktopReceiver", false));
    startReceiver(receiverExecutable);
    const auto verified = owner(configuration()).verifyBootstrapOwner(app);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), (ReceiverConsentOwner::BootstrapOwnerFailure{Kind::unsupported, 0}));
}

} // namespace
