/*
 * Exercises the notification status file and the permission flow that writes it, against real
 * folders in a temporary home and a fake notification center. Fixture ties these together: it
 * gives ReceiverNotifications a clock the test can move, a FakeCenter that records what is asked
 * of it, and callbacks that collect opened hosts and written states. A typical test prepares the
 * shared folder, triggers a call, pumps Qt events until a state is reported, then compares the
 * file's bytes. Folder modes matter throughout, because the writer refuses a root or
 * integrated-auth folder that is open to others.
 */
#include "receiver/tray/ReceiverNotifications.h"
#include "receiver/tray/ReceiverNotificationStatusFile.h"
#include "support/QtWaitUntil.h"
#include "support/SkipStatus.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace fs = std::filesystem;
using Environment = ReceiverHostPresentation::Environment;
using Authorization = ReceiverNotificationAuthorization;

namespace {

// QCoreApplication keeps references to argc and argv, so they are static and outlive this call.
// The instance is created once, on first use, and is not deleted, which keeps it out of the
// destruction of statics at exit.
QCoreApplication& app()
{
    static int argc = 1;
    static char name[] = "notifications-test";
    static char* argv[] = {name, nullptr};
    static auto* instance = new QCoreApplication(argc, argv);
    return *instance;
}

using TestSupport::waitUntilPumping;

// Reads in binary mode so that the comparison sees the bytes as stored. A file that cannot be
// opened gives an empty string, which then fails the comparison.
std::string readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// A private home directory per instance, removed with all its contents on destruction, so tests do
// not see each other's files.
class Home final {
public:
    Home()
    {
        // mkdtemp replaces the six X characters in place and creates the directory, hence the
        // writable string rather than a literal.
        std::string pattern = (fs::temp_directory_path() / "movra-notify-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~Home() { fs::remove_all(path_); }
    const std::string& path() const { return path_; }
    // Builds the path without creating anything; a test decides whether the folder exists and with
    // which mode.
    std::string root(const char* folder = "Movra Desktop Receiver") const
    {
        return path_ + "/Library/Application Support/" + folder;
    }

private:
    std::string path_;
};

// Sets the mode by chmod so that the umask has no say, but only on the last folder of the path.
// Parents created on the way get default modes, which is why callers that pass
// root/integrated-auth also chmod the root to 0700.
void makeFolder(const std::string& path, mode_t mode = 0700)
{
    fs::create_directories(path);
    ::chmod(path.c_str(), mode);
}

// A notification center that keeps its answers until the test lets them go,
// and answers from another thread when asked to.
class FakeCenter final : public ReceiverNotificationCenter {
public:
    // What status() reports next. A test sets it to choose the permission the receiver finds.
    Authorization authorization = Authorization::notDetermined;
    // What a request changes the authorization to.
    Authorization afterRequest = Authorization::provisional;
    // The option bits of each request in order; an empty list shows that the user was not asked.
    std::vector<unsigned> requests;
    int statusCalls = 0;
    std::weak_ptr<ReceiverAttentionAlerts> attachedTo;
    int attachCalls = 0;

    void status(StatusAnswer done) override
    {
        ++statusCalls;
        // The answer runs on another thread, and join() holds this call until done has returned. A
        // done that waited for the calling thread would therefore deadlock. The value is copied
        // when the call is made.
        std::thread([done, value = authorization] { done(value); }).join();
    }
    void request(unsigned options, RequestAnswer done) override
    {
        requests.push_back(options);
        // Changed before the answer is given, so a status() call made in response already sees the
        // new permission. The answer itself is true whatever afterRequest holds; the resulting
        // state has to be learned from the authorization.
        authorization = afterRequest;
        std::thread([done] { done(true); }).join();
    }
    void attach(std::weak_ptr<ReceiverAttentionAlerts> alerts) override
    {
        ++attachCalls;
        // Kept as a weak pointer so that the fake does not prolong the life of the alerts object.
        attachedTo = std::move(alerts);
    }
};

struct Fixture {
    // An empty context.home selects the default setup: an integrated dev receiver in the fixture's
    // own home. A context that names a home is used with its flags and environment as given.
    explicit Fixture(ReceiverNotifications::Context context = {}, bool withCenter = true)
    {
        app();
        if (context.home.empty()) {
            context.integrated = true;
            context.environment = Environment::dev;
            context.home = home.path();
        }
        // The clock reads the member at call time, so a test moves time by assigning nowMs. The
        // lambda holds this, so a Fixture must stay where it was constructed.
        context.nowMs = [this] { return nowMs; };
        // Without a center the pointer stays null, which stands for a system with no
        // notifications.
        if (withCenter) center = std::make_shared<FakeCenter>();
        notifications = std::make_unique<ReceiverNotifications>(
            context, center, [this](ReceiverConnectionWizard::Host host) { opened.push_back(host); });
        // Connected without a receiver object, so the lambda runs directly when the signal is
        // emitted and the state is in written as soon as that returns.
        QObject::connect(notifications.get(), &ReceiverNotifications::statusWritten,
                         [this](ReceiverNotificationState state) { written.push_back(state); });
    }
    // Points into the fixture's own home under the dev folder name, so it fits the default context
    // and not one that brings its own home.
    std::string file() const { return home.root() + "/integrated-auth/notification-status.json"; }

    // Declared before notifications and therefore destroyed after it: the directory is removed
    // once the object that may watch it is gone.
    Home home;
    std::int64_t nowMs = 1700000000123;
    std::shared_ptr<FakeCenter> center;
    std::unique_ptr<ReceiverNotifications> notifications;
    std::vector<ReceiverConnectionWizard::Host> opened;
    std::vector<ReceiverNotificationState> written;
};

} // namespace

TEST(NotificationStatusFile, WritesTheExactBytesWithMode0600ThroughAnUpperCaseTemporaryName)
{
    Home home;
    const std::string root = home.root();
    makeFolder(root + "/integrated-auth");
    ::chmod(root.c_str(), 0700);
    // Watch the folder to see the temporary name the writer uses.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // IN_CREATE reports the temporary file and IN_MOVED_FROM the old name in a rename. The final
    // name would arrive as IN_MOVED_TO, which is not requested, so it does not end up among the
    // collected names.
    ASSERT_GE(::inotify_add_watch(watch, (root + "/integrated-auth").c_str(), IN_CREATE | IN_MOVED_FROM), 0);

    ASSERT_TRUE(ReceiverNotificationStatusFile::write(ReceiverNotificationState::quiet, root, 1700000000123));
    const fs::path file = root + "/integrated-auth/notification-status.json";
    // The exact form is compact JSON with its keys in alphabetical order and no trailing newline.
    EXPECT_EQ(readText(file), R"({"observedAtMs":1700000000123,"status":"quiet","version":1})");
    struct stat info {};
    // lstat does not follow links, so a symbolic link under this name would fail the regular-file
    // check.
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // The mask also covers the setuid, setgid and sticky bits, so none of those may be set either.
    EXPECT_EQ(info.st_mode & 07777, 0600U);

    alignas(inotify_event) char buffer[4096];
    // The descriptor is non-blocking: with no events queued, read returns -1 and the assertion
    // below fails instead of the test hanging.
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    ::close(watch);
    ASSERT_GT(n, 0);
    std::vector<std::string> names;
    // Records vary in length. Each is a fixed header followed by len bytes of null-padded name, so
    // the offset advances by both; len is 0 when an event has no name.
    for (ssize_t offset = 0; offset < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
        if (event->len > 0) names.emplace_back(event->name);
        offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    ASSERT_FALSE(names.empty());
    // regex_match has to cover the whole name: a leading dot, the prefix, a UUID in upper-case hex
    // and the .tmp ending. A lower-case digit would fail.
    const std::regex form(R"(\.notification-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp)");
    for (const auto& name : names) EXPECT_TRUE(std::regex_match(name, form)) << name;
    // Nothing but the file is left.
    EXPECT_EQ(std::distance(fs::directory_iterator(root + "/integrated-auth"), fs::directory_iterator()), 1);

    // Every state's raw value; a later write replaces the file whole.
    const struct {
        ReceiverNotificationState state;
        std::int64_t now;
        const char* bytes;
    } cases[] = {
        {ReceiverNotificationState::undetermined, 0, R"({"observedAtMs":0,"status":"undetermined","version":1})"},
        {ReceiverNotificationState::banner, 1, R"({"observedAtMs":1,"status":"banner","version":1})"},
        {ReceiverNotificationState::off, -5, R"({"observedAtMs":-5,"status":"off","version":1})"},
        {ReceiverNotificationState::quiet, INT64_MAX,
         R"({"observedAtMs":9223372036854775807,"status":"quiet","version":1})"},
    };
    // All cases write to the same file. Lengths differ from case to case, so leftovers from a
    // longer text would break the exact comparison. Negative times are written as they are, and
    // INT64_MAX keeps all its digits, which a detour through double would lose.
    for (const auto& test : cases) {
        SCOPED_TRACE(test.bytes);
        ASSERT_TRUE(ReceiverNotificationStatusFile::write(test.state, root, test.now));
        EXPECT_EQ(readText(file), test.bytes);
    }
}

TEST(NotificationStatusFile, RefusesFoldersThatAreMissingLinkedForeignOrLoose)
{
    const struct {
        const char* name;
        // Builds the faulty layout below an existing parent; the root itself does not exist yet
        // when this is called.
        std::function<void(const std::string& root)> arrange;
    } cases[] = {
        {"no root", [](const std::string&) {}},
        {"no integrated-auth", [](const std::string& root) { makeFolder(root); }},
        {"root 0755", [](const std::string& root) { makeFolder(root + "/integrated-auth"); ::chmod(root.c_str(), 0755); }},
        {"integrated-auth 0755",
         [](const std::string& root) { makeFolder(root); makeFolder(root + "/integrated-auth", 0755); }},
        {"integrated-auth 0711",
         [](const std::string& root) { makeFolder(root); makeFolder(root + "/integrated-auth", 0711); }},
        {"integrated-auth a link",
         [](const std::string& root) {
             // The link's target is a real 0700 folder of the same user, so the link is the only
             // reason left to refuse.
             makeFolder(root);
             makeFolder(root + "/elsewhere");
             fs::create_directory_symlink(root + "/elsewhere", root + "/integrated-auth");
         }},
        {"root a link",
         [](const std::string& root) {
             // makeFolder leaves the "-real" folder itself at a default mode, so it is set to 0700
             // next. Otherwise the refusal could come from the mode instead of the link.
             makeFolder(root + "-real/integrated-auth");
             ::chmod((root + "-real").c_str(), 0700);
             fs::create_directory_symlink(root + "-real", root);
         }},
        {"integrated-auth a file",
         [](const std::string& root) {
             makeFolder(root);
             std::ofstream(root + "/integrated-auth") << "x";
         }},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Home home;
        const std::string root = home.root();
        // Creates the folders above the root only. The case without a root thus fails for its
        // absence alone, and links can be placed at the root's path.
        fs::create_directories(fs::path(root).parent_path());
        test.arrange(root);
        const auto result = ReceiverNotificationStatusFile::write(ReceiverNotificationState::quiet, root, 1);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), ReceiverNotificationStatusFile::Error::noPermission);
        // These three paths are where a write could have landed: in the folder, behind the linked
        // integrated-auth, or behind the linked root.
        EXPECT_FALSE(fs::exists(root + "/integrated-auth/notification-status.json"));
        EXPECT_FALSE(fs::exists(root + "/elsewhere/notification-status.json"));
        EXPECT_FALSE(fs::exists(root + "-real/integrated-auth/notification-status.json"));
    }
}

TEST(NotificationStatusFile, AFolderOfAnotherUserIsRefused)
{
    // Giving a folder to another user needs root, so the test is skipped for ordinary users.
    if (::geteuid() != 0) MOVRA_SKIP_LACKING(root) << "needs root to hand the folder to another user";
    Home home;
    const std::string root = home.root();
    makeFolder(root + "/integrated-auth");
    ::chmod(root.c_str(), 0700);
    // The mode stays 0700 and only the owner differs. Since root could write there regardless, the
    // refusal must come from a check of the owner and not from the file system.
    ASSERT_EQ(::chown((root + "/integrated-auth").c_str(), 65534, 65534), 0);
    EXPECT_EQ(ReceiverNotificationStatusFile::write(ReceiverNotificationState::quiet, root, 1).error(),
              ReceiverNotificationStatusFile::Error::noPermission);
}

TEST(NotificationStatusFile, AFailedRenameLeavesNoTemporaryFileBehind)
{
    Home home;
    const std::string root = home.root();
    // A non-empty directory occupies the target name, so a file cannot be renamed over it. Both
    // folders get valid modes, which lets the write pass the folder checks and fail at the last
    // step.
    makeFolder(root + "/integrated-auth/notification-status.json/occupied");
    ::chmod(root.c_str(), 0700);
    ::chmod((root + "/integrated-auth").c_str(), 0700);
    const auto result = ReceiverNotificationStatusFile::write(ReceiverNotificationState::banner, root, 1);
    ASSERT_FALSE(result);
    // Distinct from noPermission, which the tests above expect for a folder that was refused.
    EXPECT_EQ(result.error(), ReceiverNotificationStatusFile::Error::unknown);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(root + "/integrated-auth")) {
        left.push_back(entry.path().filename().string());
    }
    // Just the blocking directory remains, so the temporary file was removed on the failure path.
    EXPECT_EQ(left, std::vector<std::string>{"notification-status.json"});
}

TEST(NotificationPermission, TheFirstLaunchAsksOnceForQuietDeliveryAndRecordsIt)
{
    Fixture fixture;
    makeFolder(fixture.home.root() + "/integrated-auth");
    ::chmod(fixture.home.root().c_str(), 0700);
    // The fake starts at notDetermined, so this leads to a request; the request changes the
    // permission to provisional, and that is recorded as "quiet".
    fixture.notifications->prepareNotifications();
    // A second prepare during the check does nothing.
    fixture.notifications->prepareNotifications();
    ASSERT_TRUE(waitUntilPumping([&] { return !fixture.written.empty(); }));
    // Exactly one entry although prepare was called twice. The provisional bit is what asks for
    // quiet delivery.
    EXPECT_EQ(fixture.center->requests,
              (std::vector<unsigned>{ReceiverNotificationCenter::provisional | ReceiverNotificationCenter::alert
                                     | ReceiverNotificationCenter::sound}));
    EXPECT_EQ(fixture.center->attachCalls, 1);
    EXPECT_EQ(fixture.center->attachedTo.lock(), fixture.notifications->alerts());
    EXPECT_FALSE(fixture.notifications->alerts()->checking());
    EXPECT_EQ(readText(fixture.file()), R"({"observedAtMs":1700000000123,"status":"quiet","version":1})");

    // A later launch with a decided permission asks nothing.
    fixture.center->authorization = Authorization::denied;
    fixture.notifications->prepareNotifications();
    ASSERT_TRUE(waitUntilPumping([&] { return fixture.written.size() == 2; }));
    // Still the single request of the first launch, and the alerts are not attached a second time;
    // the denied permission is only recorded, as "off".
    EXPECT_EQ(fixture.center->requests.size(), 1U);
    EXPECT_EQ(fixture.center->attachCalls, 1);
    EXPECT_EQ(readText(fixture.file()), R"({"observedAtMs":1700000000123,"status":"off","version":1})");
}

TEST(NotificationPermission, AskingForBannersFollowsTheCurrentPermission)
{
    // The status column follows the permission after the request, not the request's answer. In
    // "quiet, still quiet" the fake answers true, yet "quiet" is written. Existing banners need no
    // request, and a denied permission leads to the settings callback in place of one.
    const struct {
        const char* name;
        Authorization before;
        Authorization after;
        std::vector<unsigned> requests;
        const char* status;
        bool settingsOpened;
    } cases[] = {
        {"quiet, granted", Authorization::provisional, Authorization::authorized,
         {ReceiverNotificationCenter::alert | ReceiverNotificationCenter::sound}, "banner", false},
        {"quiet, still quiet", Authorization::provisional, Authorization::provisional,
         {ReceiverNotificationCenter::alert | ReceiverNotificationCenter::sound}, "quiet", false},
        {"undecided", Authorization::notDetermined, Authorization::authorized,
         {ReceiverNotificationCenter::alert | ReceiverNotificationCenter::sound}, "banner", false},
        {"already banners", Authorization::authorized, Authorization::authorized, {}, "banner", false},
        {"denied", Authorization::denied, Authorization::denied, {}, "off", true},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Fixture fixture;
        makeFolder(fixture.home.root() + "/integrated-auth");
        ::chmod(fixture.home.root().c_str(), 0700);
        fixture.center->authorization = test.before;
        fixture.center->afterRequest = test.after;
        // Set by the callback, which the denied case alone is expected to run. It is read after
        // the state was written, when the flow has finished.
        bool settings = false;
        fixture.notifications->requestNotificationBanner([&] { settings = true; });
        ASSERT_TRUE(waitUntilPumping([&] { return !fixture.written.empty(); }));
        EXPECT_EQ(fixture.center->requests, test.requests);
        EXPECT_EQ(settings, test.settingsOpened);
        EXPECT_EQ(readText(fixture.file()),
                  std::string(R"({"observedAtMs":1700000000123,"status":")") + test.status + R"(","version":1})");
        EXPECT_EQ(fixture.center->attachCalls, 1);
    }
}

TEST(NotificationPermission, OnlyAnEmbeddedReceiverOfAKnownEnvironmentAsksAndWrites)
{
    // Asking and writing are separate decisions. A receiver whose environment is unknown still
    // asks the center, but there is no folder it could write to, so no file appears.
    const struct {
        const char* name;
        ReceiverNotifications::Context context;
        bool asks;
        bool writes;
    } cases[] = {
        {"standalone", {false, false, false, Environment::dev, {}, {}}, false, false},
        {"preview", {true, true, false, Environment::dev, {}, {}}, false, false},
        {"review", {true, false, true, Environment::production, {}, {}}, false, false},
        {"unknown environment", {true, false, false, Environment::unknown, {}, {}}, true, false},
        {"production", {true, false, false, Environment::production, {}, {}}, true, true},
    };
    // Copied, because the table is const and the home path is filled in per case.
    for (auto test : cases) {
        SCOPED_TRACE(test.name);
        Home home;
        // A non-empty home also keeps Fixture from replacing the context under test with its dev
        // default.
        test.context.home = home.path();
        Fixture fixture(test.context);
        // Both environments' folders exist with valid modes, so a write to the wrong one would
        // succeed and be noticed below.
        for (const char* folder : {"Movra Desktop Receiver", "Movra Receiver PROD"}) {
            makeFolder(home.root(folder) + "/integrated-auth");
            ::chmod(home.root(folder).c_str(), 0700);
        }
        fixture.notifications->prepareNotifications();
        fixture.notifications->refreshNotifications();
        // A context that does not ask calls nothing, not even later: the first call would count at once.
        if (test.asks) {
            // Prepare and refresh each ask once, so two calls mean both have reached the center.
            ASSERT_TRUE(waitUntilPumping([&] { return fixture.center->statusCalls >= 2; }));
        }
        // Lets work that is still queued run before the checks that nothing was written.
        TestSupport::pumpEvents();
        EXPECT_EQ(fixture.center->statusCalls > 0, test.asks);
        EXPECT_EQ(fs::exists(home.root("Movra Receiver PROD") + "/integrated-auth/notification-status.json"),
                  test.writes);
        EXPECT_FALSE(fs::exists(home.root("Movra Desktop Receiver") + "/integrated-auth/notification-status.json"));
    }
}

TEST(NotificationPermission, WithoutANotificationSystemNothingHappens)
{
    Fixture fixture({}, false);
    fixture.notifications->prepareNotifications();
    // The callback fails the test if it runs: with no center there is no denied permission that
    // could send the user to the settings.
    fixture.notifications->requestNotificationBanner([] { FAIL() << "no settings without a center"; });
    QCoreApplication::processEvents();
    EXPECT_TRUE(fixture.written.empty());
    EXPECT_FALSE(fixture.notifications->alerts()->attached());
}

// The shared folder is made by the desktop app, possibly after the receiver started.
TEST(NotificationPermission, AStateSeenBeforeTheSharedFolderExistsIsWrittenWhenItAppears)
{
    // Covers both ways the folder can appear: with the right mode at once, or too open at first
    // and tightened later.
    for (const bool looseFirst : {false, true}) {
        SCOPED_TRACE(looseFirst ? "made 0755, then 0700" : "made 0700");
        Fixture fixture;
        fixture.center->authorization = Authorization::provisional;
        // Only the root exists, so the state cannot be written and a watch for integrated-auth has
        // to start.
        makeFolder(fixture.home.root());
        fixture.notifications->prepareNotifications();
        ASSERT_TRUE(waitUntilPumping([&] { return fixture.notifications->watchingForFolder(); }));
        EXPECT_TRUE(fixture.written.empty());

        // Moves the clock after the first attempt. The file later shows 1700000005123, that is
        // 1700000000123 + 5000, so the time belongs to the write that succeeded and not to the
        // first look.
        fixture.nowMs += 5000;
        // Another folder appearing changes nothing.
        makeFolder(fixture.home.root() + "/other");
        TestSupport::pumpEvents();
        EXPECT_TRUE(fixture.written.empty());

        // Taken before the folder is created, so any higher count was caused by its appearance.
        const int asked = fixture.center->statusCalls;
        makeFolder(fixture.home.root() + "/integrated-auth", looseFirst ? 0755 : 0700);
        if (looseFirst) {
            // The folder's appearance asks the center again; its answer finds the folder too open.
            ASSERT_TRUE(waitUntilPumping([&] { return fixture.center->statusCalls > asked; }));
            TestSupport::pumpEvents();
            EXPECT_TRUE(fixture.written.empty());
            ::chmod((fixture.home.root() + "/integrated-auth").c_str(), 0700);
        }
        // In the loose case nothing but the change of mode happened since the last check, so the
        // watch has to react to that as well as to creation.
        ASSERT_TRUE(waitUntilPumping([&] { return !fixture.written.empty(); }));
        EXPECT_EQ(readText(fixture.file()), R"({"observedAtMs":1700000005123,"status":"quiet","version":1})");
        // Once the state is on disk the watch is no longer needed and has ended.
        EXPECT_FALSE(fixture.notifications->watchingForFolder());
    }
}

TEST(NotificationPermission, TheFolderWatchEndsWithItsOwner)
{
    // Counts this process's inotify descriptors: each entry in /proc/self/fd is a link, and one
    // for inotify reads "anon_inode:inotify". The error_code overload returns an empty path if a
    // descriptor has closed meanwhile, instead of throwing.
    const auto watches = [] {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
        }
        return count;
    };
    // The test compares against this baseline rather than zero, since the process may already hold
    // inotify descriptors of its own.
    const int before = watches();
    {
        Fixture fixture;
        fixture.center->authorization = Authorization::provisional;
        makeFolder(fixture.home.root());
        fixture.notifications->prepareNotifications();
        ASSERT_TRUE(waitUntilPumping([&] { return fixture.notifications->watchingForFolder(); }));
        // One watch costs exactly one descriptor; destroying the fixture at the end of the block
        // must give it back.
        EXPECT_EQ(watches(), before + 1);
    }
    EXPECT_EQ(watches(), before);
}

TEST(NotificationPermission, OpeningTheTrayReportsTheStateAgain)
{
    Fixture fixture;
    fixture.center->authorization = Authorization::authorized;
    makeFolder(fixture.home.root() + "/integrated-auth");
    ::chmod(fixture.home.root().c_str(), 0700);
    fixture.notifications->trayOpened();
    ASSERT_TRUE(waitUntilPumping([&] { return fixture.written.size() == 1; }));
    // The permission stays the same, so the new time in the file is what shows that opening the
    // tray writes again even without a change.
    fixture.nowMs = 1700000009000;
    fixture.notifications->trayOpened();
    ASSERT_TRUE(waitUntilPumping([&] { return fixture.written.size() == 2; }));
    EXPECT_EQ(readText(fixture.file()), R"({"observedAtMs":1700000009000,"status":"banner","version":1})");
    EXPECT_TRUE(fixture.center->requests.empty());
}

TEST(NotificationPermission, AClickOpensTheNamedHostsListAndAlwaysCompletes)
{
    Fixture fixture;
    const auto alerts = fixture.notifications->alerts();
    const struct {
        const char* name;
        std::optional<std::string> host;
        std::vector<ReceiverConnectionWizard::Host> opened;
    } cases[] = {
        {"codex", "codex", {ReceiverConnectionWizard::Host::codex}},
        {"claude", "claude", {ReceiverConnectionWizard::Host::claude}},
        {"missing", std::nullopt, {}},
        {"unknown", "all", {}},
        {"upper case", "Codex", {}},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // The fixture is shared by the cases, so hosts opened by the previous one are cleared
        // first.
        fixture.opened.clear();
        int completed = 0;
        // Completion must have run exactly once by the time didReceive returns, including for a
        // missing or unknown host. Opening the list may wait for the event loop, so it is checked
        // after events are processed. Host names match by exact case: "Codex" opens nothing.
        alerts->didReceive(test.host, [&] { ++completed; });
        EXPECT_EQ(completed, 1);
        QCoreApplication::processEvents();
        EXPECT_EQ(fixture.opened, test.opened);
    }
    EXPECT_EQ(alerts->willPresent(),
              ReceiverAttentionAlerts::banner | ReceiverAttentionAlerts::list | ReceiverAttentionAlerts::soundOption);
}

TEST(NotificationPermission, AnswersAfterTheOwnerIsGoneDoNothing)
{
    Home home;
    auto center = std::make_shared<FakeCenter>();
    {
        // Built directly rather than through Fixture, so that the owner can be destroyed while the
        // center and the home folder live on.
        ReceiverNotifications::Context context{true, false, false, Environment::dev, home.path(), {}};
        ReceiverNotifications notifications(context, center, [](ReceiverConnectionWizard::Host) {});
        makeFolder(home.root() + "/integrated-auth");
        ::chmod(home.root().c_str(), 0700);
        // The folder is ready, so a write would succeed. No events are processed between this call
        // and the end of the scope, so whatever it left for the event loop is delivered only after
        // the owner is gone.
        notifications.prepareNotifications();
    }
    // Gives such late work its chance to run; it must neither touch the destroyed object nor
    // create the file.
    QCoreApplication::processEvents();
    EXPECT_FALSE(fs::exists(home.root() + "/integrated-auth/notification-status.json"));
}
