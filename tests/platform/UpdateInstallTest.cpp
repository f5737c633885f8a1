/*
 * Tests how an update is put in place: reading a bundle's build, passing a request to the helper,
 * exchanging the installed and staged trees, and removing the retired one. The first tests call
 * these steps directly on small unsigned bundles in a temporary folder. The later ones fork a
 * process that plays the app and starts the real helper, then watch the file system and /proc to
 * see what it did. Those need the order kept: the helper waits for the app's process id, swaps,
 * and relaunches if asked.
 */
#include "platform/UpdateInstall.h"

#include "UpdateTestArchives.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// Makes the least that these tests need: a plist with a build, a MacOS folder, and a marker whose
// text tells the trees apart after they have been moved.
void makeBundle(const std::string& bundle, const std::string& build, const std::string& marker)
{
    fs::create_directories(bundle + "/Contents/MacOS");
    UpdateTestArchives::writeText(bundle + "/Contents/Info.plist",
                                  "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleVersion</key>\n\t<string>" + build
                                      + "</string>\n</dict>\n</plist>\n");
    UpdateTestArchives::writeText(bundle + "/marker", marker);
}

TEST(UpdateInstallTest, ReadsTheBuildOnlyInTheFormTheBuildWrites)
{
    TestSupport::TempDir dir;
    const std::string bundle = dir / "B.app";
    fs::create_directories(bundle + "/Contents");
    const std::string plist = bundle + "/Contents/Info.plist";
    // An empty result means the plist is refused as a whole; nothing is repaired or guessed. The
    // last number has 20 digits and would still fit into 64 bits, whose maximum is
    // 18446744073709551615, so the accepted range is narrower than the type.
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases{
        {"<dict>\n\t<key>CFBundleVersion</key>\n\t<string>42</string>\n</dict>", 42},
        {"<key>CFBundleVersion</key><string>7</string>", 7},
        {"<key>CFBundleVersion</key>\n\t<string>042</string>", std::nullopt},
        {"<key>CFBundleVersion</key>\n\t<string>4 2</string>", std::nullopt},
        {"<key>CFBundleVersion</key>\n\t<string>42; rm -rf ~</string>", std::nullopt},
        {"<key>CFBundleVersion</key>\n\t<integer>42</integer>", std::nullopt},
        {"<key>CFBundleVersion</key>\n\t<string>42</string><key>CFBundleVersion</key><string>43</string>", std::nullopt},
        {"<key>CFBundleShortVersionString</key>\n\t<string>42</string>", std::nullopt},
        {"<key>CFBundleVersion</key>\n\t<string>12345678901234567890</string>", std::nullopt},
    };
    for (const auto& [text, build] : cases) {
        SCOPED_TRACE(text);
        UpdateTestArchives::writeText(plist, text);
        EXPECT_EQ(UpdateInstall::readBuild(bundle), build);
    }
    // The start of this file is a valid entry for build 7, so only its length of more than 70,000
    // bytes can be the reason for refusal.
    UpdateTestArchives::writeText(plist, "<key>CFBundleVersion</key><string>7</string>" + std::string(70'000, ' '));
    EXPECT_EQ(UpdateInstall::readBuild(bundle), std::nullopt);
    // The plist has to go first, because a link cannot be created over an existing file.
    fs::remove(plist);
    UpdateTestArchives::writeText(dir / "elsewhere", "<key>CFBundleVersion</key><string>7</string>");
    // The link leads to a text that would read as build 7, so the empty result shows that a linked
    // plist is not accepted.
    fs::create_symlink(dir / "elsewhere", plist);
    EXPECT_EQ(UpdateInstall::readBuild(bundle), std::nullopt);
}

TEST(UpdateInstallTest, TakesOnlyACompleteArgumentList)
{
    // Values stand at the even positions: 2 is the process id, 4 the bundle, 6 the staged bundle,
    // 8 the build and 10 the executable. The changes further down rely on these positions.
    const std::vector<std::string> good{"helper", "--pid", "123", "--bundle", "/a/B.app", "--staged", "/a/.s/B.app",
                                        "--build", "2", "--executable", "MovraDesktop"};
    // The views point into the given list and must not outlive it. A temporary list works below
    // because parsing ends within the same statement.
    auto view = [](const std::vector<std::string>& list) { return std::vector<std::string_view>(list.begin(), list.end()); };
    auto parsed = UpdateInstall::parseArguments(view(good));
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->pid, 123);
    EXPECT_FALSE(parsed->relaunch);
    UpdateInstall::Request request = *parsed;
    request.relaunch = true;
    // Sends the request through helperArguments and back, so the writer and the reader of the
    // argument list cannot drift apart unnoticed.
    auto again = UpdateInstall::parseArguments(view(UpdateInstall::helperArguments("helper", request)));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->relaunch);
    EXPECT_FALSE(again->foreground);
    EXPECT_EQ(again->staged, "/a/.s/B.app");
    request.foreground = true;
    again = UpdateInstall::parseArguments(view(UpdateInstall::helperArguments("helper", request)));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->relaunch && again->foreground);
    // In the foreground only as a relaunch, and each switch once.
    auto foregroundAlone = good;
    foregroundAlone.emplace_back("--foreground");
    EXPECT_FALSE(UpdateInstall::parseArguments(view(foregroundAlone)).has_value());
    // Here --foreground comes before --relaunch and is accepted, so the order of the switches does
    // not matter. Only the second --foreground added afterwards makes the list invalid.
    auto twice = foregroundAlone;
    twice.emplace_back("--relaunch");
    EXPECT_TRUE(UpdateInstall::parseArguments(view(twice)).has_value());
    twice.emplace_back("--foreground");
    EXPECT_FALSE(UpdateInstall::parseArguments(view(twice)).has_value());

    // Each pair replaces one argument of the good list. Process id 1 is refused although it is a
    // number, as are relative paths and a build with a leading zero or a sign; position 1 swaps a
    // known option for an unknown one.
    const std::vector<std::pair<std::size_t, std::string>> changes{
        {2, "1"}, {2, "x"}, {4, "relative/B.app"}, {6, "relative"}, {8, "02"}, {8, "-1"}, {1, "--unknown"}};
    for (const auto& [index, value] : changes) {
        SCOPED_TRACE(value);
        auto changed = good;
        changed[index] = value;
        EXPECT_FALSE(UpdateInstall::parseArguments(view(changed)).has_value());
    }
    auto shorter = good;
    // Leaves --executable as the last argument, without its value.
    shorter.pop_back();
    EXPECT_FALSE(UpdateInstall::parseArguments(view(shorter)).has_value());
}

TEST(UpdateInstallTest, SwapsInOneStepAndReplacesAnOlderRetiredTree)
{
    TestSupport::TempDir dir;
    const std::string bundle = dir / "B.app";
    // The staged bundle lies in a folder that is itself beside the installed bundle, which is the
    // one layout swap accepts.
    const std::string staged = dir / ".B.app.update-abcdef/B.app";
    makeBundle(bundle, "1", "old");
    makeBundle(staged, "2", "new");
    // A tree left by an earlier update already holds the retired name, so the swap has to clear it
    // to make room.
    makeBundle(bundle + ".retired", "0", "older");
    ASSERT_TRUE(UpdateInstall::swap(bundle, staged).has_value());
    EXPECT_EQ(UpdateInstall::readBuild(bundle), 2u);
    // The marker is "old", not "older": the bundle just replaced is kept and the earlier one is
    // gone.
    EXPECT_EQ(UpdateTestArchives::readAll(bundle + ".retired/marker"), "old");
    // The staging folder goes too, not just the bundle that was moved out of it.
    EXPECT_FALSE(fs::exists(dir / ".B.app.update-abcdef"));

    // A staged bundle anywhere but in a folder beside the bundle is refused.
    makeBundle(dir / "x/y/B.app", "3", "far");
    // This bundle exists but lies one folder too deep; the next one has the right depth but does
    // not exist. Both give badStaged, and the installed build stays 2.
    EXPECT_EQ(UpdateInstall::swap(bundle, dir / "x/y/B.app").error(), UpdateInstall::Error::badStaged);
    EXPECT_EQ(UpdateInstall::swap(bundle, dir / "missing/B.app").error(), UpdateInstall::Error::badStaged);
    EXPECT_EQ(UpdateInstall::readBuild(bundle), 2u);
}

TEST(UpdateInstallTest, TheRetiredTreeGoesOnceNothingRunsFromIt)
{
    TestSupport::TempDir dir;
    const std::string bundle = dir / "B.app";
    const std::string retired = bundle + ".retired";
    makeBundle(bundle, "2", "new");
    EXPECT_EQ(UpdateInstall::removeRetired(bundle), UpdateInstall::Retirement::absent);

    // A process of the old build (a receiver, a relay watcher) keeps it.
    makeBundle(retired, "1", "old");
    const std::string program = retired + "/Contents/MacOS/old-build";
    // A copy of sleep inside the tree gives a long-lived process whose executable belongs to the
    // old build.
    fs::copy_file("/bin/sleep", program);
    fs::permissions(program, fs::perms(0755));
    const pid_t old = ::fork();
    if (old == 0) {
        ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(old, 0);
    // Until exec has happened, the child still runs the test program and proves nothing about the
    // tree. The link in /proc holds a resolved path, so the expected one is made canonical too. A
    // failed read gives an empty path, which does not match.
    const auto runsFromTree = [&] {
        std::error_code error;
        return fs::read_symlink("/proc/" + std::to_string(old) + "/exe", error).string() == fs::canonical(program).string();
    };
    const bool ran = TestSupport::waitUntil(runsFromTree);
    // This is no ASSERT, because leaving the test here would skip the kill below and keep the
    // sleeping child alive.
    EXPECT_TRUE(ran);
    if (ran) {
        EXPECT_EQ(UpdateInstall::removeRetired(bundle), UpdateInstall::Retirement::inUse);
    }
    EXPECT_EQ(UpdateTestArchives::readAll(retired + "/marker"), "old");
    ::kill(old, SIGKILL);
    ::waitpid(old, nullptr, 0);

    // Processes that cannot be listed prove nothing.
    EXPECT_EQ(UpdateInstall::removeRetired(bundle, dir / "no-proc"), UpdateInstall::Retirement::failed);
    EXPECT_TRUE(fs::exists(retired + "/marker"));

    EXPECT_EQ(UpdateInstall::removeRetired(bundle), UpdateInstall::Retirement::removed);
    // symlink_status does not follow links, so even a dangling link at this name would be noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(retired)));
    EXPECT_EQ(UpdateTestArchives::readAll(bundle + "/marker"), "new");
}

// An install leaves only a folder at the retired name. Anything else there is
// someone else's: it stays as it is, what a link names is never reached, and
// it is told apart from a tree that could not be removed.
TEST(UpdateInstallTest, WhatNoInstallLeftAtTheRetiredNameIsLeftAloneAndNoFailure)
{
    using UpdateInstall::Retirement;
    TestSupport::TempDir dir;
    // The linked bundle and the plain file are the targets of the links below. Their content is
    // read again after every case to show that removal did not pass through a link.
    makeBundle(dir / "elsewhere.app", "1", "elsewhere");
    UpdateTestArchives::writeText(dir / "plain", "plain");
    // Each case has a bundle path of its own, so nothing left by one case can affect the next. The
    // function puts the object in question at the retired name.
    const struct {
        const char* name;
        std::string bundle;
        std::function<void(const std::string& retired)> place;
        Retirement outcome;
    } cases[] = {
        {"a link to a bundle", dir / "a/B.app",
         [&](const std::string& retired) { fs::create_directory_symlink(dir / "elsewhere.app", retired); },
         Retirement::foreign},
        {"a link to nothing", dir / "b/B.app",
         [&](const std::string& retired) { fs::create_symlink(dir / "nothing.app", retired); }, Retirement::foreign},
        {"a link to a file", dir / "c/B.app",
         [&](const std::string& retired) { fs::create_symlink(dir / "plain", retired); }, Retirement::foreign},
        {"a file", dir / "d/B.app",
         [](const std::string& retired) { UpdateTestArchives::writeText(retired, "a file"); }, Retirement::foreign},
        {"a pipe", dir / "e/B.app", [](const std::string& retired) { ::mkfifo(retired.c_str(), 0600); },
         Retirement::foreign},
        // The bundle's folder is a file: nothing can stand beside the bundle.
        {"a bundle path through a file", dir / "plain/B.app", [](const std::string&) {}, Retirement::absent},
        {"an empty folder", dir / "f/B.app", [](const std::string& retired) { fs::create_directory(retired); },
         Retirement::removed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string retired = UpdateInstall::retiredPath(c.bundle);
        struct stat before{};
        // In the absent case the bundle's parent is a plain file, so neither a bundle nor anything
        // at the retired name could be created.
        if (c.outcome != Retirement::absent) {
            makeBundle(c.bundle, "2", "new");
            c.place(retired);
            // lstat looks at the link itself, not at its target, which also makes it work for the
            // link to nothing.
            ASSERT_EQ(::lstat(retired.c_str(), &before), 0);
        }
        EXPECT_EQ(UpdateInstall::removeRetired(c.bundle), c.outcome);
        struct stat after{};
        if (c.outcome == Retirement::removed || c.outcome == Retirement::absent) {
            EXPECT_NE(::lstat(retired.c_str(), &after), 0);
        } else {
            ASSERT_EQ(::lstat(retired.c_str(), &after), 0) << "it was removed";
            // The same inode and mode show that the object was left in place, neither replaced by
            // a similar one nor given other permissions.
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
        }
        EXPECT_EQ(UpdateTestArchives::readAll(dir / "elsewhere.app/marker"), "elsewhere");
        EXPECT_EQ(UpdateTestArchives::readAll(dir / "plain"), "plain");
    }
}

// Forks an "app" that spawns the helper and ends once the test closes the
// returned descriptor (or at once, when `release` is false).
std::pair<pid_t, int> appSpawningHelper(const UpdateInstall::Request& request, bool release = false)
{
    // Both ends close on exec, so the helper inherits neither. If it kept the write end, the app
    // would wait on even after the test had closed its own.
    int gate[2];
    if (::pipe2(gate, O_CLOEXEC) != 0) return {-1, -1};
    const pid_t app = ::fork();
    if (app == 0) {
        ::close(gate[1]);
        UpdateInstall::Request mine = request;
        // The helper must wait for the forked process, whose id is known only here, so a pid set
        // by the caller is overwritten.
        mine.pid = ::getpid();
        const bool spawned = UpdateInstall::spawnHelper(UpdateInstall::helperArguments(MOVRA_UPDATE_HELPER, mine), environ)
                                 .has_value();
        char byte = 0;
        // Nothing is ever written to the pipe. The read blocks until the test closes the last
        // write end and then returns with end of file.
        if (release) (void)::read(gate[0], &byte, 1);
        ::_exit(spawned ? 0 : 1);
    }
    ::close(gate[0]);
    if (!release) {
        ::close(gate[1]);
        // There is nothing to release, so the caller gets -1 and has no descriptor to close.
        return {app, -1};
    }
    return {app, gate[1]};
}

// The helper for `bundle` runs: a process whose argument list is the helper's with that bundle.
bool helperRuns(const std::string& bundle)
{
    // Entries of /proc that are no processes have no command line; they give an empty text and do
    // not match.
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // A process that ends while its command line is read makes the read
        // fail, and the stream throw: it is not the helper we wait for.
        std::string line;
        try {
            std::ifstream in(entry.path() / "cmdline", std::ios::binary);
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;
        }
        // The arguments in a command line are separated by NUL bytes. With the NUL appended, the
        // first argument has to be the helper's whole path and not merely begin with it.
        if (line.starts_with(std::string(MOVRA_UPDATE_HELPER) + '\0')
            && line.find(std::string("\0--bundle\0") + bundle + '\0') != std::string::npos) {
            return true;
        }
    }
    return false;
}

TEST(UpdateInstallTest, TheHelperWaitsForTheAppToEndBeforeItSwaps)
{
    TestSupport::TempDir dir;
    const std::string bundle = dir / "B.app";
    const std::string staged = dir / ".B.app.update-abcdef/B.app";
    makeBundle(bundle, "1", "old");
    makeBundle(staged, "2", "new");
    UpdateInstall::Request request;
    request.bundle = bundle;
    request.staged = staged;
    request.build = 2;
    request.executable = "MovraDesktop";
    // The app is held at its pipe, which leaves time to look at the bundle while the app is known
    // to be running.
    const auto [app, release] = appSpawningHelper(request, true);
    ASSERT_GT(app, 0);
    // Without a running helper, the unchanged build checked next would say nothing about waiting.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return helperRuns(bundle); })) << "no helper";
    EXPECT_EQ(UpdateInstall::readBuild(bundle), 1u) << "swapped while the app still ran";
    ::close(release);
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    // The app exits with 0 only if it managed to spawn the helper.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The exchange and the retiring of the old tree are two steps: wait for both.
    const auto swapped = [&] {
        return UpdateInstall::readBuild(bundle) == 2u && UpdateInstall::readBuild(bundle + ".retired") == 1u;
    };
    // The result is not used, as the two checks that follow show which of the steps is missing if
    // the time runs out.
    TestSupport::waitUntil(swapped);
    EXPECT_EQ(UpdateInstall::readBuild(bundle), 2u);
    EXPECT_EQ(UpdateInstall::readBuild(bundle + ".retired"), 1u);
}

TEST(UpdateInstallTest, NoRelaunchWhenTheInstalledBuildIsNotTheOneAnnounced)
{
    TestSupport::TempDir dir;
    const std::string bundle = dir / "Movra Desktop.app";
    const std::string staged = dir / ".Movra Desktop.app.update-abcdef/Movra Desktop.app";
    // A real stand-in app that records its start, inside a staged tree of build 1.
    fs::copy(std::string(MOVRA_UPDATE_HOST_ROOT) + "/installed/Movra Desktop.app", bundle, fs::copy_options::recursive);
    // Copying a folder creates only the last part of the target path, so the parent has to be
    // there already.
    fs::create_directories(fs::path(staged).parent_path());
    fs::copy(bundle, staged, fs::copy_options::recursive);
    UpdateInstall::Request request;
    request.bundle = bundle;
    request.staged = staged;
    // The request announces build 2 although the staged tree is build 1. The swap still takes
    // place, but the build then installed is not the announced one, so there must be no relaunch.
    request.build = 2;
    request.executable = "MovraDesktop";
    request.relaunch = true;
    const pid_t app = appSpawningHelper(request).first;
    int status = 0;
    ASSERT_EQ(::waitpid(app, &status, 0), app);
    ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(bundle + ".retired"); }));
    // Whatever the helper relaunches, it does before it ends.
    ASSERT_TRUE(TestSupport::waitUntil([&] { return !helperRuns(bundle); }));
    // A missing record means something only now that the swap is done and the helper has ended;
    // checked earlier, it could simply have been too soon.
    EXPECT_FALSE(fs::exists(dir / "relaunch-record"));
}

TEST(UpdateInstallTest, TheRelaunchBringsTheWindowBackOnlyAfterTheInstallThePersonAskedFor)
{
    struct Case {
        bool foreground;
        std::string arguments; // as the relaunched stand-in records them
    };
    // The relaunch switch is expected both times; the foreground switch is added only when the
    // request asked for it.
    const std::vector<Case> cases{
        {false, "argument --movra-update-relaunch\n"},
        {true, "argument --movra-update-relaunch\nargument --movra-update-foreground\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.foreground);
        // A fresh folder for each case, so the record of the first relaunch cannot be taken for
        // that of the second.
        TestSupport::TempDir dir;
        const std::string bundle = dir / "Movra Desktop.app";
        const std::string staged = dir / ".Movra Desktop.app.update-abcdef/Movra Desktop.app";
        fs::copy(std::string(MOVRA_UPDATE_HOST_ROOT) + "/installed/Movra Desktop.app", bundle,
                 fs::copy_options::recursive);
        fs::create_directories(fs::path(staged).parent_path());
        fs::copy(bundle, staged, fs::copy_options::recursive);
        UpdateInstall::Request request;
        request.bundle = bundle;
        request.staged = staged;
        // Installed, staged and announced build are all 1, so the check that prevents a relaunch
        // in the test before passes here.
        request.build = 1;
        request.executable = "MovraDesktop";
        request.relaunch = true;
        request.foreground = c.foreground;
        const pid_t app = appSpawningHelper(request).first;
        int status = 0;
        ASSERT_EQ(::waitpid(app, &status, 0), app);
        const std::string record = dir / "relaunch-record";
        ASSERT_TRUE(TestSupport::waitUntil([&] { return fs::exists(record); }));
        // The record must begin with exactly these arguments followed by the build, so a
        // foreground switch where none was asked for would break the match. Lines after that are
        // left open.
        EXPECT_TRUE(UpdateTestArchives::readAll(record).starts_with(c.arguments + "build 1\n"))
            << UpdateTestArchives::readAll(record);
    }
}

} // namespace
