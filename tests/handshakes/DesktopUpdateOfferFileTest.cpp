/*
 * Checks the file-system side of a desktop update offer with real files in temporary folders:
 * which offer files are read, where a leftover installation folder lies and how it is removed. The
 * first test keeps one path and replaces what stands there step by step, so that a refusal comes
 * down to the one property just changed. The other two belong together: staleInstallation works
 * out a path from a caches folder and an identifier, and clearing removes what stands at that
 * path, or nothing when the identifier is refused.
 */
#include "handshakes/DesktopUpdateOffer.h"

#include "support/TempDir.h"
#include "support/TimeScale.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

// A failed ASSERT in here returns from put alone; the calling test is marked failed but runs on.
void put(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    // Sets the exact mode whatever the umask is, and also for a file that already existed, whose
    // mode fopen leaves as it was.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

} // namespace

// The receiver reads this file on its main thread: nothing planted there may
// block it or be trusted.
TEST(DesktopUpdateOfferFile, ReadLikeEveryOtherSharedFile)
{
    TestSupport::TempDir folder;
    const std::string root = folder / "Movra Desktop Receiver";
    ASSERT_EQ(::mkdir(root.c_str(), 0700), 0);
    const std::string path = root + "/desktop-update.json";
    const std::string valid = R"({"version":"2.4.0","build":"412"})";

    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "no file";
    put(path, valid);
    EXPECT_EQ(DesktopUpdateOffer::read(root), valid);
    // The JSON is 33 bytes, so 991 trailing spaces make exactly 1024, the largest size accepted
    // here; one more space is refused.
    put(path, valid + std::string(1024 - valid.size(), ' '));
    EXPECT_TRUE(DesktopUpdateOffer::read(root));
    put(path, valid + std::string(1025 - valid.size(), ' '));
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "1025 bytes";
    // The content is short and valid again, so only the read bits for group and others can cause
    // the refusal.
    put(path, valid, 0644);
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "mode 0644";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    // The link's target is itself valid and of mode 0600, so the link alone is what gets refused.
    put(root + "/elsewhere.json", valid);
    ASSERT_EQ(::symlink((root + "/elsewhere.json").c_str(), path.c_str()), 0);
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "symbolic link";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    // Nothing opens this FIFO for writing, so an ordinary blocking open for reading would hang
    // here.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "FIFO";
    EXPECT_LT(std::chrono::steady_clock::now() - before, TestSupport::scaled(std::chrono::seconds(1))) << "a FIFO never blocks the read";

    // The FIFO must go before put runs: opening it for writing would wait for a reader.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    put(path, valid);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "state root of mode 0755";
}

TEST(DesktopUpdateOfferFile, TheLeftoverInstallationFolderOnlyForTheAppsOwnIdentifiers)
{
    using DesktopUpdateOffer::staleInstallation;
    struct Case {
        std::string caches;
        std::string identifier;
        std::optional<std::string> folder;
    };
    const std::string fixture40(40, 'a');
    // Besides the two fixed names, a fixture suffix of 1 to 40 characters passes, as "a-0" does;
    // 41 characters, none, a capital or a slash do not. The caches folder must be absolute, and
    // its trailing slash is not doubled in the result.
    const std::vector<Case> cases{
        {"/home/a/.cache", "com.movra.web-desktop.prod",
         "/home/a/.cache/com.movra.web-desktop.prod/movra-update/Installation"},
        {"/home/a/.cache/", "com.movra.web-desktop.dev",
         "/home/a/.cache/com.movra.web-desktop.dev/movra-update/Installation"},
        {"/c", "com.movra.updater-fixture.a-0", "/c/com.movra.updater-fixture.a-0/movra-update/Installation"},
        {"/c", "com.movra.updater-fixture." + fixture40, "/c/com.movra.updater-fixture." + fixture40 + "/movra-update/Installation"},
        {"/c", "com.movra.updater-fixture." + fixture40 + "a", std::nullopt},
        {"/c", "com.movra.updater-fixture.", std::nullopt},
        {"/c", "com.movra.updater-fixture.A", std::nullopt},
        {"/c", "com.movra.updater-fixture.a/b", std::nullopt},
        {"/c", "com.movra.web-desktop.staging", std::nullopt},
        {"/c", "com.movra.web-desktop.Prod", std::nullopt},
        {"/c", "com.movra.web-desktop.prod ", std::nullopt},
        {"/c", "xcom.movra.web-desktop.prod", std::nullopt},
        {"", "com.movra.web-desktop.prod", std::nullopt},
        {".cache", "com.movra.web-desktop.prod", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.caches + " " + c.identifier);
        EXPECT_EQ(staleInstallation(c.caches, c.identifier), c.folder);
    }
}

TEST(DesktopUpdateOfferFile, ClearingTheLeftoverInstallationRemovesWhatIsThereAndNeverFollowsALink)
{
    TestSupport::TempDir temp;
    const std::string caches = temp / "cache";
    const std::string identifier = "com.movra.web-desktop.prod";
    // Dereferenced unchecked, so this relies on the pair being one that staleInstallation accepts.
    const std::string folder = *DesktopUpdateOffer::staleInstallation(caches, identifier);
    const std::string layer = std::filesystem::path(folder).parent_path();

    EXPECT_FALSE(DesktopUpdateOffer::clearStaleInstallation(caches, identifier)) << "nothing there";

    // A nested, non-empty tree, so removing only an empty directory would not be enough.
    std::filesystem::create_directories(folder + "/Movra Desktop.app/Contents");
    put(folder + "/Movra Desktop.app/Contents/Info.plist", "x");
    EXPECT_FALSE(DesktopUpdateOffer::clearStaleInstallation(caches, "com.movra.web-desktop.other"));
    EXPECT_TRUE(std::filesystem::exists(folder));
    EXPECT_TRUE(DesktopUpdateOffer::clearStaleInstallation(caches, identifier));
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(std::filesystem::exists(layer)) << "only the installation folder goes";

    // A plain file in its place goes too.
    put(folder, "x");
    EXPECT_TRUE(DesktopUpdateOffer::clearStaleInstallation(caches, identifier));
    // symlink_status looks at the entry itself, where exists on the path alone would follow a
    // link.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));

    const std::string target = temp / "elsewhere";
    // The target gets content of its own, so a removal that went through the link would show.
    std::filesystem::create_directories(target + "/kept");
    std::filesystem::create_directory_symlink(target, folder);
    EXPECT_TRUE(DesktopUpdateOffer::clearStaleInstallation(caches, identifier));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder)));
    EXPECT_TRUE(std::filesystem::exists(target + "/kept")) << "the link's target is left alone";
    // A dangling link is still something there.
    std::filesystem::create_directory_symlink(temp / "gone", folder);
    EXPECT_TRUE(DesktopUpdateOffer::clearStaleInstallation(caches, identifier));
}
