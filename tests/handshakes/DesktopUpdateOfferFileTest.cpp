#include "handshakes/DesktopUpdateOffer.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

void put(const std::string& path, const std::string& bytes, mode_t mode = 0600)
{
    std::FILE* file = std::fopen(path.c_str(), "wbe");
    ASSERT_NE(file, nullptr);
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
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
    put(path, valid + std::string(1024 - valid.size(), ' '));
    EXPECT_TRUE(DesktopUpdateOffer::read(root));
    put(path, valid + std::string(1025 - valid.size(), ' '));
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "1025 bytes";
    put(path, valid, 0644);
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "mode 0644";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    put(root + "/elsewhere.json", valid);
    ASSERT_EQ(::symlink((root + "/elsewhere.json").c_str(), path.c_str()), 0);
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "symbolic link";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "FIFO";
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1)) << "a FIFO never blocks the read";

    ASSERT_EQ(::unlink(path.c_str()), 0);
    put(path, valid);
    ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
    EXPECT_EQ(DesktopUpdateOffer::read(root), std::nullopt) << "state root of mode 0755";
}
