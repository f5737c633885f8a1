/*
 * Checks unpacking and signature verification of update archives against archives that the tests
 * write themselves. Most tests write entries to one fixed archive path, unpack it into an empty
 * output folder and look at the result, the error or the files left behind. The output folder must
 * exist before unpacking, so tests that unpack more than once remove and recreate it in between.
 * The last test signs an archive and then varies the length, the key and the bytes one at a time.
 */
#include "platform/UpdateArchive.h"

#include "platform/update-helper/UpdateSigning.h"
#include "UpdateTestArchives.h"
#include "support/TempDir.h"

#include "platform/UpdatePolicy.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

namespace fs = std::filesystem;
namespace A = UpdateTestArchives;

namespace {

// The one top-level folder an archive may contain; extraction is told this name and refuses
// entries outside it.
const std::string top = "Movra Desktop.app";

class UpdateArchiveTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(::mkdir(out.c_str(), 0700), 0); }

    // Overwrites the previous archive at the same path, so one test can go through several.
    // Entries are stored in the order given, which matters where a test checks what came after a
    // refused one.
    std::string write(const std::vector<A::Entry>& entries, bool xz = true)
    {
        A::Writer writer(archive, xz);
        for (const auto& entry : entries) writer.add(entry);
        EXPECT_TRUE(writer.close());
        return archive;
    }
    // Opens the archive anew each time, so every extraction starts at its first byte. Default
    // limits apply unless a test passes its own.
    std::expected<void, UpdateArchive::Error> extract(const UpdateArchive::Limits& limits = {})
    {
        const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
        auto result = UpdateArchive::extract(fd, out, top, limits);
        ::close(fd);
        return result;
    }
    mode_t mode(const std::string& relative)
    {
        struct stat info {};
        // lstat describes the entry itself; following a link would report the mode of its target
        // instead.
        EXPECT_EQ(::lstat((out + "/" + relative).c_str(), &info), 0) << relative;
        return info.st_mode & 07777;
    }

    // Must stay declared before the two paths below, which are built from it: members are
    // initialised in the order of declaration.
    TestSupport::TempDir dir;
    const std::string archive = dir / "update.tar.xz";
    const std::string out = dir / "out";
};

TEST_F(UpdateArchiveTest, ExtractsFoldersAndFilesKeepingOnlyTheExecutableBit)
{
    for (const bool xz : {true, false}) {
        SCOPED_TRACE(xz ? "xz" : "plain tar");
        fs::remove_all(out);
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
        // The leading "./" and the trailing slash are both harmless spellings of the top folder
        // and have to be accepted. The odd modes are input for the checks below.
        write({A::folder("./" + top + "/", 0777), A::folder(top + "/Contents", 01777),
               A::file(top + "/Contents/tool", "#!/bin/sh\n", 06755), A::file(top + "/Contents/data", "d", 0666),
               A::file(top + "/Contents/private", "p", 0600)},
              xz);
        ASSERT_TRUE(extract().has_value());
        EXPECT_EQ(mode(top), 0755u);
        EXPECT_EQ(mode(top + "/Contents"), 0755u);
        // Set-id and sticky bits are gone, group and other never write.
        EXPECT_EQ(mode(top + "/Contents/tool"), 0755u);
        EXPECT_EQ(mode(top + "/Contents/data"), 0644u);
        // Modes are normalised, not just reduced: 0600 becomes 0644, because only the executable
        // bit is taken from the archive.
        EXPECT_EQ(mode(top + "/Contents/private"), 0644u);
        EXPECT_EQ(A::readAll(out + "/" + top + "/Contents/tool"), "#!/bin/sh\n");
    }
}

TEST_F(UpdateArchiveTest, RefusesEveryEntryThatCouldLeaveTheTree)
{
    using E = UpdateArchive::Error;
    // Links are refused even when they point inside the tree. The name formed by adding "x/y"
    // directly to the bundle name would pass a plain prefix comparison, so the match has to end at
    // a slash.
    const std::vector<std::tuple<std::string, A::Entry, E>> cases{
        {"climbs with ..", A::file(top + "/../escaped", "x"), E::traversal},
        {"climbs at the start", A::file("../escaped", "x"), E::traversal},
        {"a . component", A::file(top + "/./x", "x"), E::traversal},
        {"an empty component", A::file(top + "//x", "x"), E::traversal},
        {"absolute", A::file("/tmp/escaped", "x"), E::absolutePath},
        {"another top-level folder", A::file("Other.app/x", "x"), E::outsideBundle},
        {"a name that only starts like the bundle", A::file(top + "x/y", "x"), E::outsideBundle},
        {"a link that climbs", A::symlink(top + "/escape", "../../outside"), E::link},
        {"an absolute link", A::symlink(top + "/escape", "/etc"), E::link},
        {"a link inside the tree", A::symlink(top + "/inner", "Contents"), E::link},
        {"a hard link", A::hardlink(top + "/passwd", "/etc/passwd"), E::link},
        {"a device", A::device(top + "/null"), E::special},
    };
    for (const auto& [name, entry, error] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(out);
        ASSERT_EQ(::mkdir(out.c_str(), 0700), 0);
        // The bad entry sits between a valid folder and a valid file. That file must not appear
        // afterwards, which shows that extraction stops at the refusal instead of skipping the
        // entry.
        write({A::folder(top), entry, A::file(top + "/after", "x")});
        auto result = extract();
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), error);
        // This is where "../escaped" would land when resolved from the output folder.
        EXPECT_FALSE(fs::exists(dir / "escaped"));
        EXPECT_FALSE(fs::exists(out + "/" + top + "/after"));
    }
}

TEST_F(UpdateArchiveTest, StopsAtTheEntryAndSizeCaps)
{
    UpdateArchive::Limits limits;
    // The folder counts as an entry too, so folder, a and b make three. File sizes of 60 and 40
    // add up to the 100 bytes allowed.
    limits.maxEntries = 3;
    limits.maxBytes = 100;
    write({A::folder(top), A::file(top + "/a", std::string(60, 'a')), A::file(top + "/b", std::string(40, 'b'))});
    EXPECT_TRUE(extract(limits).has_value()); // exactly at both caps

    fs::remove_all(out);
    ::mkdir(out.c_str(), 0700);
    // Still three entries, but 60 + 41 = 101 bytes, so only the size cap can be the cause.
    write({A::folder(top), A::file(top + "/a", std::string(60, 'a')), A::file(top + "/b", std::string(41, 'b'))});
    EXPECT_EQ(extract(limits).error(), UpdateArchive::Error::tooLarge);

    fs::remove_all(out);
    ::mkdir(out.c_str(), 0700);
    // Four entries with three bytes in total, so only the entry cap can be the cause.
    write({A::folder(top), A::file(top + "/a", "a"), A::file(top + "/b", "b"), A::file(top + "/c", "c")});
    EXPECT_EQ(extract(limits).error(), UpdateArchive::Error::tooManyEntries);

    A::writeText(archive, "not an archive at all");
    EXPECT_EQ(extract(limits).error(), UpdateArchive::Error::notArchive);
}

TEST_F(UpdateArchiveTest, VerifiesTheArchiveBytesAgainstTheReleaseKey)
{
    write({A::folder(top), A::file(top + "/a", "a")});
    // Signing returns the archive's length along with the signature, and verification needs both.
    const auto signedArchive = UpdateSigning::signArchive(MOVRA_DEVELOPMENT_KEY_FILE, archive);
    ASSERT_TRUE(signedArchive.has_value());
    const auto signature = UpdateSignature::decodeSignature(signedArchive->signature);
    const auto key = DesktopUpdatePolicy::productKeys().at(0);
    const int fd = ::open(archive.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_TRUE(UpdateArchive::verify(fd, signedArchive->length, *signature, key).has_value());
    // One byte less than the file holds means it is longer than announced, which is reported as
    // tooLarge. One byte more than it holds fails as a bad signature instead.
    EXPECT_EQ(UpdateArchive::verify(fd, signedArchive->length - 1, *signature, key).error(), UpdateArchive::Error::tooLarge);
    EXPECT_EQ(UpdateArchive::verify(fd, signedArchive->length + 1, *signature, key).error(), UpdateArchive::Error::badSignature);
    auto other = key;
    // A single changed bit makes it a different key, while the archive and signature stay valid.
    other[5] ^= 0x20;
    EXPECT_EQ(UpdateArchive::verify(fd, signedArchive->length, *signature, other).error(), UpdateArchive::Error::badSignature);
    // One changed byte anywhere.
    char byte = 0;
    // The byte is changed in place through the same descriptor. The length still matches, so the
    // signature check is what has to notice it.
    ASSERT_EQ(::pread(fd, &byte, 1, 20), 1);
    byte = static_cast<char>(byte ^ 1);
    ASSERT_EQ(::pwrite(fd, &byte, 1, 20), 1);
    EXPECT_EQ(UpdateArchive::verify(fd, signedArchive->length, *signature, key).error(), UpdateArchive::Error::badSignature);
    ::close(fd);
}

} // namespace
