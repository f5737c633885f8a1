// The tray's desktop-update row: the offer file read through the handshake
// reader, against the build of the desktop app around the receiver.

#include "receiver/core/ReceiverDesktopUpdate.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using Environment = ReceiverHostPresentation::Environment;

namespace {

// The mode is set by chmod after the write, because the umask would narrow the mode of a new file
// and an existing file would keep its old one.
void writeText(const fs::path& path, const std::string& text, mode_t mode)
{
    fs::create_directories(path.parent_path());
    // The unnamed stream is destroyed at the end of this statement, so the text is flushed and the
    // file closed before its reader opens it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    ::chmod(path.c_str(), mode);
}

// An empty build leaves the CFBundleVersion key out altogether.
std::string infoPlist(const std::string& build)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>com.movra.web-desktop.dev</string>\n"
           + (build.empty() ? std::string() : "\t<key>CFBundleVersion</key>\n\t<string>" + build + "</string>\n")
           + "</dict>\n</plist>\n";
}

class ReceiverDesktopUpdateTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Parents come before children, and each folder gets 0700 whatever the umask. A state root
        // of 0755 is among the refused cases below, so the good offers depend on this mode.
        for (const auto& folder : {home, home / "Library", home / "Library/Application Support", stateRoot})
            fs::create_directories(folder), ::chmod(folder.c_str(), 0700);
        fs::create_directories(receiver / "Contents");
        desktopBuild("411");
    }
    void desktopBuild(const std::string& build) { writeText(desktop / "Contents/Info.plist", infoPlist(build), 0644); }
    void offer(const std::string& text, mode_t mode = 0600) { writeText(offerFile, text, mode); }
    // Makes a new object on each call, so title(0) reads the files as they are now. The test of
    // the five-second cache keeps one object instead.
    ReceiverDesktopUpdate row(Environment environment = Environment::dev, bool integrated = true) const
    {
        return ReceiverDesktopUpdate({integrated, false, false, environment, home.string(), receiver.string()});
    }

    // The order of these members matters: each path is built from ones declared above it, and
    // members are initialised in that order.
    TestSupport::TempDir dir;
    fs::path home = fs::path(dir.path()) / "home";
    fs::path stateRoot = home / "Library/Application Support/Movra Desktop Receiver";
    fs::path offerFile = stateRoot / "desktop-update.json";
    fs::path desktop = fs::path(dir.path()) / "Movra Desktop.app";
    fs::path receiver = desktop / "Contents/Helpers/Movra Desktop Receiver.app";
};

const std::string newer = "2.4.0 새 판 있음 — 지금 재시작해 설치";

TEST_F(ReceiverDesktopUpdateTest, ANewerOfferIsShownAndOnlyWhenTheReceiverIsTheEmbeddedOne)
{
    offer(R"({"build":"412","version":"2.4.0"})");
    EXPECT_EQ(row().title(0), newer);
    offer(R"({"build":"412","required":"1","version":"2.4.0"})");
    EXPECT_EQ(row().title(0), "2.4.0 업데이트 필요 — 지금 재시작해 설치");
    EXPECT_EQ(row(Environment::dev, false).title(0), std::nullopt);
    EXPECT_EQ(row(Environment::unknown).title(0), std::nullopt);
    EXPECT_EQ(row(Environment::production).title(0), std::nullopt) << "another environment's state root";
    desktopBuild("412");
    EXPECT_EQ(row().title(0), std::nullopt) << "not newer than the desktop app";
    desktopBuild("");
    EXPECT_EQ(row().title(0), "2.4.0 업데이트 필요 — 지금 재시작해 설치") << "no desktop build: any build shows";
}

TEST_F(ReceiverDesktopUpdateTest, FilesTheSharedFileRulesRefuseShowNothing)
{
    const std::string good = R"({"build":"412","version":"2.4.0"})";
    struct Case {
        std::string name;
        std::function<void()> make;
    };
    const std::vector<Case> cases{
        {"1025 bytes of valid JSON",
         [&] { offer(R"({"build":"412","version":"2.4.0")" + std::string(1025 - good.size(), ' ') + "}"); }},
        {"mode 0644", [&] { offer(good, 0644); }},
        {"a link to a good file",
         [&] {
             writeText(fs::path(dir.path()) / "elsewhere.json", good, 0600);
             fs::create_symlink(fs::path(dir.path()) / "elsewhere.json", offerFile);
         }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(offerFile.c_str(), 0600), 0); }},
        {"the build as a number", [&] { offer(R"({"build":412,"version":"2.4.0"})"); }},
        {"an extra key", [&] { offer(R"({"build":"412","extra":"1","version":"2.4.0"})"); }},
        {"a state root open to others", [&] { offer(good), ::chmod(stateRoot.c_str(), 0755); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the last case's file, link or FIFO. Writing through a leftover link would
        // change its target, and opening a leftover FIFO for writing would block until someone
        // read it.
        fs::remove(offerFile);
        ::chmod(stateRoot.c_str(), 0700);
        c.make();
        EXPECT_EQ(row().title(0), std::nullopt);
    }
    // 1024 bytes are still read.
    fs::remove(offerFile);
    ::chmod(stateRoot.c_str(), 0700);
    // good is 33 bytes long. The literal here is good without its closing brace, 32 bytes, so 1024
    // - 33 = 991 spaces and the brace bring it to exactly 1024. Spaces before the brace leave the
    // JSON valid, and the first refused case is the same text with one space more.
    offer(R"({"build":"412","version":"2.4.0")" + std::string(1024 - good.size(), ' ') + "}");
    EXPECT_EQ(row().title(0), newer);
}

TEST_F(ReceiverDesktopUpdateTest, TheFileIsReadAtMostEveryFiveSecondsUnlessTheClockWentBack)
{
    auto update = row();
    // The clock is in milliseconds. Finding no file is remembered too: the offer written next is
    // still unseen 4999 ms later and is read at 5000 ms.
    EXPECT_EQ(update.title(100'000), std::nullopt);
    offer(R"({"build":"412","version":"2.4.0"})");
    EXPECT_EQ(update.title(104'999), std::nullopt) << "cached";
    EXPECT_EQ(update.title(105'000), newer);
    fs::remove(offerFile);
    EXPECT_EQ(update.title(109'999), newer) << "cached";
    // 50'000 lies before the last read at 105'000. Judged by elapsed time alone, the old title
    // would stay until the clock had caught up again.
    EXPECT_EQ(update.title(50'000), std::nullopt) << "a clock set back reads again";
}

} // namespace
