#include "common/PrivateFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

class PrivateFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/movra-private-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        dir_ = UniqueFd(::open(pattern, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(dir_.valid());
    }
    void TearDown() override { std::system(("rm -rf '" + root_ + "'").c_str()); }

    void write(const std::string& name, const std::string& bytes, mode_t mode)
    {
        UniqueFd fd(::openat(dir_.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(::fchmod(fd.get(), mode), 0);
    }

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

TEST_F(PrivateFilesTest, ReadChecksKindModeAndSize)
{
    write("ok.json", "12345", 0600);
    write("shared.json", "x", 0640);
    write("world.json", "x", 0604);
    ASSERT_EQ(::symlinkat("ok.json", dir_.get(), "link.json"), 0);
    ASSERT_EQ(::mkfifoat(dir_.get(), "fifo.json", 0600), 0);
    ASSERT_EQ(::mkdirat(dir_.get(), "folder", 0700), 0);

    struct Case { const char* name; std::size_t max; std::expected<std::string, PrivateFiles::Error> result; };
    using PrivateFiles::Error;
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

TEST_F(PrivateFilesTest, ReadRefusesAnotherUsersFile)
{
    if (::geteuid() == 0) GTEST_SKIP() << "root owns everything it could plant here";
    UniqueFd etc(::open("/etc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(etc.valid());
    EXPECT_EQ(PrivateFiles::read(etc.get(), "hostname", 4096), std::unexpected(PrivateFiles::Error::wrongOwner));
    EXPECT_EQ(PrivateFiles::openDirectoryPath("/tmp", false).error(), PrivateFiles::Error::wrongOwner);
}

TEST_F(PrivateFilesTest, ReplaceWritesAPrivateFileAtomically)
{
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
    EXPECT_EQ(PrivateFiles::read(dir_.get(), "state.json", 100), "new");
}

TEST_F(PrivateFilesTest, ReplaceOverADirectoryFailsAndCleansUp)
{
    ASSERT_EQ(::mkdirat(dir_.get(), "state.json", 0700), 0);
    EXPECT_EQ(PrivateFiles::replace(dir_.get(), "state.json", "x"), std::unexpected(PrivateFiles::Error::notRegular));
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

    EXPECT_TRUE(PrivateFiles::openDirectoryPath(root_ + "/integrated-auth", false));
    EXPECT_TRUE(PrivateFiles::openDirectoryPath(root_ + "/made-now", true));
    EXPECT_EQ(PrivateFiles::openDirectoryPath(root_ + "/alias/x", true).error(), PrivateFiles::Error::symbolicLink);
    EXPECT_EQ(PrivateFiles::openDirectoryPath("relative/path", false).error(), PrivateFiles::Error::badName);
}

TEST_F(PrivateFilesTest, RemoveToleratesAMissingFile)
{
    write("gone.json", "x", 0600);
    EXPECT_TRUE(PrivateFiles::remove(dir_.get(), "gone.json"));
    EXPECT_TRUE(PrivateFiles::remove(dir_.get(), "gone.json"));
    EXPECT_EQ(entries(), 0u);
}
