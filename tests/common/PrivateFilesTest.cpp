/*
 * Runs PrivateFiles against real files, links, FIFOs and folders, comparing the bytes or the Error
 * it returns. The fixture gives each of its tests a fresh directory held open as a descriptor, and
 * the calls under test mostly name entries relative to it. Counting the entries afterwards shows
 * whether a replacement left a temporary behind. Two mode rules are covered: a loose one that
 * takes owner-only modes, and an exact one that wants 0600 for files and 0700 for folders. Tests
 * that change the umask put it back before asserting, because it belongs to the whole process and
 * a failed ASSERT returns early.
 */
#include "common/PrivateFiles.h"
#include "support/SkipStatus.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace {

// mkdtemp creates the directory with mode 0700, and the exact-mode tests depend on that:
// replaceExact refuses a folder with any other mode.
class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X's in place, so this has to be a writable array, and it holds
        // the real path afterwards.
        char pattern[] = "/tmp/movra-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        dir_ = UniqueFd(::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_.valid());
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    // Plants a file with exactly the given mode. The mode passed to openat is cut down by the
    // umask (0640 under 077 would become 0600), so fchmod sets it again. A mode without owner
    // write, such as 0400, still works for a new name, because the mode does not limit the
    // descriptor that creates the file.
    void write(const std::string& name, const std::string& bytes, mode_t mode)
    {
        UniqueFd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::fchmod(fd.get(), mode), 0);
    }

    // Hidden names count too, so a leftover temporary whose name starts with a dot raises the
    // result. Only the two directory links are skipped.
    std::size_t entries() const
    {
        std::size_t count = 0;
        DIR* d = ::opendir(root_.c_str());
        while (auto* e = ::readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++count;
        }
        ::closedir(d);
        return count;
    }

    std::string root_;
    UniqueFd dir_;
};

} // namespace

TEST(PrivateFilesPaths, TheFinalComponentIsSpelledSoThatALinkThereIsSeen)
{
    // A trailing slash or "/." makes the system follow a link at the end of a path, which would
    // hide it from a no-follow check. These endings are therefore stripped: "/a/link//./" becomes
    // "/a/link". A path that is empty or ends in "." or ".." with no name to fall back on gives
    // nullopt, while the root stays "/".
    const struct {
        std::string path;
        std::optional<std::string> final;
    } cases[] = {
        {"/a/link", "/a/link"},   {"/a/link/", "/a/link"}, {"/a/link/.", "/a/link"}, {"/a/link//./", "/a/link"},
        {"/", "/"},               {"/a/..", std::nullopt},  {"/a/../", std::nullopt},
        {"..", std::nullopt},     {".", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(PrivateFiles::finalComponentPath(c.path), c.final);
    }
}

TEST_F(PrivateFilesTest, ReadChecksKindModeAndSize)
{
    write("ok.json", "12345", 0600);
    write("shared.json", "x", 0640);
    write("world.json", "x", 0604);
    ASSERT_EQ(::symlinkat("ok.json", dir_.get(), "link.json"), 0);
    // Opening a FIFO for reading normally waits for a writer, and none exists here. A read that
    // opened it that way would hang instead of returning notRegular.
    ASSERT_EQ(::mkfifoat(dir_.get(), "fifo.json", 0600), 0);
    ASSERT_EQ(::mkdirat(dir_.get(), "folder", 0700), 0);

    struct Case { const char* name; std::size_t max; std::expected<std::string, PrivateFiles::Error> result; };
    using PrivateFiles::Error;
    // The size limit is inclusive: the five bytes of ok.json pass with a limit of 5 and fail with
    // 4. A name that climbs out of the directory is badName, not missing.
    const Case cases[] = {
        {"ok.json", 5, "12345"},
        {"ok.json", 4, std::unexpected(Error::tooLarge)},
        {"shared.json", 10, std::unexpected(Error::wrongMode)},
        {"world.json", 10, std::unexpected(Error::wrongMode)},
        {"link.json", 10, std::unexpected(Error::symbolicLink)},
        {"fifo.json", 10, std::unexpected(Error::notRegular)},
        {"folder", 10, std::unexpected(Error::notRegular)},
        {"absent.json", 10, std::unexpected(Error::missing)},
        {"../ok.json", 10, std::unexpected(Error::badName)},
        {"", 10, std::unexpected(Error::badName)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrivateFiles::read(dir_.get(), c.name, c.max), c.result);
    }
}

TEST_F(PrivateFilesTest, ReadAllTakesTheWholeFileWhateverSizeWasHintedAndRefusesOnePastTheCap)
{
    write("f", "0123456789", 0600);
    // The hint is only a guess at the size and must not change the outcome; the cap alone decides.
    // Ten bytes pass with a cap of 10 for every hint, and fail with a cap of 9 even when the hint
    // of 4 or 0 lies below it.
    const struct {
        std::size_t hint;
        std::size_t cap;
        std::optional<std::string> read;
    } cases[] = {
        {10, 10, "0123456789"}, // as fstat told it
        {4, 10, "0123456789"},  // the file grew after fstat
        {30, 10, "0123456789"}, // it shrank
        {0, 10, "0123456789"},  {1, 10, "0123456789"},
        {10, 9, std::nullopt},  {4, 9, std::nullopt},  {0, 9, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "hint " << c.hint << ", cap " << c.cap);
        // Opened anew for each case, since reading moves the file offset and a shared descriptor
        // would start the next case at the end.
        UniqueFd fd(::openat(dir_.get(), "f", O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        const auto got = PrivateFiles::readAll(fd.get(), c.cap, c.hint);
        if (c.read) {
            EXPECT_EQ(got, *c.read);
        } else {
            EXPECT_EQ(got, std::unexpected(PrivateFiles::Error::tooLarge));
        }
    }
}

TEST(PrivateFilesStreams, AStreamWithoutAHintIsReadPastItsShortReadsToItsEnd)
{
    // Each read of a packet socket returns one packet: the first fills the
    // first byte asked for, the second falls short of the next request and
    // the third comes after it.
    int pair[2];
    // SOCK_SEQPACKET keeps packet boundaries and drops whatever part of a packet does not fit the
    // request. Getting all of "abcdef" thus also shows that the requests after the first had
    // grown: a one-byte request for "bc" would lose the "c".
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    UniqueFd reader(pair[0]);
    UniqueFd writer(pair[1]);
    for (const std::string_view packet : {"a", "bc", "def"}) {
        ASSERT_EQ(::write(writer.get(), packet.data(), packet.size()), static_cast<ssize_t>(packet.size()));
    }
    // With the writer closed, a read after the last packet returns 0. While it stayed open, the
    // reader would block waiting for more.
    writer.reset();
    EXPECT_EQ(PrivateFiles::readAll(reader.get(), 100), "abcdef");
}

TEST_F(PrivateFilesTest, ReadRefusesAnotherUsersFile)
{
    // As root, the files under /etc and /tmp itself would belong to the caller, so wrongOwner
    // could not arise.
    if (::geteuid() == 0) MOVRA_SKIP_LACKING(ordinaryUser) << "root owns everything it could plant here";
    UniqueFd etc(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(etc.valid());
    EXPECT_EQ(PrivateFiles::read(etc.get(), "hostname", 4096), std::unexpected(PrivateFiles::Error::wrongOwner));
    EXPECT_EQ(PrivateFiles::openDirectoryPath("/tmp", false).error(), PrivateFiles::Error::wrongOwner);
}

TEST_F(PrivateFilesTest, ReplaceWritesAPrivateFileAtomically)
{
    // A umask of 0 removes no bits, so the 0600 checked below has to come from replace itself and
    // not from the environment.
    const mode_t old = ::umask(0);
    auto first = PrivateFiles::replace(dir_.get(), "state.json", "{\"version\":1}");
    ::umask(old);
    ASSERT_TRUE(first);
    struct stat st {};
    ASSERT_EQ(::fstatat(dir_.get(), "state.json", &st, 0), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());

    ASSERT_TRUE(PrivateFiles::replace(dir_.get(), "state.json", "{\"version\":2}"));
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "state.json", 100), "{\"version\":2}");
    EXPECT_EQ(entries(), 1u) << "no temporary left behind";
}

TEST_F(PrivateFilesTest, ReplaceDoesNotWriteThroughALink)
{
    write("victim", "keep", 0600);
    ASSERT_EQ(::symlinkat("victim", dir_.get(), "state.json"), 0);
    ASSERT_TRUE(PrivateFiles::replace(dir_.get(), "state.json", "new"));
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "victim", 100), "keep");
    // The default read refuses links, so getting "new" back also shows that the link itself gave
    // way to a regular file.
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "state.json", 100), "new");
}

TEST_F(PrivateFilesTest, ReplaceOverADirectoryFailsAndCleansUp)
{
    ASSERT_EQ(::mkdirat(dir_.get(), "state.json", 0700), 0);
    EXPECT_EQ(PrivateFiles::replace(dir_.get(), "state.json", "x"), std::unexpected(PrivateFiles::Error::notRegular));
    // The one entry is the directory planted above, so the failed replacement left no temporary.
    EXPECT_EQ(entries(), 1u);
}

TEST_F(PrivateFilesTest, DirectoriesArePrivateAndNeverLinks)
{
    auto made = PrivateFiles::openDirectory(dir_.get(), "integrated-auth", true);
    ASSERT_TRUE(made);
    struct stat st {};
    ASSERT_EQ(::fstat(made->get(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_TRUE(PrivateFiles::openDirectory(dir_.get(), "integrated-auth", false));

    ASSERT_EQ(::mkdirat(dir_.get(), "open", 0755), 0);
    EXPECT_EQ(PrivateFiles::openDirectory(dir_.get(), "open", false).error(), PrivateFiles::Error::wrongMode);
    ASSERT_EQ(::symlinkat("integrated-auth", dir_.get(), "alias"), 0);
    EXPECT_EQ(PrivateFiles::openDirectory(dir_.get(), "alias", false).error(), PrivateFiles::Error::symbolicLink);
    EXPECT_EQ(PrivateFiles::openDirectory(dir_.get(), "absent", false).error(), PrivateFiles::Error::missing);

    // The whole path runs through /tmp, which an ordinary user does not own, so the ownership rule
    // cannot apply to every parent. Links are stricter: one in the middle of the path is refused
    // even when creation is allowed.
    EXPECT_TRUE(PrivateFiles::openDirectoryPath(root_ + "/integrated-auth", false));
    EXPECT_TRUE(PrivateFiles::openDirectoryPath(root_ + "/made-now", true));
    EXPECT_EQ(PrivateFiles::openDirectoryPath(root_ + "/alias/x", true).error(), PrivateFiles::Error::symbolicLink);
    EXPECT_EQ(PrivateFiles::openDirectoryPath("relative/path", false).error(), PrivateFiles::Error::badName);
}

TEST_F(PrivateFilesTest, RemoveToleratesAMissingFile)
{
    write("gone.json", "x", 0600);
    EXPECT_TRUE(PrivateFiles::remove(dir_.get(), "gone.json"));
    // The second call finds nothing and still succeeds: the result says that the name is gone, not
    // that this call removed it.
    EXPECT_TRUE(PrivateFiles::remove(dir_.get(), "gone.json"));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(PrivateFilesTest, ExactReadTakesOnlyARegularFileOfExactly0600)
{
    using PrivateFiles::Error;
    using PrivateFiles::Modes;
    // This file sits exactly on the 16384-byte limit used below and the next one is a single byte
    // over, which pins the limit as inclusive.
    write("ok.json", std::string(16384, 'x'), 0600);
    write("big.json", std::string(16385, 'x'), 0600);
    write("owner-read.json", "x", 0400);
    write("owner-all.json", "x", 0700);
    write("group.json", "x", 0640);
    ASSERT_EQ(::symlinkat("ok.json", dir_.get(), "link.json"), 0);
    ASSERT_EQ(::mkfifoat(dir_.get(), "fifo.json", 0600), 0);
    struct Case { const char* name; std::expected<std::size_t, Error> size; };
    const Case cases[] = {
        {"ok.json", 16384},
        {"big.json", std::unexpected(Error::tooLarge)},
        {"owner-read.json", std::unexpected(Error::wrongMode)},
        {"owner-all.json", std::unexpected(Error::wrongMode)},
        {"group.json", std::unexpected(Error::wrongMode)},
        {"link.json", std::unexpected(Error::symbolicLink)},
        {"fifo.json", std::unexpected(Error::notRegular)},
        {"absent.json", std::unexpected(Error::missing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = PrivateFiles::read(dir_.get(), c.name, 16384, Modes::exact);
        // Only the length is compared, so a mismatch reports a number and not 16 KB of text. An
        // error passes through unchanged.
        const std::expected<std::size_t, Error> size =
            read ? std::expected<std::size_t, Error>(read->size()) : std::unexpected(read.error());
        EXPECT_EQ(size, c.size);
    }
    // The loose rule still takes an owner-only file of another mode.
    EXPECT_TRUE(PrivateFiles::read(dir_.get(), "owner-read.json", 10, Modes::ownerOnly));
}

TEST_F(PrivateFilesTest, ExactDirectoriesAreExactly0700AndTheLastOneNeverALink)
{
    using PrivateFiles::Error;
    using PrivateFiles::Modes;
    ASSERT_EQ(::mkdirat(dir_.get(), "exact", 0700), 0);
    ASSERT_EQ(::mkdirat(dir_.get(), "narrow", 0700), 0);
    // Mode 0500 is owner-only yet narrower than 0700, so it separates the two rules: ownerOnly
    // opens this folder and exact refuses it.
    ASSERT_EQ(::fchmodat(dir_.get(), "narrow", 0500, 0), 0);
    ASSERT_EQ(::symlinkat("exact", dir_.get(), "alias"), 0);
    ASSERT_EQ(::mkdirat(dir_.get(), "exact/inner", 0700), 0);

    EXPECT_TRUE(PrivateFiles::openDirectory(dir_.get(), "exact", false, Modes::exact));
    EXPECT_EQ(PrivateFiles::openDirectory(dir_.get(), "narrow", false, Modes::exact).error(), Error::wrongMode);
    EXPECT_TRUE(PrivateFiles::openDirectory(dir_.get(), "narrow", false, Modes::ownerOnly));

    EXPECT_TRUE(PrivateFiles::openFinalDirectory(root_ + "/exact", Modes::exact));
    EXPECT_TRUE(PrivateFiles::openFinalDirectory(root_ + "/exact/", Modes::exact));
    // A link above the last folder is followed; the last folder itself is never a link.
    EXPECT_TRUE(PrivateFiles::openFinalDirectory(root_ + "/alias/inner", Modes::exact));
    EXPECT_EQ(PrivateFiles::openFinalDirectory(root_ + "/alias", Modes::exact).error(), Error::symbolicLink);
    EXPECT_EQ(PrivateFiles::openFinalDirectory(root_ + "/narrow", Modes::exact).error(), Error::wrongMode);
    EXPECT_EQ(PrivateFiles::openFinalDirectory(root_ + "/absent", Modes::exact).error(), Error::missing);
    EXPECT_EQ(PrivateFiles::openFinalDirectory("relative", Modes::exact).error(), Error::badName);

    // This umask strips owner write as well: 0700 without the bits of 0277 is 0500. Creation alone
    // would leave a folder that the exact rule rejects, so the mode has to be set after mkdir.
    const mode_t old = ::umask(0277);
    auto made = PrivateFiles::openDirectory(dir_.get(), "made", true, Modes::exact);
    ::umask(old);
    EXPECT_TRUE(made) << "a folder made under a narrow umask is still exactly 0700";
}

TEST_F(PrivateFilesTest, ExactReplaceWritesA0600FileAndLeavesNoTemporary)
{
    using PrivateFiles::Modes;
    // The last mask would turn a requested 0600 into 0400, so the result is right only if the mode
    // is set explicitly. From the second round on, the target already exists and is replaced.
    for (const mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0277}}) {
        SCOPED_TRACE(mask);
        const mode_t old = ::umask(mask);
        const auto written = PrivateFiles::replaceExact(dir_.get(), "receipt.json", "{\"v\":1}", 16384, ".update-");
        ::umask(old);
        ASSERT_TRUE(written);
        struct stat st {};
        ASSERT_EQ(::fstatat(dir_.get(), "receipt.json", &st, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(PrivateFiles::read(dir_.get(), "receipt.json", 16384, Modes::exact), "{\"v\":1}");
        EXPECT_EQ(entries(), 1u);
    }
    EXPECT_TRUE(PrivateFiles::replaceExact(dir_.get(), "receipt.json", std::string(16384, 'y'), 16384, ".update-"));
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "receipt.json", 16384, Modes::exact), std::string(16384, 'y'));
}

TEST_F(PrivateFilesTest, ExactReplaceLeavesAnUntrustedTargetAsItIs)
{
    using PrivateFiles::Error;
    using PrivateFiles::Modes;
    write("loose.json", "keep", 0644);
    write("victim", "keep", 0600);
    ASSERT_EQ(::symlinkat("victim", dir_.get(), "link.json"), 0);
    ASSERT_EQ(::mkfifoat(dir_.get(), "fifo.json", 0600), 0);
    write("big.json", std::string(101, 'x'), 0600);
    struct Case { const char* name; std::string bytes; Error error; };
    // The target is judged before it is replaced, so an existing file over the cap of 100 blocks
    // even a three-byte write. In the last case the target is absent and the new content itself is
    // one byte too long.
    const Case cases[] = {
        {"loose.json", "new", Error::wrongMode},
        {"link.json", "new", Error::symbolicLink},
        {"fifo.json", "new", Error::notRegular},
        {"big.json", "new", Error::tooLarge},
        {"fresh.json", std::string(101, 'n'), Error::tooLarge},
    };
    const auto before = entries();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PrivateFiles::replaceExact(dir_.get(), c.name, c.bytes, 100, ".update-"), std::unexpected(c.error));
    }
    EXPECT_EQ(entries(), before);
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "loose.json", 100), std::unexpected(Error::wrongMode));
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "victim", 100, Modes::exact), "keep");
    // Without following links, -1 means that not even a dangling link was created under this name.
    EXPECT_EQ(::faccessat(dir_.get(), "fresh.json", F_OK, AT_SYMLINK_NOFOLLOW), -1);
}

TEST_F(PrivateFilesTest, ExactReplaceRefusesAFolderThatIsNotExactly0700)
{
    ASSERT_EQ(::fchmod(dir_.get(), 0750), 0);
    EXPECT_EQ(PrivateFiles::replaceExact(dir_.get(), "receipt.json", "x", 100, ".update-"),
              std::unexpected(PrivateFiles::Error::wrongMode));
    ASSERT_EQ(::fchmod(dir_.get(), 0700), 0);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(PrivateFilesTest, LeftoverTemporariesNeverBlockTheNextExactWrite)
{
    // What an interrupted writer leaves: temporaries of every kind, including
    // ones a reader would refuse.
    write(".update-LEFTOVER.tmp", "half", 0600);
    write(".update-0000.tmp", "half", 0644);
    ASSERT_EQ(::mkfifoat(dir_.get(), ".update-FIFO.tmp", 0600), 0);
    ASSERT_TRUE(PrivateFiles::replaceExact(dir_.get(), "receipt.json", "whole", 100, ".update-"));
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "receipt.json", 100, PrivateFiles::Modes::exact), "whole");
    // The three leftovers plus the new file: the write neither reused nor cleared temporaries it
    // had not made.
    EXPECT_EQ(entries(), 4u);
}

TEST_F(PrivateFilesTest, AFailedExactWriteKeepsThePreviousFileAndRemovesItsTemporary)
{
    ASSERT_TRUE(PrivateFiles::replaceExact(dir_.get(), "receipt.json", "old", 100, ".update-"));
    // A file-size limit makes the write itself fail after the temporary exists.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // "longer" has six bytes, so the two-byte limit stops it partway. SIGXFSZ is ignored above
        // because by default it would kill the child before the write could return an error. The
        // limit is set in a child because an ordinary process cannot raise a lowered hard limit
        // again.
        const rlimit limit{2, 2};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto written = PrivateFiles::replaceExact(dir_.get(), "receipt.json", "longer", 100, ".update-");
        ::_exit(!written && written.error() == PrivateFiles::Error::io ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The child exits with 0 only when the replacement failed with Error::io, so an unexpected
    // success or another error fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "receipt.json", 100, PrivateFiles::Modes::exact), "old");
    EXPECT_EQ(entries(), 1u);
}
