// The desktop app's update wiring without a network or a receiver: the feed
// comes from the signed content the build made, time from a clock the test
// moves. What is announced and remembered, what the person's refusals and
// switches do, the retries of failed background reads and what the log gets
// of them, and the old build an install left.

#include "desktop/updates/DesktopUpdates.h"

#include "UpdateTestSupport.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include "support/WaitUntil.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <utility>

namespace {

// Files of the update host's content, by URL; or a failure for every call.
class ContentTransport final : public Https::Transport {
public:
    // While set, get answers each call with this failure; resetting it lets later reads reach the
    // content again.
    std::optional<Https::Failure> failure;
    int calls = 0;

    std::expected<std::string, Https::Failure> get(std::string_view url, const Https::Limits&) override
    {
        // Counted before the failure is looked at, so failed reads count too. A download is not
        // counted, which makes this the number of feed reads.
        ++calls;
        if (failure) return std::unexpected(*failure);
        std::ifstream in(path(url), std::ios::binary);
        std::stringstream body;
        // A URL without a file gives an empty body, not a failure, since the stream simply has
        // nothing to copy.
        body << in.rdbuf();
        return body.str();
    }
    std::expected<std::uint64_t, Https::Failure> download(std::string_view, const std::string&,
                                                          const Https::Limits&) override
    {
        // No archive can be had here, so an install gets as far as its own feed read and then ends
        // in the failure notice.
        return std::unexpected(Https::Failure{Https::Error::connect, 0});
    }

private:
    static std::string path(std::string_view url)
    {
        // The host part is cut off by its length and not compared: the prefix followed by /good/x
        // becomes update-host/good/x under the build folder. A URL shorter than the prefix would
        // make substr throw.
        const std::string prefix = "https://" MOVRA_TEST_UPDATE_HOST;
        return std::string(MOVRA_BINARY_DIR) + "/update-host" + std::string(url.substr(prefix.size()));
    }
};

class DesktopUpdatesTest : public testing::Test {
protected:
    // Builds the object under test over the fixture's fakes, without starting it. The folder picks
    // the signed content whose feed is read; the interval, when given, replaces the one in the
    // bundle's information. The lambdas hold this, so a test can change the fixture's fields
    // between calls, and the object must go before the fixture does.
    std::unique_ptr<DesktopUpdates> make(const std::string& folder = "good",
                                         std::optional<std::int64_t> checkInterval = std::nullopt)
    {
        DesktopUpdaterController::Setup setup;
        setup.bundlePath = dir / "Movra Desktop.app";
        setup.transport = &transport;
        setup.extract = &UpdateArchive::extract;
        auto info = UpdateTestSupport::info(folder);
        if (checkInterval) info["MovraUpdateCheckInterval"] = PropertyList::Value{*checkInterval};
        auto updater = DesktopUpdaterController::create(info, setup);
        EXPECT_TRUE(updater.has_value());
        DesktopUpdates::System system;
        system.nowMs = [this] { return nowMs; };
        system.schedule = [this](std::chrono::milliseconds delay, std::function<void()> fire) {
            // Ids grow and are not used again, so a cancel called after its timer has fired finds
            // nothing to erase and cannot hit a later timer.
            const int id = ++next;
            // The due time is absolute: a delay of 300 s asked for at 1,000,000 ms is stored as
            // 1,300,000 ms.
            timers[id] = {nowMs + delay.count(), std::move(fire)};
            return [this, id] { timers.erase(id); };
        };
        system.background = [this](std::function<void()> work, std::function<void()> done) {
            // Unless held, work and completion run on the caller's stack, so a read begun by start
            // is over when start returns.
            if (holdBackground) {
                held.emplace_back(std::move(work), std::move(done));
                return;
            }
            work();
            done();
        };
        system.defaultsFolder = dir / "defaults";
        DesktopUpdates::Ui ui;
        ui.windowVisible = [this] { return visible; };
        ui.recording = [this] { return recording; };
        // The callback for the person's answer is dropped, so a sheet stays unanswered here and
        // just its title is kept.
        ui.announce = [this](const DesktopUpdateOffer::Announcement& announcement, bool,
                             std::function<void(bool)>) { shown.push_back(announcement.title); };
        ui.notice = [this](const std::string& title, const std::string&) { notices.push_back(title); };
        ui.exit = [this] { ++exits; };
        ui.log = [this](std::string_view line) { logged.emplace_back(line); };
        auto made = std::make_unique<DesktopUpdates>(std::move(system), std::move(ui), std::move(*updater), nullptr);
        made->setOfferFolder(dir / "state");
        return made;
    }
    // Moves the clock and fires what became due.
    void advance(std::chrono::seconds by)
    {
        // The whole step is taken at once, and a timer set while another fires counts from the new
        // time. An hourly timer that sets itself again fires once in a step of 7200 s, not twice,
        // so repeated reads have to be stepped through one gap at a time.
        nowMs += std::chrono::milliseconds(by).count();
        // A callback may add or cancel timers, which could spoil the iterator, so the search
        // begins again after each one and ends with a pass that fires nothing. Among the timers
        // that are due the lowest id goes first, not the earliest time.
        for (bool fired = true; fired;) {
            fired = false;
            for (auto it = timers.begin(); it != timers.end(); ++it) {
                if (it->second.first > nowMs) continue;
                auto fire = std::move(it->second.second);
                // Taken out of the map before it runs, so the timer is already spent if its
                // callback cancels it or sets the next one.
                timers.erase(it);
                fire();
                fired = true;
                break;
            }
        }
    }
    std::optional<std::string> announced() const
    {
        // Opens the defaults anew from the folder that make handed over, so the answer is what was
        // stored, not what the object under test remembers. A missing value and one that is no
        // string both give nothing.
        const auto value = DesktopUserDefaults(dir / "defaults").value(DesktopUpdates::announcedKey);
        return value && value->is_string() ? std::optional(value->get<std::string>()) : std::nullopt;
    }

    TestSupport::TempDir dir;
    ContentTransport transport;
    std::int64_t nowMs = 1'000'000;
    int next = 0;
    // By id: the due time on the test's clock in milliseconds, and the action to run then.
    std::map<int, std::pair<std::int64_t, std::function<void()>>> timers;
    // Background work waits in `held` until the test finishes it.
    bool holdBackground = false;
    // Each pair is the work and then its completion; a test may run the completion alone.
    std::vector<std::pair<std::function<void()>, std::function<void()>>> held;
    bool visible = true;
    bool recording = false;
    std::vector<std::string> shown;
    std::vector<std::string> notices;
    std::vector<std::string> logged;
    int exits = 0;

    std::vector<std::string> loggedWith(std::string_view words) const
    {
        std::vector<std::string> found;
        std::ranges::copy_if(logged, std::back_inserter(found),
                             [&](const std::string& line) { return line.find(words) != std::string::npos; });
        return found;
    }
};

const std::string sheetTitle = "모브라 0.2.0 새 판이 있습니다";

TEST_F(DesktopUpdatesTest, ASkippedAnnouncementIsNotRememberedAndComesWhenTheWindowBecomesKey)
{
    ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
    auto updates = make();
    visible = false;
    // The read ends inside start, so the offer is there at once while its announcement is held
    // back by the hidden window.
    updates->start();
    EXPECT_TRUE(updates->offer().has_value());
    EXPECT_TRUE(shown.empty()) << "the window is hidden";
    // Had the skipped announcement been stored, the later tries would take build 2 for one already
    // announced.
    EXPECT_EQ(announced(), std::nullopt);
    visible = true;
    recording = true;
    updates->windowBecameKey();
    EXPECT_TRUE(shown.empty()) << "not while the microphone is in use";
    recording = false;
    updates->windowBecameKey();
    EXPECT_EQ(shown, std::vector<std::string>{sheetTitle});
    // The build number is stored as text, now that the sheet was really shown.
    EXPECT_EQ(announced(), "2");
    updates->windowBecameKey();
    advance(std::chrono::seconds(3600));
    EXPECT_EQ(shown.size(), 1u) << "the same build is announced once";
    // One read at start and one at 3600 s; windowBecameKey tries the announcement again without
    // reading the feed.
    EXPECT_EQ(transport.calls, 2) << "the hourly read";
}

TEST_F(DesktopUpdatesTest, ABundleWithAShorterCheckIntervalReadsTheFeedThatOften)
{
    ASSERT_EQ(::mkdir((dir / "state").c_str(), 0700), 0);
    // Ten seconds in place of the usual hour: reads are due at 0, 10 and 20 s, and the step to 9 s
    // shows that none comes early.
    auto updates = make("good", 10);
    updates->start();
    EXPECT_EQ(transport.calls, 1) << "the read at start";
    advance(std::chrono::seconds(9));
    EXPECT_EQ(transport.calls, 1);
    advance(std::chrono::seconds(1));
    EXPECT_EQ(transport.calls, 2);
    advance(std::chrono::seconds(10));
    EXPECT_EQ(transport.calls, 3) << "and again at each interval";
}

TEST_F(DesktopUpdatesTest, WhileRecordingTheInstallIsRefusedWithTheNotice)
{
    auto updates = make();
    updates->start();
    recording = true;
    // The microphone is asked about before the feed is read, so the count stays at the one read
    // from start.
    updates->startUserUpdate();
    EXPECT_EQ(notices, std::vector<std::string>{"녹음 중에는 업데이트할 수 없습니다"});
    EXPECT_EQ(updates->preparedBuild(), std::nullopt);
    EXPECT_EQ(transport.calls, 1) << "nothing read for the refused install";
}

TEST_F(DesktopUpdatesTest, AnInstallAskedDuringABackgroundReadStartsWhenTheReadEnds)
{
    holdBackground = true;
    auto updates = make();
    updates->start();
    ASSERT_EQ(held.size(), 1u) << "the read at start is under way";
    updates->startUserUpdate();
    EXPECT_EQ(held.size(), 1u) << "the install waits for the read";
    // From here background work runs at once, so the install that done sets off goes through
    // within that call.
    holdBackground = false;
    // Both are taken out before they run, so held is empty again should the completion queue more
    // work.
    auto [work, done] = std::move(held.front());
    held.clear();
    work();
    done();
    // The install's own fresh read, then its download (which this transport refuses).
    EXPECT_EQ(transport.calls, 2);
    EXPECT_EQ(notices, std::vector<std::string>{"업데이트를 설치하지 못했습니다"});
}

TEST_F(DesktopUpdatesTest, AnInstallWithNothingNewerSaysSoAndDoesNotQuit)
{
    auto updates = make("older");
    updates->start();
    // The read succeeds but offers nothing, which is told apart from a failed read: the notice
    // says the app is current, and no quit begins.
    updates->startUserUpdate();
    EXPECT_EQ(notices, std::vector<std::string>{"모브라가 최신 판입니다"});
    EXPECT_EQ(updates->preparedBuild(), std::nullopt);
    EXPECT_FALSE(updates->quitting());
    EXPECT_EQ(exits, 0);
}

TEST_F(DesktopUpdatesTest, AutomaticChecksOffStopTheBackgroundReadsButNotThePersonsCheck)
{
    auto updates = make();
    ASSERT_TRUE(updates->automaticCheck());
    updates->toggleChecks(); // before the start: nothing is read yet
    EXPECT_EQ(transport.calls, 0);
    updates->start();
    // Two hours, well past the hourly read's time, bring neither a read at start nor one on the
    // timer.
    advance(std::chrono::seconds(7200));
    EXPECT_EQ(transport.calls, 0);
    updates->personCheck();
    EXPECT_EQ(transport.calls, 1);
    EXPECT_EQ(shown, std::vector<std::string>{sheetTitle}) << "the person's check answers with the offer";
    EXPECT_EQ(announced(), "2");
    updates->toggleChecks();
    // One read by the person and one from the switch.
    EXPECT_EQ(transport.calls, 2) << "switching on reads at once";
}

TEST_F(DesktopUpdatesTest, FailedBackgroundReadsAreRetriedThreeTimesFiveMinutesApart)
{
    auto updates = make();
    transport.failure = Https::Failure{Https::Error::connect, 0};
    updates->start();
    // Reads fall at 0, 300, 600 and 900 s; the fourth step, to 1200 s, adds none because the three
    // retries are used up.
    for (int i = 0; i < 4; ++i) advance(std::chrono::seconds(300));
    EXPECT_EQ(transport.calls, 4) << "the first read and three retries";
    // On to 3000 s, still short of the hour.
    advance(std::chrono::seconds(1800));
    EXPECT_EQ(transport.calls, 4);
    // The 600 s left bring the clock to 3600 s, where the hourly read is due even though the
    // retries ran out.
    advance(std::chrono::seconds(3600 - 3000));
    EXPECT_EQ(transport.calls, 5) << "the hourly read still comes";
    transport.failure.reset();
    updates->personCheck();
    EXPECT_EQ(notices, std::vector<std::string>{}) << "the person's check reached the feed";
    transport.failure = Https::Failure{Https::Error::connect, 0};
    updates->personCheck();
    EXPECT_EQ(notices, std::vector<std::string>{"업데이트를 확인하지 못했습니다"});
    const int before = transport.calls;
    // This is the gap after which a failed background read is retried, so a retry would be due by
    // now.
    advance(std::chrono::seconds(300));
    EXPECT_EQ(transport.calls, before) << "a failed read the person started is not retried";
}

TEST_F(DesktopUpdatesTest, ABackgroundReadThatKeepsFailingTheSameWayIsLoggedOnce)
{
    auto updates = make();
    transport.failure = Https::Failure{Https::Error::connect, 0};
    updates->start();
    for (int i = 0; i < 3; ++i) advance(std::chrono::seconds(300));
    // Four reads have failed by now, at 0, 300, 600 and 900 s; the hourly read at 3600 s is the
    // fifth.
    advance(std::chrono::seconds(3600 - 900));
    ASSERT_EQ(transport.calls, 5);
    EXPECT_EQ(loggedWith("update feed read failed").size(), 1u);
    transport.failure.reset();
    advance(std::chrono::seconds(3600));
    EXPECT_EQ(loggedWith("update feed read again").size(), 1u);
    // Of the five failures the first got a line of its own, and the other four are told as a
    // number once a read succeeds.
    EXPECT_NE(loggedWith("update feed read again").at(0).find("repeated 4 more times"), std::string::npos);
}

TEST_F(DesktopUpdatesTest, TheOldBuildAnInstallLeftGoesOnceNothingRunsFromIt)
{
    const std::string retired = dir / "Movra Desktop.app.retired";
    std::filesystem::create_directories(retired + "/Contents/MacOS");
    const std::string program = retired + "/Contents/MacOS/MovraDesktopReceiver";
    // A real program inside the retired tree gives the process started from it an executable path
    // in there.
    std::filesystem::copy_file("/bin/sleep", program);
    const pid_t old = ::fork();
    if (old == 0) {
        ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(old, 0);
    // Until exec is done the child's exe link still names the test's own program, and a start in
    // that gap could find nothing running from the retired tree. The link holds the resolved path,
    // hence the canonical one to compare it with.
    ASSERT_TRUE(TestSupport::waitUntil([&] {
        std::error_code error;
        return std::filesystem::read_symlink("/proc/" + std::to_string(old) + "/exe", error) ==
               std::filesystem::canonical(program);
    }));
    auto updates = make();
    updates->start();
    EXPECT_TRUE(std::filesystem::exists(program)) << "the old build's receiver still runs from it";
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);
    // The child was killed and reaped above, so nothing runs from the tree when the next try comes
    // due.
    advance(DesktopUpdates::retiredRetry);
    EXPECT_FALSE(std::filesystem::exists(retired));
    EXPECT_EQ(loggedWith("removed the build the last update replaced").size(), 1u);
    advance(DesktopUpdates::retiredRetry);
    // These words are also part of the removal's own line, so the single match is that line, and a
    // later one with the same words would make two.
    EXPECT_EQ(loggedWith("the build the last update replaced").size(), 1u) << "no try after the removal";
}

// No install took place: what stands at the retired name is no build of ours,
// or the removal never ran. Nothing is removed through a link, nothing is
// tried again, and no line says a removal failed.
TEST_F(DesktopUpdatesTest, WithNoRetiredBuildNoRemovalIsSaidToHaveFailed)
{
    const std::string retired = dir / "Movra Desktop.app.retired";
    const std::string elsewhere = dir / "elsewhere";
    // The tree behind the link: its marker would be lost if a removal went through the link.
    std::filesystem::create_directories(elsewhere + "/Contents/MacOS");
    std::ofstream(elsewhere + "/marker") << "elsewhere";
    const struct {
        const char* name;
        std::function<void()> place;
        // False holds the background work back, and the removal then gets its completion without
        // its work.
        bool workRuns;
        const char* line; // the one line logged, if any
    } cases[] = {
        {"a link to a folder", [&] { std::filesystem::create_directory_symlink(elsewhere, retired); }, true,
         "left alone"},
        {"a link to nothing", [&] { std::filesystem::create_symlink(dir / "nothing", retired); }, true, "left alone"},
        {"a file", [&] { std::ofstream(retired) << "a file"; }, true, "left alone"},
        {"a retired tree whose removal never ran", [&] { std::filesystem::create_directory(retired); }, false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one fixture, so the lines of the case before must not be counted.
        logged.clear();
        c.place();
        holdBackground = !c.workRuns;
        {
            auto updates = make();
            updates->start();
            if (!c.workRuns) {
                // The feed read at start, then the removal, whose worker went
                // before it started: only its answer arrives.
                ASSERT_EQ(held.size(), 2u);
                // Empties held before the jobs run, as their completions may queue more.
                auto jobs = std::exchange(held, {});
                jobs[0].first();
                jobs[0].second();
                jobs[1].second();
            }
            // Goes on to the time of another try, which could show up as a second line.
            advance(DesktopUpdates::retiredRetry);
        }
        holdBackground = false;
        // Picked by the retired path, which leaves out lines that do not name it.
        const auto lines = loggedWith(retired);
        if (c.line != nullptr) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_NE(lines.front().find(c.line), std::string::npos) << lines.front();
        } else {
            EXPECT_TRUE(lines.empty()) << lines.front();
        }
        EXPECT_TRUE(loggedWith("could not remove").empty());
        // symlink_status looks at the link itself, so the link to nothing counts as present too.
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(retired))) << "it was removed";
        EXPECT_TRUE(std::filesystem::exists(elsewhere + "/marker"));
        // Takes away the link, the file or the empty folder itself and leaves a link's target, so
        // the next case finds the name free.
        std::filesystem::remove(retired);
    }
}

} // namespace
