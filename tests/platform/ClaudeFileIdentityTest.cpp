/*
 * Checks that a file's identity comes from the directory entry itself and shifts whenever the file
 * is touched, even when its bytes stay the same. Each test builds files in its own temporary
 * folder, reads identities from them and compares these as values, so no state passes between
 * tests.
 */
#include "platform/ClaudeFileIdentity.h"
#include "platform/SigningTestSupport.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <unordered_set>

using namespace SigningTestSupport;

TEST(ClaudeFileIdentity, SymbolicLinkIsDescribedNotFollowed)
{
    TempDir directory;
    writeFile(directory / "target", "bytes");
    ASSERT_EQ(::symlink((directory / "target").c_str(), (directory / "link").c_str()), 0);
    const auto target = ClaudeFileIdentity::read(directory / "target");
    const auto link = ClaudeFileIdentity::read(directory / "link");
    ASSERT_TRUE(target && link);
    EXPECT_TRUE(target->isRegular());
    EXPECT_FALSE(link->isRegular());
    // The link has its own inode, which shows that the read stopped at the link. A path with no
    // entry gives an empty result.
    EXPECT_NE(target->inode, link->inode);
    EXPECT_FALSE(ClaudeFileIdentity::read(directory / "missing"));
}

TEST(ClaudeFileIdentity, RewriteWithSameBytesOrChmodChangesTheIdentity)
{
    TempDir directory;
    const std::string path = directory / "file";
    writeFile(path, "same bytes");
    const auto original = ClaudeFileIdentity::read(path);
    ASSERT_TRUE(original);
    EXPECT_EQ(ClaudeFileIdentity::read(path), original);

    writeFile(path, "same bytes");
    const auto rewritten = ClaudeFileIdentity::read(path);
    ASSERT_TRUE(rewritten);
    EXPECT_EQ(rewritten->size, original->size);
    // Size and inode both survive the rewrite, so the inequality below has to come from another
    // field the identity holds.
    EXPECT_EQ(rewritten->inode, original->inode);
    EXPECT_NE(*rewritten, *original);

    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    const auto changedMode = ClaudeFileIdentity::read(path);
    ASSERT_TRUE(changedMode);
    EXPECT_NE(changedMode->mode, rewritten->mode);
    EXPECT_NE(*changedMode, *rewritten);
}

TEST(ClaudeFileIdentity, EqualIdentitiesKeyOneHashEntry)
{
    TempDir directory;
    writeFile(directory / "a", "a");
    writeFile(directory / "b", "b");
    std::unordered_set<ClaudeFileIdentity> set;
    set.insert(*ClaudeFileIdentity::read(directory / "a"));
    set.insert(*ClaudeFileIdentity::read(directory / "a"));
    set.insert(*ClaudeFileIdentity::read(directory / "b"));
    // Three inserts leave two entries: the second read of "a" hashes and compares equal to the
    // first, while "b" has the same one-byte size and still stays apart.
    EXPECT_EQ(set.size(), 2U);
}
