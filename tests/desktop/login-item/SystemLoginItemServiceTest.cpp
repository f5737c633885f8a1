/*
 * Runs the real login-item service against autostart files in a temporary config folder. The
 * fixture builds the entry for a fixed identifier, executable and argument; the tests write that
 * text, altered forms of it or a foreign file in its place, then check the status reported and
 * what registering or unregistering leaves on disk. The rule running through them is ownership: an
 * entry bearing the app's marker may be rewritten or removed, while another file at that path
 * stays as it is. The last test checks how the config home is chosen from the environment values.
 */
#include "desktop/login-item/LoginItemModel.h"
#include "desktop/login-item/SystemLoginItemService.h"
#include "platform/XdgAutostart.h"
#include "platform/XdgDesktopEntry.h"
#include "support/SkipStatus.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

constexpr const char* identifier = "com.movra.web-desktop.dev";
// The path contains a space, so the entry works only if it is quoted: after parsing it must come
// back as one argument and not two.
constexpr const char* executable = "/opt/Movra Desktop.app/Contents/MacOS/MovraDesktop";
constexpr const char* argument = "--movra-login-launch";

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// Creates the parent folders first, then replaces the whole file. Given the autostart path itself,
// it puts a plain file where the folder should be.
void writeFile(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class ThrowAwayConfig : public ::testing::Test {
protected:
    std::string folder() const { return config / "autostart"; }
    XdgAutostart::Autostart autostart(std::string exe = executable) const
    {
        return XdgAutostart::Autostart(folder(), identifier, identifier, "모브라", std::move(exe), argument);
    }
    // Opening the settings only records the folder in opened. The callback holds this, so the
    // service must not outlive the fixture.
    SystemLoginItemService service() { return SystemLoginItemService(autostart(), [this](const std::string& f) { opened = f; }); }
    std::string entryPath() const { return folder() + "/" + identifier + ".desktop"; }

    TestSupport::TempDir config;
    std::string opened;
};

// Changes the first match only and returns the text as it was if there is none.
std::string replaced(std::string text, const std::string& from, const std::string& to)
{
    const auto at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

TEST_F(ThrowAwayConfig, EveryStateOfTheAutostartEntryMapsToALoginItemStatus)
{
    const std::string ours = autostart().render();
    const std::string handWritten = "[Desktop Entry]\nType=Application\nName=Movra\nExec=\"" + std::string(executable) + "\"\n";
    struct Case {
        const char* label;
        std::function<void()> setUp;
        LoginItemStatus status;
    };
    // Three groups: our entry held off by either switch is requiresApproval; a file that is not
    // ours or no longer starts this app as written is notFound; a path where no folder can be is
    // unavailable. The hand-written text runs the same executable but lacks the marker. The
    // oversized file is our own text plus a comment line as long as the cap, so its size alone
    // disqualifies it.
    const std::vector<Case> cases{
        {"no config folder at all", [] {}, LoginItemStatus::notRegistered},
        {"empty autostart folder", [&] { std::filesystem::create_directories(folder()); }, LoginItemStatus::notRegistered},
        {"our entry", [&] { writeFile(entryPath(), ours); }, LoginItemStatus::enabled},
        {"ours, Hidden=true", [&] { writeFile(entryPath(), ours + "Hidden=true\n"); }, LoginItemStatus::requiresApproval},
        {"ours, switched off in GNOME",
         [&] { writeFile(entryPath(), replaced(ours, "X-GNOME-Autostart-enabled=true", "X-GNOME-Autostart-enabled=false")); },
         LoginItemStatus::requiresApproval},
        {"ours, another executable",
         [&] { writeFile(entryPath(), replaced(ours, "/opt/", "/home/old/")); }, LoginItemStatus::notFound},
        {"ours, without the login argument",
         [&] { writeFile(entryPath(), replaced(ours, " --movra-login-launch", "")); }, LoginItemStatus::notFound},
        {"ours, marker of another app",
         [&] { writeFile(entryPath(), replaced(ours, std::string("=") + identifier, "=com.other")); }, LoginItemStatus::notFound},
        {"written by hand", [&] { writeFile(entryPath(), handWritten); }, LoginItemStatus::notFound},
        {"unreadable text", [&] { writeFile(entryPath(), "Exec=\"unbalanced\n"); }, LoginItemStatus::notFound},
        {"over the size cap",
         [&] { writeFile(entryPath(), ours + "#" + std::string(XdgDesktopEntry::maxFileBytes, 'x') + "\n"); },
         LoginItemStatus::notFound},
        {"a link to our own text",
         [&] {
             // The target holds our exact text, so the link itself is what makes the entry
             // notFound.
             writeFile(config / "elsewhere.desktop", ours);
             std::filesystem::create_directories(folder());
             std::filesystem::create_symlink(config / "elsewhere.desktop", entryPath());
         },
         LoginItemStatus::notFound},
        {"autostart is a file", [&] { writeFile(folder(), "x"); }, LoginItemStatus::unavailable},
        {"config home is a file", [&] { std::filesystem::remove_all(config.path()); writeFile(config.path(), "x"); },
         LoginItemStatus::unavailable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Starts each case from an empty config folder; without it the entry of one case would
        // decide the status of the next.
        std::filesystem::remove_all(config.path());
        std::filesystem::create_directories(config.path());
        c.setUp();
        EXPECT_EQ(service().status(), c.status);
    }
    // The last case left a plain file at the fixture's path, so the folder is put back before the
    // fixture is torn down.
    std::filesystem::remove_all(config.path());
    std::filesystem::create_directories(config.path());
}

TEST_F(ThrowAwayConfig, RegisteringWritesAnEntryThatRunsTheAppAtLoginAndUnregisteringRemovesIt)
{
    auto system = service();
    ASSERT_TRUE(system.registerItem());
    EXPECT_EQ(system.status(), LoginItemStatus::enabled);
    // Parsed rather than compared as text: what counts is that the quoted command splits back into
    // exactly the executable and the argument.
    const auto entry = XdgDesktopEntry::parse(readFile(entryPath()), XdgAutostart::markerKey);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->exec, (std::vector<std::string>{executable, argument}));
    EXPECT_EQ(entry->type, "Application");
    struct stat info {};
    ASSERT_EQ(::stat(entryPath().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    ASSERT_TRUE(system.unregisterItem());
    EXPECT_FALSE(std::filesystem::exists(entryPath()));
    EXPECT_EQ(system.status(), LoginItemStatus::notRegistered);
    EXPECT_TRUE(system.unregisterItem()) << "nothing to remove is no failure";
    // An iterator over an empty folder equals the end iterator. The folder itself has to remain,
    // or constructing the iterator would throw.
    EXPECT_EQ(std::filesystem::directory_iterator(folder()), std::filesystem::directory_iterator{})
        << "no temporary file left behind";

    system.openSettings();
    EXPECT_EQ(opened, folder());
}

TEST_F(ThrowAwayConfig, OurEntryIsRepairedOrRemovedWhateverTheDesktopDidToIt)
{
    // The entry bears our marker but names an old executable, once hidden and once not. Neither
    // keeps it from being removed. Registering over a stale entry must restore the exact rendered
    // text.
    for (const char* extra : {"Hidden=true\n", ""}) {
        SCOPED_TRACE(extra);
        writeFile(entryPath(), replaced(autostart().render(), "/opt/", "/home/old/") + extra);
        auto system = service();
        ASSERT_TRUE(system.unregisterItem());
        EXPECT_FALSE(std::filesystem::exists(entryPath()));
        writeFile(entryPath(), replaced(autostart().render(), "/opt/", "/home/old/"));
        ASSERT_TRUE(system.registerItem());
        EXPECT_EQ(readFile(entryPath()), autostart().render());
    }
}

TEST_F(ThrowAwayConfig, AFileThePersonWroteIsNeverReplacedNorRemoved)
{
    // Hidden=true is there on purpose: in an entry of ours it would give requiresApproval, but
    // without the marker the status must remain notFound.
    const std::string handWritten =
        "[Desktop Entry]\nType=Application\nName=Movra\nExec=\"" + std::string(executable) + "\"\nHidden=true\n";
    writeFile(entryPath(), handWritten);

    // Keeps the choice in memory, so the model writes no preferences file and the disk shows only
    // what the service did.
    struct MemoryPreferences final : LoginItemPreferences {
        std::optional<bool> requested() const override { return choice; }
        void setRequested(std::optional<bool> value) override { choice = value; }
        bool attempted() const override { return tried; }
        void setAttempted(bool value) override { tried = value; }
        std::optional<bool> choice;
        bool tried = false;
    };
    LoginItemModel model(std::make_unique<SystemLoginItemService>(service()), std::make_unique<MemoryPreferences>(), true);
    EXPECT_EQ(model.status(), LoginItemStatus::notFound);
    EXPECT_TRUE(model.isOn()) << "the hand-written entry still starts the app";

    // No attempt is stored yet, so this ordinary launch does try to register. The service refuses
    // to overwrite the file, and the model reports that as registerFailed.
    model.configureDefault(false);
    EXPECT_EQ(model.failure(), LoginItemModel::Failure::registerFailed);
    EXPECT_EQ(readFile(entryPath()), handWritten);

    model.setEnabled(false);
    EXPECT_EQ(model.failure(), LoginItemModel::Failure::unregisterFailed);
    EXPECT_EQ(readFile(entryPath()), handWritten);
    EXPECT_EQ(std::filesystem::directory_iterator(folder())->path(), entryPath()) << "nothing else written";
}

TEST_F(ThrowAwayConfig, AnAutostartFolderThatCannotBeWrittenIsUnavailable)
{
    // Root is not bound by permission bits, so the read-only folder below would not stop it and
    // the test would prove nothing.
    if (::geteuid() == 0)
        MOVRA_SKIP_LACKING(ordinaryUser) << "root writes anywhere; runs as the unprivileged test user";
    std::filesystem::create_directories(folder());
    writeFile(entryPath(), autostart().render());
    // 0500 leaves the folder readable but not writable. Our intact entry can still be read, yet
    // the status is unavailable because no change could be carried out.
    ASSERT_EQ(::chmod(folder().c_str(), 0500), 0);
    auto system = service();
    EXPECT_EQ(system.status(), LoginItemStatus::unavailable);
    EXPECT_FALSE(system.unregisterItem());
    EXPECT_TRUE(std::filesystem::exists(entryPath()));
}

// An empty or relative config value counts as unset and falls back to .config under the home
// folder, where a trailing slash is not doubled. If the home folder is relative or absent as well,
// there is no config home at all.
TEST(XdgAutostartConfigHome, FollowsTheXdgRules)
{
    using XdgAutostart::configHome;
    EXPECT_EQ(configHome("/cfg", "/home/a"), "/cfg");
    EXPECT_EQ(configHome("relative", "/home/a"), "/home/a/.config");
    EXPECT_EQ(configHome("", "/home/a/"), "/home/a/.config");
    EXPECT_EQ(configHome(std::nullopt, "/home/a"), "/home/a/.config");
    EXPECT_EQ(configHome(std::nullopt, "home"), std::nullopt);
    EXPECT_EQ(configHome(std::nullopt, std::nullopt), std::nullopt);
}

} // namespace
