/*
 * Exercises how a receiver settles on its state folder, takes the lock there and leaves small
 * records beside it. The tests run against real temporary folders and judge by what is left on
 * disk: modes, file text and whether anything was made at all. acquire answers with one of four
 * outcomes, Acquired, Held, Unavailable or Shared, and most of the tests turn on which one comes
 * back. An Acquired outcome carries an open descriptor, so a test has to keep it for as long as
 * the lock should count as taken. The message functions and argument checks are compared as plain
 * values, without touching the disk.
 */
#include "receiver/core/ReceiverSingleInstance.h"

#include "receiver/core/ReceiverEndpoints.h"
#include "common/UniqueFd.h"
#include "receiver/core/ReceiverTestBundle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace ReceiverSingleInstance;
using ReceiverTest::readText;
using ReceiverTest::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a link would be reported as itself rather than as its target. The mask keeps the
// sticky, setuid and setgid bits along with the permissions, so that a folder of mode 01777
// compares as 01777 and not as 0777.
mode_t modeOf(const std::string& path)
{
    // Zeroed because the result of lstat is not looked at: a missing path then reads as mode 0,
    // which matches none of the modes expected here, so the check fails instead of comparing
    // garbage.
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

} // namespace

// An explicit directory wins over the endpoint and even works without one, while "--preview"
// yields no root whatever else is given. A bad explicit directory (relative, the home folder
// itself, or without a value) gives no root even with the production endpoint: it does not fall
// back to that endpoint's default folder. Endpoints must match exactly, as one trailing slash on
// the development one shows.
TEST(ReceiverSingleInstance, RootFollowsTheEndpointOrAnExplicitDirectory)
{
    const std::string production(ReceiverEndpoints::productionConnect());
    const std::string web(ReceiverEndpoints::productionWeb());
    const std::string development(ReceiverEndpoints::development());
    const struct {
        ReceiverPersonality::Arguments arguments;
        std::optional<std::string> endpoint;
        std::optional<std::string> root;
    } cases[] = {
        {{"exe"}, production, "/Users/a/Library/Application Support/Movra Receiver PROD"},
        {{"exe"}, web, "/Users/a/Library/Application Support/Movra Receiver PROD"},
        {{"exe"}, development, "/Users/a/Library/Application Support/Movra Desktop Receiver"},
        {{"exe"}, development + "/", std::nullopt},
        {{"exe"}, std::nullopt, std::nullopt},
        {{"exe", "--preview"}, production, std::nullopt},
        {{"exe", "--preview", "--state-directory", "/r"}, production, std::nullopt},
        {{"exe", "--state-directory", "/r"}, std::nullopt, "/r"},
        {{"exe", "--state-directory", "/r"}, production, "/r"},
        {{"exe", "--state-directory", "r"}, production, std::nullopt},
        {{"exe", "--state-directory", "/Users/a"}, production, std::nullopt},
        {{"exe", "--state-directory"}, production, std::nullopt},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.back() + " " + test.endpoint.value_or("-"));
        EXPECT_EQ(root(test.arguments, test.endpoint, "/Users/a"), test.root);
    }
}

TEST(ReceiverSingleInstance, FirstLaunchCreatesThePrivateRootAndWritesItsPid)
{
    TemporaryDirectory directory;
    // The folders between the temporary directory and the root are not made here, so acquire has
    // to create the whole path, including a name with spaces.
    const std::string stateRoot = directory.path() + "/Library/Application Support/Movra Desktop Receiver";
    const auto outcome = acquire(stateRoot);
    ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
    // The outcome holds a bare descriptor. Handing it to an owner keeps the lock for the rest of
    // the test and closes it afterwards.
    const UniqueFd held(std::get<Acquired>(outcome).fd);
    EXPECT_EQ(modeOf(stateRoot), 0700U);
    EXPECT_EQ(modeOf(stateRoot + "/receiver-app.lock"), 0600U);
    // The comparison is exact: the pid in decimal, with no newline or other text around it.
    EXPECT_EQ(readText(stateRoot + "/receiver-app.lock"), std::to_string(::getpid()));
}

TEST(ReceiverSingleInstance, SecondLaunchSeesTheHolderAndItsPid)
{
    TemporaryDirectory directory;
    const auto first = acquire(directory.path());
    ASSERT_TRUE(std::holds_alternative<Acquired>(first));
    // Must stay alive across the second acquire. Were the descriptor closed first, the lock would
    // be free and the second call would get Acquired instead of Held.
    const UniqueFd held(std::get<Acquired>(first).fd);
    // flock belongs to the open file, so a second open in this process competes like another process.
    const auto second = acquire(directory.path());
    ASSERT_TRUE(std::holds_alternative<Held>(second));
    EXPECT_EQ(std::get<Held>(second).pid, ::getpid());
}

// Leading whitespace, a plus sign and a trailing newline are tolerated, but other trailing text is
// not: "12a" gives nothing rather than 12. The range ends at the largest 32-bit signed value, so
// 2147483647 passes and one more does not. Only the first 16 bytes count: the last case has 17
// digits ending in "12", and cutting it after 16 leaves the 1 that is expected.
TEST(ReceiverSingleInstance, HolderPidMustBeAPositiveDecimal)
{
    const struct {
        std::string bytes;
        std::optional<std::int32_t> pid;
    } cases[] = {
        {"123", 123},         {" 123\n", 123},  {"+7", 7},          {"0", std::nullopt},
        {"-5", std::nullopt}, {"", std::nullopt}, {"abc", std::nullopt}, {"12a", std::nullopt},
        {"2147483647", 2147483647}, {"2147483648", std::nullopt}, {"\xff\xfe", std::nullopt},
        {"   \n\t", std::nullopt},   {"0000000000000001", 1},   {"00000000000000012", 1},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.bytes);
        EXPECT_EQ(holderPid(test.bytes), test.pid);
    }
}

TEST(ReceiverSingleInstance, LinksAreRefusedForTheRootAndTheLockFile)
{
    TemporaryDirectory directory;
    const std::string real = directory.path() + "/real";
    // The target gets mode 0700 below so that it would be acceptable as a root by itself. A
    // refusal in the loop can then only come from the link.
    fs::create_directory(real);
    ::chmod(real.c_str(), 0700);
    fs::create_directory_symlink(real, directory.path() + "/link");
    // However it is spelled, the link is seen: nothing lands in its target.
    for (const char* spelling : {"/link", "/link/", "/link/.", "/link//", "/link/./"}) {
        SCOPED_TRACE(spelling);
        EXPECT_TRUE(std::holds_alternative<Unavailable>(acquire(directory.path() + spelling)));
        EXPECT_FALSE(recordPersonStop(directory.path() + spelling, 1, 2, "app_quit"));
        EXPECT_FALSE(recordServiceLockLoss(directory.path() + spelling, 1, 2));
        // Checked after every spelling, so neither a lock file nor either record may have slipped
        // through to the target.
        EXPECT_TRUE(fs::is_empty(real));
    }
    // The counterpart to the loop: the trailing "/." must not be refused for its own sake, only
    // when a link stands before it.
    const auto trailing = acquire(real + "/.");
    ASSERT_TRUE(std::holds_alternative<Acquired>(trailing)) << "a real folder spelled so is still that folder";
    const UniqueFd held(std::get<Acquired>(trailing).fd);

    // A planted link in place of the lock file must not let the receiver truncate its target.
    const std::string victim = directory.path() + "/victim";
    ReceiverTest::writeText(victim, "precious");
    const std::string root = directory.path() + "/root";
    fs::create_directory(root);
    fs::create_symlink(victim, root + "/receiver-app.lock");
    EXPECT_TRUE(std::holds_alternative<Unavailable>(acquire(root)));
    // A successful launch writes its pid into the lock file, so following the link would have
    // replaced this text. Its survival shows that the target was neither emptied nor written.
    EXPECT_EQ(readText(victim), "precious");

    ReceiverTest::writeText(directory.path() + "/file", "");
    // A regular file where the root should be is reported as Unavailable too, not as a folder to
    // be created.
    EXPECT_TRUE(std::holds_alternative<Unavailable>(acquire(directory.path() + "/file")));
}

TEST(ReceiverSingleInstance, RecordsHaveExactKeysAndSortedCompactText)
{
    TemporaryDirectory directory;
    ::chmod(directory.path().c_str(), 0700);
    // The folder was made private first because records are refused in a root that others can
    // reach. The text is compared byte for byte, so key order and the absence of spaces are part
    // of the format, and the time stays a whole number of milliseconds.
    ASSERT_TRUE(recordPersonStop(directory.path(), 42, 1700000000123, "tray_quit"));
    EXPECT_EQ(readText(directory.path() + "/receiver-person-stop.json"),
              R"({"atMs":1700000000123,"pid":42,"reason":"tray_quit","version":1})");
    EXPECT_EQ(modeOf(directory.path() + "/receiver-person-stop.json"), 0600U);
    ASSERT_TRUE(recordServiceLockLoss(directory.path(), 43, 5));
    // A lock loss has no reason key at all, rather than an empty one.
    EXPECT_EQ(readText(directory.path() + "/receiver-lock-loss.json"), R"({"atMs":5,"pid":43,"version":1})");
}

// Accepted reasons have 1 to 32 characters, and the samples allow lowercase letters and
// underscores but no capitals, hyphens or spaces. The limit is tested on both sides: 32 letters
// are written, 33 are not. A lone underscore is enough.
TEST(ReceiverSingleInstance, PersonStopReasonMustBeShortLowercaseWords)
{
    TemporaryDirectory directory;
    ::chmod(directory.path().c_str(), 0700);
    const struct {
        std::string reason;
        bool written;
    } cases[] = {{"app_quit", true},          {std::string(32, 'a'), true}, {std::string(33, 'a'), false},
                 {"", false},                 {"App_quit", false},          {"app-quit", false},
                 {"app quit", false},         {"_", true}};
    for (const auto& test : cases) {
        SCOPED_TRACE(test.reason);
        // Without this, the record of an earlier accepted reason would still be there and a
        // rejected one would look as if it had been written.
        fs::remove(directory.path() + "/receiver-person-stop.json");
        EXPECT_EQ(recordPersonStop(directory.path(), 1, 2, test.reason), test.written);
        EXPECT_EQ(fs::exists(directory.path() + "/receiver-person-stop.json"), test.written);
    }
}

TEST(ReceiverSingleInstance, ALockFileOthersCanReachIsRefusedAndARootOthersCanReachTakesNoRecord)
{
    // Another user who can open the lock file can hold it and keep every
    // receiver of the root from starting; a root others may read or pass
    // still holds a private lock file, but no record; in a root others can
    // write, any of them could replace the lock file or the open channel's
    // socket, so no receiver runs there.
    enum class Taken { acquired, unavailable, shared };
    // Write access for others decides first: a root of mode 0733 is Shared even though its lock
    // file is a proper 0600. Otherwise the lock file's own mode decides, so a 0755 root is fine
    // with a new lock file but Unavailable with one of mode 0644.
    const struct {
        const char* label;
        mode_t root;
        std::optional<mode_t> lock; // absent: no lock file yet
        Taken taken;
    } cases[] = {
        {"private root, new lock file", 0700, std::nullopt, Taken::acquired},
        {"private root and lock file", 0700, 0600, Taken::acquired},
        {"root open to others", 0755, std::nullopt, Taken::acquired},
        {"root open to the group", 0750, 0600, Taken::acquired},
        {"root others may pass through", 0701, 0600, Taken::acquired},
        {"root open to others, lock file others may read", 0755, 0644, Taken::unavailable},
        {"lock file others may read", 0700, 0644, Taken::unavailable},
        {"lock file the group may read", 0700, 0640, Taken::unavailable},
        {"root the group can write", 0770, std::nullopt, Taken::shared},
        {"root everyone can write", 0777, std::nullopt, Taken::shared},
        {"root everyone can write, sticky", 01777, std::nullopt, Taken::shared},
        {"root others can write but not list", 0733, 0600, Taken::shared},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        TemporaryDirectory directory;
        const std::string lock = directory.path() + "/receiver-app.lock";
        if (test.lock) {
            ReceiverTest::writeText(lock, "");
            ::chmod(lock.c_str(), *test.lock);
        }
        ::chmod(directory.path().c_str(), test.root);
        const auto outcome = acquire(directory.path());
        switch (test.taken) {
        case Taken::acquired: {
            ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
            // Lives only to the end of this case, so the record calls further down run without the
            // lock being held.
            const UniqueFd held(std::get<Acquired>(outcome).fd);
            EXPECT_EQ(modeOf(lock), 0600U);
            break;
        }
        case Taken::unavailable: EXPECT_TRUE(std::holds_alternative<Unavailable>(outcome)); break;
        case Taken::shared:
            ASSERT_TRUE(std::holds_alternative<Shared>(outcome));
            // The reported mode includes the sticky bit. On the root itself that bit does not
            // help: 01777 is still Shared.
            EXPECT_EQ(std::get<Shared>(outcome).mode, test.root);
            EXPECT_EQ(fs::exists(lock), test.lock.has_value()) << "nothing is made in a shared root";
            break;
        }
        // Left as it was found: nothing is repaired.
        EXPECT_EQ(modeOf(directory.path()), test.root);
        if (test.lock) {
            EXPECT_EQ(modeOf(lock), *test.lock);
        }
        // Stricter than the rule for starting, since any bit for group or others counts. A root of
        // 0701 gives 0701 & 077 = 1, so the lock is acquired there but both records are refused.
        const bool privateRoot = (test.root & 077) == 0;
        EXPECT_EQ(recordPersonStop(directory.path(), 1, 2, "app_quit"), privateRoot);
        EXPECT_EQ(recordServiceLockLoss(directory.path(), 1, 2), privateRoot);
    }
    // When the folder belongs to the current user the advice is chmod, which that user can carry
    // out. The mode is printed as four octal digits.
    EXPECT_EQ(sharedRootLine("/tmp/s", Shared{01777, ::getuid()}),
              "MovraDesktopReceiver: other users can write the state folder /tmp/s (mode 1777); the receiver does not "
              "start there. Make it private (chmod go-w) and start again.\n");
    // Adding 1 just gives a uid that is not the current one. The line then names the owner and
    // advises another folder, because only the owner could change the mode.
    EXPECT_EQ(sharedRootLine("/tmp/s", Shared{0700, ::getuid() + 1}),
              "MovraDesktopReceiver: other users can write the state folder /tmp/s (mode 0700, owned by uid "
                  + std::to_string(::getuid() + 1)
                  + "); the receiver does not start there. Use a folder of your own that others cannot write and "
                    "start again.\n");
    EXPECT_EQ(unavailableRootLine("/tmp/s"),
              "MovraDesktopReceiver: cannot take the lock in the state folder /tmp/s; the receiver does not start "
              "without it.\n");
}

TEST(ReceiverSingleInstance, ARootOthersCouldMoveAwayIsRefusedAndNeverMade)
{
    // Where others can change the names of the root's folder, any of them can
    // move the running root away; the next launch would make it again and
    // run a second receiver beside the first. The sticky bit leaves the root
    // to its owner.
    const struct {
        const char* label;
        mode_t folder;
        bool rootThere; // the person's own private root is already there
        bool refused;
    } cases[] = {
        {"folder everyone can write, no root yet", 0777, false, true},
        {"folder everyone can write, the root there", 0777, true, true},
        {"folder the group can write", 0770, true, true},
        {"folder others can write but not list", 0733, false, true},
        {"folder everyone can write, sticky", 01777, false, false},
        {"folder the group can write, sticky", 01770, true, false},
        {"private folder", 0700, false, false},
        {"folder others may read", 0755, true, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.label);
        TemporaryDirectory place;
        const std::string root = place.path() + "/state";
        if (test.rootThere) {
            // The root itself is private, so a refusal in these cases can come only from the
            // folder around it.
            ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
        }
        ASSERT_EQ(::chmod(place.path().c_str(), test.folder), 0);
        const auto outcome = acquire(root);
        if (test.refused) {
            ASSERT_TRUE(std::holds_alternative<Shared>(outcome));
            const auto& shared = std::get<Shared>(outcome);
            // The folder, mode and owner describe the parent that causes the refusal, not the
            // root, whose own mode would look fine in a message.
            EXPECT_EQ(shared.folder, place.path());
            EXPECT_EQ(shared.mode, test.folder);
            EXPECT_EQ(shared.owner, ::getuid());
            EXPECT_EQ(fs::exists(root), test.rootThere) << "no root is made there";
            if (test.rootThere) {
                EXPECT_TRUE(fs::is_empty(root)) << "nothing is made in it";
            }
        } else {
            ASSERT_TRUE(std::holds_alternative<Acquired>(outcome));
            const UniqueFd held(std::get<Acquired>(outcome).fd);
            EXPECT_EQ(modeOf(root), 0700U);
        }
        EXPECT_EQ(modeOf(place.path()), test.folder) << "nothing is repaired";
    }

    // Nor is a missing folder made on the way inside such a folder: it could
    // be moved away with the root in it.
    TemporaryDirectory place;
    ASSERT_EQ(::chmod(place.path().c_str(), 0777), 0);
    // Neither "Library" nor "state" exists, so the nearest existing folder is the one judged and
    // reported. The check has to come before the first mkdir, or "Library" would be left behind
    // and the folder would not be empty.
    const auto outcome = acquire(place.path() + "/Library/state");
    ASSERT_TRUE(std::holds_alternative<Shared>(outcome));
    EXPECT_EQ(std::get<Shared>(outcome).folder, place.path());
    EXPECT_TRUE(fs::is_empty(place.path()));

    // With a folder set, the line explains the danger of moving and does not suggest chmod, even
    // though the current user owns that folder.
    EXPECT_EQ(sharedRootLine("/tmp/p/s", Shared{0777, ::getuid(), "/tmp/p"}),
              "MovraDesktopReceiver: other users can write the state folder /tmp/p/s (they can move it away: its "
              "folder /tmp/p has mode 0777); the receiver does not start there. Use a folder of your own that others "
              "cannot write and start again.\n");
    // Mode 0755 gives write access to nobody but the owner, yet that owner is another user and can
    // rename what lies inside. This is why the uid is part of the message.
    EXPECT_EQ(sharedRootLine("/tmp/p/s", Shared{0755, ::getuid() + 1, "/tmp/p"}),
              "MovraDesktopReceiver: other users can write the state folder /tmp/p/s (they can move it away: its "
              "folder /tmp/p has mode 0755, owned by uid "
                  + std::to_string(::getuid() + 1)
                  + "); the receiver does not start there. Use a folder of your own that others cannot write and "
                    "start again.\n");
}

// root returns nothing both when no folder was given and when the given one is bad; this function
// separates the two. "/" and the home folder count as unusable although they are absolute. A later
// valid "--state-directory" does not rescue an earlier relative one, and with "--preview" the
// option is not complained about.
TEST(ReceiverSingleInstance, AStateFolderGivenButUnusableIsToldApart)
{
    const struct {
        ReceiverPersonality::Arguments arguments;
        bool unusable;
    } cases[] = {
        {{"exe"}, false},
        {{"exe", "--state-directory", "/r"}, false},
        {{"exe", "--state-directory", "r"}, true},
        {{"exe", "--state-directory", "./r"}, true},
        {{"exe", "--state-directory", "/"}, true},
        {{"exe", "--state-directory", "/Users/a"}, true},
        {{"exe", "--state-directory"}, true},
        {{"exe", "--state-directory", "r", "--state-directory", "/r"}, true},
        {{"exe", "--preview", "--state-directory", "r"}, false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.arguments.back());
        EXPECT_EQ(unusableRootGiven(test.arguments, "/Users/a"), test.unusable);
    }
}

TEST(ReceiverSingleInstance, PrivateWriteReplacesAtomicallyAndLeavesNoTemporary)
{
    TemporaryDirectory directory;
    ::chmod(directory.path().c_str(), 0700);
    // A stale temporary of an earlier attempt carries another UUID and blocks nothing.
    ReceiverTest::writeText(directory.path() + "/.x.json-00000000-0000-4000-8000-000000000000.tmp", "old");
    ASSERT_TRUE(writePrivateFile(directory.path(), "x.json", "one"));
    // The second write goes to a name that already exists, so it must replace the file rather than
    // fail or append.
    ASSERT_TRUE(writePrivateFile(directory.path(), "x.json", "two"));
    EXPECT_EQ(readText(directory.path() + "/x.json"), "two");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory.path())) ++entries;
    // The two entries are x.json and the stale temporary planted above. A temporary left by either
    // write would raise the count, and cleaning up the stale one would lower it.
    EXPECT_EQ(entries, 2U);
    // A missing folder is reported as failure, in contrast to acquire, which makes the folders it
    // needs.
    EXPECT_FALSE(writePrivateFile(directory.path() + "/missing", "x.json", "one"));
}
