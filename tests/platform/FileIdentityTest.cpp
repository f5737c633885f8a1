/*
 * Checks that FileIdentity tells apart states of a path that a look at the contents would miss: a
 * link and its target, a file before and after an identical rewrite, and a change of mode. Every
 * test works on new files in a temporary folder and compares whole identities, last of all as keys
 * of a hash set.
 */
#include "platform/FileIdentity.h"
#include "platform/SigningTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

using namespace SigningTestSupport;

TEST(FileIdentity, SymbolicLinkIsDescribedNotFollowed)
{
    TempDir directory;
    writeFile(directory / "target", "bytes");
    ASSERT_EQ(::symlink((directory / "target").c_str(), (directory / "link").c_str()), 0);
    const auto target = FileIdentity::read(directory / "target");
    const auto link = FileIdentity::read(directory / "link");
    ASSERT_TRUE(target && link);
    // The target is a regular file and the link is not, although opening either path would reach
    // the same bytes.
    EXPECT_TRUE(target->isRegular());
    EXPECT_FALSE(link->isRegular());
    EXPECT_NE(target->inode, link->inode);
    EXPECT_FALSE(FileIdentity::read(directory / "missing"));
}

TEST(FileIdentity, RewriteWithSameBytesOrChmodChangesTheIdentity)
{
    TempDir directory;
    const std::string path = directory / "file";
    writeFile(path, "same bytes");
    const auto original = FileIdentity::read(path);
    ASSERT_TRUE(original);
    // With nothing done in between, two reads must agree; otherwise the inequalities below would
    // mean nothing.
    EXPECT_EQ(FileIdentity::read(path), original);

    writeFile(path, "same bytes");
    const auto rewritten = FileIdentity::read(path);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, original->size);
    EXPECT_EQ(rewritten->inode, original->inode);
    // The file was rewritten in place with equal length, so neither size nor inode can reveal it.
    EXPECT_NE(*rewritten, *original);

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const auto changedMode = FileIdentity::read(path);
    ASSERT_TRUE(changedMode);
    EXPECT_NE(changedMode->mode, rewritten->mode);
    // Compared with the rewritten state and not the original, so the chmod alone accounts for the
    // difference.
    EXPECT_NE(*changedMode, *rewritten);
}

TEST(FileIdentity, EqualIdentitiesKeyOneHashEntry)
{
    TempDir directory;
    writeFile(directory / "a", "a");
    writeFile(directory / "b", "b");
    // Needs a hash that agrees with equality: equal identities with different hashes could both be
    // stored, giving 3 and not 2.
    std::unordered_set<FileIdentity> set;
    set.insert(*FileIdentity::read(directory / "a"));
    set.insert(*FileIdentity::read(directory / "a"));
    set.insert(*FileIdentity::read(directory / "b"));
    EXPECT_EQ(set.size(), 2U);
}
