// The self-update road as the desktop app wires it, on a copy of the test
// bundle with the real receiver app running from it: the bundle's own update
// keys read the update host stand-in's feed, the newer build becomes the offer
// file that the receiver's tray shows, the announcement's install button
// prepares it, the quit stops the receiver (30 s, then by force, 5 s more, on
// the test's clock), the install helper swaps the bundle and starts the new
// build with "--movra-update-relaunch" and, since the person asked for the
// install, "--movra-update-foreground".

#include "desktop/supervision/SupervisionHarness.h"
#include "desktop/updates/DesktopUpdates.h"
#include "platform/Bundle.h"
#include "platform/UpdateInstall.h"
#include "receiver/core/ReceiverDesktopUpdate.h"

#include "UpdateHostStandIn.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

using namespace SupervisionTest;

namespace {

class DesktopUpdatesRoad : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ready());
        auto system = installation.system(loop);
        system.verifyOwner = [this](std::int32_t pid) -> std::expected<void, ReceiverConsentOwner::BootstrapOwnerFailure> {
            ReceiverConsentOwner owner({true, installation.desktop.string(), "com.movra.web-desktop.dev",
                                        installation.receiver.string(), "com.movra.desktop-receiver", {}},
                                       ReceiverPrivateFiles(installation.stateRoot.string(), endpoint));
            if (!owner.isCurrentConsentProcess(pid)) return std::unexpected(ReceiverConsentOwner::BootstrapOwnerFailure{});
            return {};
        };
        coordinator = std::make_unique<ReceiverCoordinator>(installation.configuration(), std::move(system));
        coordinator->open(false, false);
        ASSERT_EQ(coordinator->lastMode(), ReceiverCoordinator::Mode::started);
        receiver = *coordinator->trackedPID();
        std::optional<std::int32_t> service;
        ASSERT_TRUE(loop.until([&] { return (service = installation.serviceOf(receiver)).has_value(); }));
        // The receiver's own files as a prepared receiver leaves them, so that
        // the update stop is an attempt through the handshake.
        installation.writeLock(*service);
        installation.writePrepared(::getpid(), loop.nowMs() + 600000);
        // Stands in for the desktop app's own process: the helper is told to wait for it.
        app = ::fork();
        ASSERT_GE(app, 0);
        if (app == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    void TearDown() override
    {
        updates.reset();
        coordinator.reset();
        if (app > 0) {
            ::kill(app, SIGKILL);
            ::waitpid(app, nullptr, 0);
        }
        installation.endLeftovers();
    }

    std::unique_ptr<DesktopUpdates> make(const PropertyList::Dictionary& info)
    {
        DesktopUpdaterController::Setup setup;
        setup.bundlePath = installation.desktop.string();
        setup.helperPath = (installation.desktop / "Contents/MacOS/movra-update-helper").string();
        setup.executableName = "MovraDesktop";
        setup.transport = &client;
        setup.extract = &UpdateArchive::extract;
        auto updater = DesktopUpdaterController::create(info, setup);

        DesktopUpdates::System system;
        system.nowMs = [this] { return loop.nowMs(); };
        system.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            return loop.schedule(delay, std::move(fire));
        };
        // The reads run at once; the app's worker thread is the binding's.
        system.background = [](std::function<void()> work, std::function<void()> done) {
            work();
            done();
        };
        system.pid = app;
        system.environment = [this] { return environment.data(); };
        system.defaultsFolder = (installation.home / ".config/com.movra.web-desktop.dev").string();

        DesktopUpdates::Ui ui;
        ui.windowVisible = [] { return true; };
        ui.announce = [this](const DesktopUpdateOffer::Announcement& announcement, bool required,
                             std::function<void(bool)> done) {
            announcements.push_back(announcement.title);
            EXPECT_FALSE(required);
            pendingAnnouncement = std::move(done);
        };
        ui.askQuitAnyway = [this](const std::string&, const std::string&) {
            ++questions;
            return true;
        };
        ui.exit = [this] { ++exits; };
        auto made = std::make_unique<DesktopUpdates>(std::move(system), std::move(ui),
                                                     updater ? std::move(*updater) : nullptr, coordinator.get());
        made->setOfferFolder(coordinator->stateRoot());
        return made;
    }

    Installation installation;
    Loop loop;
    TestSupport::UpdateHostStandIn host{std::string(MOVRA_BINARY_DIR) + "/update-host"};
    Https::Client client{host.trust()};
    std::unique_ptr<ReceiverCoordinator> coordinator;
    std::unique_ptr<DesktopUpdates> updates;
    std::int32_t receiver = 0;
    pid_t app = -1;
    static std::vector<char*> pointersTo(std::vector<std::string>& variables)
    {
        std::vector<char*> pointers;
        for (auto& variable : variables) pointers.push_back(variable.data());
        pointers.push_back(nullptr);
        return pointers;
    }
    std::vector<std::string> variables{"DISPLAY=:41", "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus",
                                       "XDG_RUNTIME_DIR=/run/user/4242", "PATH=/usr/bin:/bin"};
    std::vector<char*> environment = pointersTo(variables);
    std::vector<std::string> moved;
    std::vector<std::string> announcements;
    std::function<void(bool)> pendingAnnouncement;
    int questions = 0;
    int exits = 0;
};

TEST_F(DesktopUpdatesRoad, ANewerBuildIsOfferedShownByTheTrayInstalledAtQuitAndTheNewBuildStarts)
{
    // The test bundle's own keys: the stand-in's feed and the development key.
    const auto bundle = Bundle::open(installation.desktop.string());
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->text("MovraUpdateFeedURL"), "https://updates.dev.movra.app/good/appcast.xml");
    EXPECT_TRUE(std::filesystem::exists(installation.desktop / "Contents/MacOS/movra-update-helper"));
    updates = make(bundle->information());
    ASSERT_TRUE(updates->hasUpdater()) << "the test bundle's update configuration is refused";
    // The environment moves after start-up (as a setenv moves it): the helper gets the one of its own start.
    moved = variables;
    moved.front() = "DISPLAY=:42";
    environment = pointersTo(moved);
    variables.assign(variables.size(), "MOVED=1");

    // Start: the first background read finds build 2.
    updates->start();
    const DesktopUpdateOffer::Offer offer{"0.2.0", 2, false};
    EXPECT_EQ(updates->offer(), offer);
    EXPECT_EQ(readText(installation.stateRoot / "desktop-update.json"), DesktopUpdateOffer::encode(offer));
    EXPECT_EQ(updates->offerTitle(), "0.2.0 새 판 있음 — 지금 재시작해 설치");
    // The receiver's tray shows the same offer from the file.
    ReceiverDesktopUpdate tray({true, false, false, ReceiverHostPresentation::Environment::dev,
                                installation.home.string(), installation.receiver.string()});
    EXPECT_EQ(tray.title(loop.nowMs()), "0.2.0 새 판 있음 — 지금 재시작해 설치");
    // Announced once, as a sheet.
    ASSERT_EQ(announcements, std::vector<std::string>{"모브라 0.2.0 새 판이 있습니다"});

    // The install button: prepared, then the quit that installs it.
    const auto quitStartedBy = loop.nowMs();
    pendingAnnouncement(true);
    const auto quitStartedAfter = loop.nowMs();
    EXPECT_EQ(updates->preparedBuild(), 2u);
    EXPECT_TRUE(updates->quitting());
    EXPECT_EQ(UpdateInstall::readBuild(installation.desktop.string()), 1u) << "nothing installed before the quit";
    ASSERT_TRUE(loop.until([&] {
        const auto request = ReceiverUpdateTermination::Store(installation.stateRoot.string()).request();
        return request && *request && (*request)->command == ReceiverUpdateTermination::Command::stop;
    })) << "the receiver is asked to stop through the handshake";

    // The receiver here never confirms: 30 s after the quit began it is ended
    // by force. The clock stands still while the test looks just before then.
    loop.freeze();
    const auto untilJustBefore = quitStartedBy + 29'000 - loop.nowMs();
    ASSERT_GT(untilJustBefore, 0);
    loop.skip(std::chrono::milliseconds(untilJustBefore));
    EXPECT_EQ(exits, 0);
    EXPECT_TRUE(RunningApplications::read(receiver, false).has_value()) << "still waited for";
    loop.thaw();
    loop.skip(std::chrono::milliseconds(std::max<std::int64_t>(0, quitStartedAfter + 31'000 - loop.nowMs())));
    ASSERT_TRUE(loop.until([&] { return !RunningApplications::read(receiver, false); })) << "ended by force";
    ASSERT_TRUE(loop.until([&] { return exits == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(questions, 0) << "a quit in the background is not asked about";
    ASSERT_TRUE(updates->installHelper().has_value());

    // The helper swaps the bundles and starts the new build.
    const auto record = std::filesystem::path(installation.temp.path()) / "relaunch-record";
    ASSERT_TRUE(TestSupport::waitUntil([&] { return std::filesystem::exists(record); }));
    // The person pressed install: the new build comes back with its window.
    EXPECT_EQ(readText(record),
              "argument --movra-update-relaunch\n"
              "argument --movra-update-foreground\n"
              "build 2\n"
              "env DISPLAY=:42\n"
              "env WAYLAND_DISPLAY=\n"
              "env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus\n"
              "env XDG_RUNTIME_DIR=/run/user/4242\n");
    EXPECT_EQ(UpdateInstall::readBuild(installation.desktop.string()), 2u);
    EXPECT_EQ(UpdateInstall::readBuild(installation.desktop.string() + ".retired"), 1u);
}

TEST_F(DesktopUpdatesRoad, WithoutTheReleaseKeyNothingIsReadAndAQuitLeavesTheReceiverRunning)
{
    auto info = Bundle::open(installation.desktop.string())->information();
    info["MovraUpdatePublicEDKey"] = PropertyList::Value{std::string()};
    updates = make(info);
    EXPECT_FALSE(updates->hasUpdater()) << "an empty key turns updates off";
    updates->start();
    EXPECT_EQ(updates->offerTitle(), "");
    EXPECT_FALSE(std::filesystem::exists(installation.stateRoot / "desktop-update.json"));
    updates->quit(DesktopUpdates::Origin::person);
    EXPECT_EQ(exits, 1) << "no bridge, no update: the app ends at once";
    EXPECT_FALSE(updates->installHelper());
    loop.skip(std::chrono::seconds(1));
    EXPECT_TRUE(RunningApplications::read(receiver, false).has_value()) << "a plain quit never ends the receiver";
}

} // namespace
