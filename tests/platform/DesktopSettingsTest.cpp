/*
 * Checks how a settings page is matched to a program of the current desktop and how that program
 * is started. The lookup walks the desktop names in order and asks a locate function for each
 * candidate; the first test supplies its own, and the others go through the real PATH. Those two
 * replace environment variables, and one also changes the working folder, all of which belong to
 * the whole process, so guard objects put them back when the test ends.
 */
#include "platform/DesktopSettings.h"
#include "platform/SigningTestSupport.h"
#include "platform/Workspace.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>

using namespace SigningTestSupport;
using DesktopSettings::Command;
using DesktopSettings::Page;

namespace {

// Sets an environment variable for one test and puts the previous value back.
class VariableOverride final {
public:
    VariableOverride(const char* name, const std::string& value) : name_(name)
    {
        // The old value is copied before setenv runs, because the pointer from getenv may not stay
        // valid afterwards.
        if (const char* previous = std::getenv(name)) previous_ = previous;
        ::setenv(name, value.c_str(), 1);
    }
    ~VariableOverride()
    {
        // A variable that was set but empty comes back empty, while one that was absent is removed
        // again.
        if (previous_) ::setenv(name_, previous_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    VariableOverride(const VariableOverride&) = delete;
    VariableOverride& operator=(const VariableOverride&) = delete;

private:
    // Keeps the pointer and not a copy, so the name must outlive the object, as a string literal
    // does.
    const char* name_;
    std::optional<std::string> previous_;
};

TEST(DesktopSettings, TheSessionsDesktopChoosesItsOwnInstalledProgram)
{
    struct Case {
        const char* name;
        const char* desktop;
        std::set<std::string> installed;
        // Empty means that no program may be offered.
        std::optional<Command> expected;
    };
    const std::set<std::string> all{"gnome-control-center", "systemsettings", "systemsettings5", "xfce4-notifyd-config"};
    const Command gnome{"/bin/gnome-control-center", {"notifications"}};
    // Names are matched whole and without regard to case, from left to right. For "KDE:GNOME" with
    // just the GNOME program installed, both Plasma programs are looked up and missed, then GNOME
    // supplies the answer. A desktop whose own program is missing gets nothing, even if another
    // desktop's program is installed.
    const Case cases[] = {
        {"GNOME", "GNOME", all, gnome},
        {"Ubuntu's session", "ubuntu:GNOME", all, gnome},
        {"names without case", "gnome", all, gnome},
        {"Plasma 6", "KDE", all, Command{"/bin/systemsettings", {"kcm_notifications"}}},
        {"Plasma 5", "KDE", {"systemsettings5"}, Command{"/bin/systemsettings5", {"kcm_notifications"}}},
        {"Xfce's own program opens at the page", "XFCE", all, Command{"/bin/xfce4-notifyd-config", {}}},
        {"the first desktop named wins", "KDE:GNOME", all, Command{"/bin/systemsettings", {"kcm_notifications"}}},
        {"a later desktop when the first has no program", "KDE:GNOME", {"gnome-control-center"}, gnome},
        {"GNOME without its settings program", "GNOME", {"systemsettings"}, std::nullopt},
        {"a desktop with no known program", "Hyprland", all, std::nullopt},
        {"a name only close to a known one", "GNOME-Classic", all, std::nullopt},
        {"no desktop named", "", all, std::nullopt},
        {"empty names between separators", "::", all, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stands in for the PATH search, so the result depends on the row and not on what this
        // machine has installed.
        const auto locate = [&c](std::string_view program) -> std::optional<std::string> {
            if (!c.installed.contains(std::string(program))) return std::nullopt;
            return "/bin/" + std::string(program);
        };
        EXPECT_EQ(DesktopSettings::find(Page::notifications, c.desktop, locate), c.expected);
    }
}

TEST(DesktopSettings, OpensTheProgramFoundOnPathDetachedWithThePagesArgument)
{
    TempDir directory;
    std::filesystem::create_directories(directory / "bin");
    const std::string record = directory / "opened";
    // The script writes its arguments one per line to a side file and then renames it, so the
    // record is complete as soon as it exists.
    writeFile(directory / "bin/gnome-control-center",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".partial'\n/bin/mv '" + record + ".partial' '" +
                  record + "'\n",
              0755);
    // The relative entry comes first and must be passed over. The temporary folder comes before
    // the system ones, so a real program of the same name is not picked.
    VariableOverride path("PATH", "relative/bin:" + (directory / "bin") + ":/usr/bin:/bin");
    VariableOverride desktop("XDG_CURRENT_DESKTOP", "ubuntu:GNOME");

    const auto command = DesktopSettings::find(Page::notifications);
    ASSERT_TRUE(command);
    EXPECT_EQ(command->program, directory / "bin/gnome-control-center");
    ASSERT_TRUE(DesktopSettings::open(*command));
    ASSERT_TRUE(TestSupport::waitUntil([&] { return ::access(record.c_str(), F_OK) == 0; }));
    // One line means exactly one argument arrived.
    EXPECT_EQ(readFile(record), "notifications\n");
    // Started as the desktop starts a program: not left as a child of this process.
    int status = 0;
    // ECHILD says that this process has no children at all, running or ended; a child still
    // running would give 0 and an unreaped one its pid.
    EXPECT_TRUE(::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(DesktopSettings, NothingIsFoundOrStartedOutsideTheAbsoluteFoldersOfPath)
{
    TempDir directory;
    std::filesystem::create_directories(directory / "bin");
    writeFile(directory / "bin/gnome-control-center", "#!/bin/sh\n", 0755);
    writeFile(directory / "bin/not-executable", "#!/bin/sh\n", 0644);
    // Only a relative entry leads to the program: the working folder never supplies it.
    struct Folder {
        std::filesystem::path previous = std::filesystem::current_path();
        ~Folder() { std::filesystem::current_path(previous); }
    } folder;
    std::filesystem::current_path(directory.path());
    // With the working folder changed, this entry does lead to an executable file, so the program
    // is refused because the entry is relative and not because it is missing.
    VariableOverride path("PATH", "bin");
    VariableOverride desktop("XDG_CURRENT_DESKTOP", "GNOME");
    EXPECT_EQ(DesktopSettings::find(Page::notifications), std::nullopt);
    // A relative path given directly is refused too, both when searching and when launching.
    EXPECT_EQ(Platform::findProgram("bin/gnome-control-center"), std::nullopt);
    EXPECT_FALSE(Platform::launchProgram("bin/gnome-control-center", {}));
    // Here the path is absolute and the file exists, but its mode of 0644 has no execute bit.
    EXPECT_FALSE(Platform::launchProgram(directory / "bin/not-executable", {}));
}

} // namespace
