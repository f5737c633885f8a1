// The whole update road against the update host stand-in and the content the
// build signed with the development key.

#include "desktop/updates/DesktopUpdaterController.h"
#include "platform/UpdateInstall.h"

#include "UpdateHostStandIn.h"
#include "UpdateTestSupport.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string bundleName = "Movra Desktop.app";

std::string readText(const fs::path& path)
{
    // A file that cannot be opened reads as empty text, so a comparison with the expected content
    // fails instead of throwing.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class UpdateRoadTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(host.ready());
        // A copy of the installed build for each test, because an install replaces the bundle in
        // place.
        fs::copy(std::string(MOVRA_UPDATE_HOST_ROOT) + "/installed/" + bundleName, bundle, fs::copy_options::recursive);
        ASSERT_EQ(::mkdir(stateRoot.c_str(), 0700), 0);
    }

    // Makes a controller for the bundle with the signed content of the named folder and starts it,
    // which also runs the start-up sweep of leftovers. The offer goes to the state root unless
    // another folder is given. A refused setup gives null, so callers assert the result before
    // they use it.
    std::unique_ptr<DesktopUpdaterController> controller(const std::string& folder, std::string offerFolder = {})
    {
        DesktopUpdaterController::Setup setup;
        setup.bundlePath = bundle;
        setup.helperPath = MOVRA_UPDATE_HELPER;
        setup.executableName = "MovraDesktop";
        setup.transport = &client;
        setup.extract = &UpdateArchive::extract;
        setup.cachesFolder = dir / "cache";
        // Unpacking stops at 500 entries or 64 MiB, which is 67,108,864 bytes; the oversize and
        // too-many-entries archives are refused under these limits.
        setup.archiveLimits.maxEntries = 500;
        setup.archiveLimits.maxBytes = 64ull << 20;
        auto made = DesktopUpdaterController::create(UpdateTestSupport::info(folder), setup);
        if (!made) return nullptr;
        (*made)->setOfferFolder(offerFolder.empty() ? stateRoot : offerFolder);
        (*made)->start();
        return std::move(*made);
    }

    // Everything in the test folder besides the bundle and the state root.
    std::vector<std::string> leftovers() const
    {
        // Names at the top level alone, in whatever order the folder lists them, so a caller that
        // expects several sorts them first.
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path() != bundle && entry.path() != stateRoot && entry.path() != dir / "cache")
            names.push_back(entry.path().filename());
        return names;
    }

    // Declared first because the paths below are built from it, and destroyed last, after the
    // client and the host are gone.
    TestSupport::TempDir dir;
    const std::string bundle = dir / bundleName;
    const std::string stateRoot = dir / "state";
    TestSupport::UpdateHostStandIn host{MOVRA_UPDATE_HOST_ROOT};
    // Takes its trust from the host, which therefore has to be declared before it.
    Https::Client client{host.trust()};
};

TEST_F(UpdateRoadTest, ANewerBuildInTheFeedBecomesTheOfferFileAndAnOlderOneRemovesIt)
{
    auto updater = controller("good");
    ASSERT_TRUE(updater);
    auto found = updater->check();
    ASSERT_TRUE(found.has_value()) << found.error().detail;
    const DesktopUpdateOffer::Offer expected{"0.2.0", 2, false};
    ASSERT_EQ(*found, expected);
    const std::string offerFile = stateRoot + "/desktop-update.json";
    // The file holds the encoded offer and nothing else.
    EXPECT_EQ(readText(offerFile), DesktopUpdateOffer::encode(expected));
    struct stat info {};
    ASSERT_EQ(::stat(offerFile.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission and special bits, so this asks for
    // exactly read and write by the owner.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // The receiver's own reader takes it.
    EXPECT_EQ(DesktopUpdateOffer::decode(DesktopUpdateOffer::read(stateRoot), 1), expected);

    // Works on the same bundle and state root, so the offer file of the first controller is the
    // one that has to go.
    auto same = controller("older");
    ASSERT_TRUE(same);
    auto nothing = same->check();
    ASSERT_TRUE(nothing.has_value());
    // Two levels: the outer value says that the feed was read, the empty inner one that it holds
    // no newer build.
    EXPECT_FALSE(nothing->has_value());
    EXPECT_FALSE(fs::exists(offerFile));
    EXPECT_FALSE(same->prepare().has_value());
}

TEST_F(UpdateRoadTest, BothSidesReachTheOfferThroughALinkAboveTheStateRootButNeverThroughALinkedStateRoot)
{
    // A home reached through a link, as a linked /home gives it.
    const std::string linkedHome = dir / "linked-home";
    // The link stands inside the folder it points to, so linked-home/state is the state root
    // itself reached by another path.
    fs::create_directory_symlink(dir.path(), linkedHome);
    const DesktopUpdateOffer::Offer expected{"0.2.0", 2, false};
    {
        auto updater = controller("good", linkedHome + "/state");
        ASSERT_TRUE(updater);
        ASSERT_TRUE(updater->check().has_value());
        EXPECT_EQ(DesktopUpdateOffer::decode(DesktopUpdateOffer::read(linkedHome + "/state"), 1), expected);
    }
    // Cleared so that a file found further down could come only from the second controller.
    fs::remove(stateRoot + "/desktop-update.json");
    // The state root itself a link: neither side goes through it.
    const std::string linkedRoot = dir / "linked-state";
    fs::create_directory_symlink(stateRoot, linkedRoot);
    auto updater = controller("good", linkedRoot);
    ASSERT_TRUE(updater);
    // An offer that cannot be stored does not make the check fail; the missing file alone shows
    // it.
    ASSERT_TRUE(updater->check().has_value());
    EXPECT_FALSE(fs::exists(stateRoot + "/desktop-update.json"));
    {
        // A valid offer in the real folder, so the refusal below comes from the linked root and
        // not from a missing or bad file. The stream is a temporary and is closed by the end of
        // the statement.
        std::ofstream(stateRoot + "/desktop-update.json") << DesktopUpdateOffer::encode(expected);
    }
    // The stream creates the file with the mode the umask leaves, so it is set to the mode the
    // updater's own file has.
    ASSERT_EQ(::chmod((stateRoot + "/desktop-update.json").c_str(), 0600), 0);
    // The same file reads well by its real path, which makes the link the one difference.
    ASSERT_TRUE(DesktopUpdateOffer::read(stateRoot));
    EXPECT_FALSE(DesktopUpdateOffer::read(linkedRoot));
}

TEST_F(UpdateRoadTest, InstallAtQuitSwapsTheBundleAndStartsTheNewBuildWithTheSessionVariables)
{
    auto updater = controller("good");
    ASSERT_TRUE(updater);
    ASSERT_TRUE(updater->check().has_value());
    auto prepared = updater->prepare();
    ASSERT_TRUE(prepared.has_value()) << prepared.error().detail;
    EXPECT_EQ(*prepared, 2u);
    EXPECT_EQ(updater->preparedBuild(), 2u);
    EXPECT_TRUE(updater->requiresWholeQuit());
    // Nothing is installed before the quit.
    EXPECT_EQ(UpdateInstall::readBuild(bundle), 1u);

    // The app quits: it spawns the helper and ends a moment later.
    std::vector<std::string> variables{"DISPLAY=:42", "WAYLAND_DISPLAY=wayland-7",
                                       "DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus",
                                       "XDG_RUNTIME_DIR=/run/user/4242", "PATH=/usr/bin:/bin"};
    // Holds pointers into the strings above, so these must neither change nor go before the child
    // has used them; the null marks the end of the list.
    std::vector<char*> environment;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    int spawnedPipe[2];
    ASSERT_EQ(::pipe(spawnedPipe), 0);
    const pid_t app = ::fork();
    ASSERT_GE(app, 0);
    if (app == 0) {
        // The child names itself as the process to wait for, so the swap has to hold off until it
        // has ended.
        const bool spawned = updater->installAtQuit(::getpid(), true, environment.data()).has_value();
        // The byte says only that the call has returned; whether it worked comes later with the
        // exit status.
        [[maybe_unused]] const auto told = ::write(spawnedPipe[1], "s", 1);
        // Still running while the helper starts to wait.
        ::usleep(300'000);
        ::_exit(spawned ? 0 : 1);
    }
    ::close(spawnedPipe[1]);
    char spawnedByte = 0;
    // Blocks until the helper has been spawned or the child is gone. With the parent's write end
    // closed, a child that died early gives 0 and fails here instead of hanging.
    ASSERT_EQ(::read(spawnedPipe[0], &spawnedByte, 1), 1);
    ::close(spawnedPipe[0]);
    // The app started again by hand meanwhile: its start-up sweep leaves the
    // staging folder of a live helper alone.
    ASSERT_TRUE(controller("good"));
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    // The child ends with 0 only if installAtQuit succeeded.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const fs::path record = dir / "relaunch-record";
    // The started build writes this record, so its presence means that the swap is over and the
    // new program was launched.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(record); }));
    // The relaunch argument, the new build number and the four session variables; PATH was handed
    // over as well but is not in the record.
    EXPECT_EQ(readText(record),
              "argument --movra-update-relaunch\n"
              "build 2\n"
              "env DISPLAY=:42\n"
              "env WAYLAND_DISPLAY=wayland-7\n"
              "env DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/4242/bus\n"
              "env XDG_RUNTIME_DIR=/run/user/4242\n");
    EXPECT_EQ(UpdateInstall::readBuild(bundle), 2u);
    EXPECT_EQ(UpdateInstall::readBuild(bundle + ".retired"), 1u);
    // The staging folder is gone; the retired tree keeps its fixed name.
    auto left = leftovers();
    // The record is the test's own trace and not something the update left.
    std::erase(left, "relaunch-record");
    EXPECT_EQ(left, std::vector<std::string>{bundleName + ".retired"});
}

TEST_F(UpdateRoadTest, StartUpClearsLeftoversButNotTheStagingFolderAHelperStillHolds)
{
    const std::string prefix = "." + bundleName + ".update-";
    // A staging name is the prefix and six characters. The last one here has eight, so the sweep
    // must leave it.
    for (const char* name : {"aaaaaa", "bbbbbb", "cccccc", "toolong1"}) {
        fs::create_directories(fs::path(dir / (prefix + name)) / bundleName);
    }
    // A symbolic link of a staging name is removed itself, never followed.
    fs::create_directories(dir / "elsewhere/kept");
    fs::create_directory_symlink(dir / "elsewhere", dir / (prefix + "dddddd"));
    const std::string installation = dir / "cache/com.movra.web-desktop.dev/movra-update/Installation";
    fs::create_directories(installation + "/" + bundleName);
    // Held to the end of the test, in the place of a helper that is still at work.
    const UniqueFd held = UpdateInstall::holdStaging(dir / (prefix + "bbbbbb"));
    ASSERT_TRUE(held);
    EXPECT_FALSE(UpdateInstall::holdStaging(dir / (prefix + "dddddd"))) << "a link is no staging folder";

    // The sweep runs in start, and the controller itself is not needed after it.
    ASSERT_TRUE(controller("good"));
    auto left = leftovers();
    std::sort(left.begin(), left.end());
    // Of the staging names aaaaaa, cccccc and the link dddddd are gone. The held one and the
    // longer one stay, and the leading dot sorts them before elsewhere.
    EXPECT_EQ(left, (std::vector<std::string>{prefix + "bbbbbb", prefix + "toolong1", "elsewhere"}));
    EXPECT_TRUE(fs::exists(dir / "elsewhere/kept"));
    EXPECT_FALSE(fs::exists(installation)) << "the layer's leftover installation folder";
    // The clean-up takes the installation folder and not the cache folder around it.
    EXPECT_TRUE(fs::exists(dir / "cache/com.movra.web-desktop.dev/movra-update"));

    // Opened separately, so the lock for removal is tried through a descriptor of its own and not
    // through the one that holds the folder.
    const UniqueFd taken(::open((dir / (prefix + "bbbbbb")).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_FALSE(UpdateInstall::lockForRemoval(taken.get())) << "held by its helper";
    // The lock keeps a removal out but not another holder; this second hold is let go at the end
    // of the statement.
    EXPECT_TRUE(UpdateInstall::holdStaging(dir / (prefix + "bbbbbb"))) << "a second holder shares the lock";
}

TEST_F(UpdateRoadTest, EveryBrokenFeedOrArchiveIsRefusedWithNothingInstalled)
{
    using Kind = DesktopUpdateError::Kind;
    // One row for each broken content folder: the step that must refuse it and the error expected
    // there.
    struct Case {
        std::string folder;
        bool atCheck; // refused when the feed is read, else when the update is prepared
        Kind kind;
        // Whether a later try may help. In this table it is true for what goes wrong at the feed
        // and false for what goes wrong with the archive or the bundle.
        bool transient;
        std::string detail; // why, as the layer words it (a feed not read names its address after it)
    };
    std::vector<Case> cases{
        {"feed-bad-signature", true, Kind::feedRefused, true, "the feed's signature does not verify"},
        {"feed-wrong-key", true, Kind::feedRefused, true, "the feed's signature does not verify"},
        {"feed-unsigned", true, Kind::feedRefused, true, "the feed carries no signature"},
        {"feed-404", true, Kind::feedUnreachable, true, "unexpected HTTP status (HTTP 404)"},
        {"feed-redirect", true, Kind::feedUnreachable, true, "redirected (HTTP 302)"},
        {"feed-transient", true, Kind::feedUnreachable, true, "unexpected HTTP status (HTTP 503)"},
        {"archive-bad-signature", false, Kind::archiveRefused, false, "the archive's signature does not verify"},
        {"archive-404", false, Kind::download, false, "unexpected HTTP status"},
        {"archive-redirect", false, Kind::download, false, "redirected"},
        {"archive-longer", false, Kind::download, false, "answer too large"},
        {"traversal", false, Kind::archiveRefused, false, "a path that climbs out"},
        {"absolute", false, Kind::archiveRefused, false, "an absolute path"},
        {"link-escape", false, Kind::archiveRefused, false, "a link"},
        {"hard-link", false, Kind::archiveRefused, false, "a link"},
        {"device", false, Kind::archiveRefused, false, "a device, FIFO or socket"},
        {"oversize", false, Kind::archiveRefused, false, "too large"},
        {"too-many-entries", false, Kind::archiveRefused, false, "too many entries"},
        {"wrong-build", false, Kind::bundleRefused, false, "the bundle is not the announced build"},
        {"tampered", false, Kind::bundleRefused, false, "the bundle's signature does not verify"},
    };
    // Added only where the build made this content, so the case does not fail for a missing
    // folder.
    if (fs::exists(std::string(MOVRA_UPDATE_HOST_ROOT) + "/wrong-team"))
        cases.push_back({"wrong-team", false, Kind::bundleRefused, false, "the bundle is not signed for this app"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        auto updater = controller(c.folder);
        ASSERT_TRUE(updater);
        auto found = updater->check();
        // Filled by whichever of the two steps refuses, so the checks below serve both kinds of
        // case.
        std::optional<DesktopUpdateError> error;
        if (c.atCheck) {
            ASSERT_FALSE(found.has_value());
            error = found.error();
            // A refused feed must not announce anything to the receiver.
            EXPECT_FALSE(fs::exists(stateRoot + "/desktop-update.json"));
        } else {
            // The feed itself is good in these cases, so the offer is made and the fault shows
            // only in prepare.
            ASSERT_TRUE(found.has_value()) << found.error().detail;
            auto prepared = updater->prepare();
            ASSERT_FALSE(prepared.has_value());
            error = prepared.error();
        }
        EXPECT_EQ(error->kind, c.kind) << error->detail;
        // For feed-404 this gives the table's text, then the word from and the feed's address; the
        // other kinds are compared as they stand.
        EXPECT_EQ(error->detail,
                  c.kind == Kind::feedUnreachable ? c.detail + " from " + updater->policy().feed : c.detail);
        EXPECT_EQ(error->transient, c.transient) << error->detail;
        EXPECT_FALSE(updater->preparedBuild().has_value());
        // With nothing prepared the quit has nothing to install and must refuse, even when asked
        // to.
        EXPECT_FALSE(updater->installAtQuit(::getpid(), true, environ).has_value());
        EXPECT_EQ(UpdateInstall::readBuild(bundle), 1u);
        // A failed prepare takes its staging folder with it.
        EXPECT_EQ(leftovers(), std::vector<std::string>{});
        // A file here would mean that an archive entry was written outside the folder it was
        // unpacked in.
        EXPECT_FALSE(fs::exists("/tmp/movra-update-escaped"));
        ::unlink((stateRoot + "/desktop-update.json").c_str());
    }
}

// A clock the test moves: scheduled actions run when it passes their time.
class ManualClock final {
public:
    // The function it returns and the cancels that function gives both point to this clock, so the
    // clock has to outlive the retry that uses them.
    DesktopUpdateRetry::Schedule schedule()
    {
        return [this](int seconds, std::function<void()> action) {
            const int id = next_++;
            due_[id] = {now_ + seconds, std::move(action)};
            // Kept even when the action is cancelled later: this lists the delays asked for, not
            // the actions that ran.
            delays_.push_back(seconds);
            return [this, id] { due_.erase(id); };
        };
    }
    void advance(int seconds)
    {
        // The clock jumps the whole way first, so an action run here sees the new time and counts
        // its own delay from it.
        now_ += seconds;
        for (auto it = due_.begin(); it != due_.end();) {
            if (it->second.first > now_) {
                ++it;
                continue;
            }
            auto action = std::move(it->second.second);
            // Erased before it runs, so the action can set or cancel others freely; pending no
            // longer counts it.
            it = due_.erase(it);
            action();
            // The action may have changed the map, so the search starts over instead of trusting
            // the old position.
            it = due_.begin();
        }
    }
    int now() const { return now_; }
    std::size_t pending() const { return due_.size(); }
    const std::vector<int>& delays() const { return delays_; }

private:
    int now_ = 0;
    int next_ = 0;
    std::map<int, std::pair<int, std::function<void()>>> due_;
    std::vector<int> delays_;
};

TEST_F(UpdateRoadTest, TransientFeedFailuresAreRetriedThreeTimesFiveMinutesApart)
{
    auto updater = controller("feed-transient");
    ASSERT_TRUE(updater);
    ManualClock clock;
    // Declared after the clock and so destroyed before it.
    DesktopUpdateRetry retry(clock.schedule());
    std::vector<int> reads;
    retry.mayCheck = [] { return true; };
    retry.check = [&] {
        reads.push_back(clock.now());
        auto found = updater->check();
        // Reports the outcome inside the read itself: a failure may set the next timer at once,
        // and no error clears the way for new retries.
        retry.finished(true, found ? std::nullopt : std::optional(found.error()));
    };
    // The first read is made by hand at 0 s; the ones after it come from the clock.
    retry.check();
    // Ten steps of 150 s reach 1500 s. A retry due after 300 s comes at each second step, and the
    // steps after 900 s show that there is no fourth.
    for (int i = 0; i < 10; ++i) clock.advance(150);
    EXPECT_EQ(reads, (std::vector<int>{0, 300, 600, 900}));
    EXPECT_EQ(clock.delays(), (std::vector<int>{300, 300, 300}));
    EXPECT_EQ(clock.pending(), 0u);

    // A read that reaches the feed allows three again.
    retry.finished(true, std::nullopt);
    retry.check();
    clock.advance(300);
    // Four reads before, one by hand at 1500 s and its retry at 1800 s make six.
    EXPECT_EQ(reads.size(), 6u);

    // A read the person started is never retried, nor is a refusal that is not transient.
    DesktopUpdateRetry other(clock.schedule());
    other.finished(false, DesktopUpdateError{DesktopUpdateError::Kind::feedUnreachable, true, ""});
    // A background read this time, so it is the missing transient mark that rules the retry out.
    other.finished(true, DesktopUpdateError{DesktopUpdateError::Kind::archiveRefused, false, ""});
    EXPECT_FALSE(other.pending());
}

} // namespace
