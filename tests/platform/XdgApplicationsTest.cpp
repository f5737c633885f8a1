/*
 * Checks how a desktop entry and the defaults in mimeapps.list are built, compared and written to
 * disk. The tests up to the fixture work on text alone: make or bundled validates an Application,
 * render turns it into an entry, inspect classifies existing bytes against it, and makeDefault
 * edits the text of a defaults list. The fixture tests run install in folders under a temporary
 * root, read the files back and ask desktop-file-validate and gio about them. Install answers with
 * two steps, first for the entry and then for the defaults list, and the second depends on the
 * first.
 */
#include "platform/XdgApplications.h"

#include "support/TempDir.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

using namespace XdgApplications;

// The space in the folder name matters: an unquoted Exec value would split this path into two
// arguments.
const std::string executable = "/opt/Movra Desktop.app/Contents/MacOS/MovraDesktop";

// Builds the Application most tests compare against; a test overrides just the field it varies.
// The result of make is dereferenced without a check, so the arguments must be ones make accepts.
Application app(std::vector<std::string> schemes = {"movra-dev"}, std::string exe = executable,
                std::string windowClass = "Movra Desktop")
{
    return *make("com.movra.web-desktop.dev", "Movra Desktop", std::move(exe), std::move(schemes), std::move(windowClass));
}

std::string slurp(const std::string& path)
{
    // A missing file yields an empty string rather than an error, so a comparison with non-empty
    // text also proves that the file exists.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the whole file. The temporary stream is flushed and closed at the end of the statement,
// so the text is on disk when the next call reads it. The parent folder has to exist already,
// because the stream does not create it and a failed open raises nothing.
void put(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs a shell command; its exit status and standard output.
std::pair<int, std::string> run(const std::string& command)
{
    std::string output;
    // The pipe carries standard output alone, which is why callers append 2>&1 when they want the
    // tools' error messages too.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return {-1, {}};
    std::array<char, 512> buffer{};
    while (std::fgets(buffer.data(), static_cast<int>(buffer.size()), pipe)) output += buffer.data();
    // The output is read to its end before pclose waits for the command, so the command cannot
    // block on a full pipe. The value returned is a wait status, not an exit code: it has to be
    // unpacked, and a command ended by a signal comes back as -1.
    const int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST(XdgApplications, RefusesWhatCannotBeWrittenIntoAnEntry)
{
    struct Case {
        const char* what;
        std::string identifier, name, exe;
        std::vector<std::string> schemes;
        std::string windowClass;
    };
    // Each row breaks a single rule and keeps the other fields valid, so a refusal can be traced
    // to that rule. The limits are probed from just above: nine schemes are too many, and a window
    // class of 257 bytes is one over the 256 allowed. Empty schemes and an empty window class are
    // not the reason for a refusal, since valid entries may lack them.
    const std::vector<Case> cases = {
        {"empty identifier", "", "Movra Desktop", executable, {}, ""},
        {"identifier part starting with a digit", "com.1movra.desktop", "Movra Desktop", executable, {}, ""},
        {"empty identifier part", "com..desktop", "Movra Desktop", executable, {}, ""},
        {"slash in the identifier", "com.movra/desktop", "Movra Desktop", executable, {}, ""},
        {"line feed in the name", "com.movra.desktop", "Movra\nDesktop", executable, {}, ""},
        {"relative executable", "com.movra.desktop", "Movra Desktop", "MovraDesktop", {}, ""},
        {"upper-case scheme", "com.movra.desktop", "Movra Desktop", executable, {"Movra-dev"}, ""},
        {"scheme with a space", "com.movra.desktop", "Movra Desktop", executable, {"movra dev"}, ""},
        {"scheme starting with a digit", "com.movra.desktop", "Movra Desktop", executable, {"1movra"}, ""},
        {"too many schemes", "com.movra.desktop", "Movra Desktop", executable,
         {"a", "b", "c", "d", "e", "f", "g", "h", "i"}, ""},
        {"line feed in the window class", "com.movra.desktop", "Movra Desktop", executable, {}, "Movra\nDesktop"},
        {"window class over 256 bytes", "com.movra.desktop", "Movra Desktop", executable, {}, std::string(257, 'M')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(make(c.identifier, c.name, c.exe, c.schemes, c.windowClass));
    }
    // The same scheme given twice is not an error; it collapses into one, so the entry does not
    // list a handler type twice.
    const auto made = make("com.movra.web-desktop.dev", "Movra Desktop", executable, {"movra-dev", "movra-dev"});
    ASSERT_TRUE(made);
    EXPECT_EQ(made->schemes, std::vector<std::string>{"movra-dev"});
    // The file name is the identifier with ".desktop" appended. The same name is later used as the
    // value in mimeapps.list.
    EXPECT_EQ(fileName(*made), "com.movra.web-desktop.dev.desktop");
}

TEST(XdgApplications, OnlyOurCurrentEntryIsKeptAndOnlyOursIsEverReplaced)
{
    const std::string ours = render(app());
    // Derives a variant of our entry by swapping one piece of text. The piece must occur in the
    // rendered entry: otherwise find returns npos and replace throws std::out_of_range, which
    // fails the test instead of silently comparing an unchanged text.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string text = ours;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    struct Case {
        const char* what;
        // No value means there is no file, while an empty string is a file with nothing in it. The
        // two lead to different states, absent and foreign.
        std::optional<std::string> bytes;
        EntryState state;
    };
    // Ownership rests on the marker key inside the main group. With the marker in place, a
    // difference in executable, schemes, window class or menu visibility makes the entry stale,
    // and an added Comment line leaves it current. Without it, with another identifier in it, or
    // with the marker moved under [Extra], the entry is foreign even though the rest of the text
    // is ours. Text that does not parse is foreign too, so a damaged file is not taken for one we
    // may replace.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, EntryState::absent},
        {"our entry as written", ours, EntryState::current},
        {"ours with a comment the person added", ours + "Comment=mine\n", EntryState::current},
        {"ours naming another location", render(app({"movra-dev"}, "/old/MovraDesktop")), EntryState::stale},
        {"ours declaring other schemes", render(app({"movra-dev", "movra-prod"})), EntryState::stale},
        {"ours declaring no scheme", render(app({})), EntryState::stale},
        {"ours naming another window class", render(app({"movra-dev"}, executable, "MovraDesktop")), EntryState::stale},
        {"ours from before it named a window class", replaced("StartupWMClass=Movra Desktop\n", ""), EntryState::stale},
        {"ours kept out of menus", replaced("Terminal=false\n", "Terminal=false\nNoDisplay=true\n"), EntryState::stale},
        {"without our marker", replaced("X-Movra-Application=com.movra.web-desktop.dev\n", ""), EntryState::foreign},
        {"another app's marker", replaced("=com.movra.web-desktop.dev\n", "=com.example.other\n"), EntryState::foreign},
        {"our marker in another group only",
         replaced("X-Movra-Application=com.movra.web-desktop.dev\n", "[Extra]\nX-Movra-Application=com.movra.web-desktop.dev\n"),
         EntryState::foreign},
        {"malformed", "[Desktop Entry]\nthis is no key\n", EntryState::foreign},
        {"empty file", std::string(), EntryState::foreign},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(inspect(c.bytes, app()), c.state);
    }
}

// A helper's entry, made from the one its bundle carries, ties its windows
// and scheme to it but stays out of menus, and one listed there is stale.
TEST(XdgApplications, AHelpersEntryIsKeptOutOfMenus)
{
    // MimeType mixes a scheme handler with an ordinary type, and Exec names a bare program. The
    // checks below show what becomes of each.
    const std::string carried = "[Desktop Entry]\nType=Application\nName=Movra Desktop Receiver\n"
                                "Exec=MovraDesktopReceiver %u\nNoDisplay=true\nStartupWMClass=Movra Desktop Receiver\n"
                                "MimeType=x-scheme-handler/movra-desktop-receiver;text/plain;\n";
    const std::string helperExecutable =
        "/opt/Movra Desktop.app/Contents/Helpers/Movra Desktop Receiver.app/Contents/MacOS/MovraDesktopReceiver";
    // The scheme list comes from the MimeType line: "x-scheme-handler/movra-desktop-receiver"
    // loses its prefix and "text/plain" is dropped, which leaves one scheme. The executable is the
    // absolute path passed in, not the bare name from the carried Exec line.
    const auto made = bundled(carried, "com.movra.desktop-receiver", "Movra Desktop Receiver", helperExecutable);
    ASSERT_TRUE(made);
    const auto& helper = *made;
    EXPECT_EQ(helper.schemes, std::vector<std::string>{"movra-desktop-receiver"});
    EXPECT_EQ(helper.windowClass, "Movra Desktop Receiver");
    EXPECT_EQ(helper.executable, helperExecutable);
    EXPECT_TRUE(helper.noDisplay);
    // A carried entry is refused when its type is not Application, when it does not parse, or when
    // it is marked Hidden.
    for (const std::string& bad : {std::string("[Desktop Entry]\nType=Link\n"), std::string("no entry"),
                                  carried + "Hidden=true\n"}) {
        EXPECT_FALSE(bundled(bad, "com.movra.desktop-receiver", "Movra Desktop Receiver", helperExecutable)) << bad;
    }
    const std::string text = render(helper);
    EXPECT_NE(text.find("\nNoDisplay=true\n"), std::string::npos) << text;
    EXPECT_EQ(inspect(text, helper), EntryState::current);
    // Menu visibility is compared in both directions: a listed entry is stale for a helper that
    // should be hidden, and a hidden entry is stale for an application that should be listed.
    auto listed = helper;
    listed.noDisplay = false;
    EXPECT_EQ(inspect(render(listed), helper), EntryState::stale);
    EXPECT_EQ(inspect(text, listed), EntryState::stale);
    // A visible application leaves the key out altogether instead of writing NoDisplay=false.
    EXPECT_EQ(render(app()).find("NoDisplay"), std::string::npos);
}

TEST(XdgApplications, MimeAppsGetsOurDefaultsAndKeepsEveryOtherLine)
{
    const std::string id = "com.movra.web-desktop.dev.desktop";
    const std::vector<std::string> types = {"x-scheme-handler/movra-dev"};
    struct Case {
        const char* what;
        std::string before;
        std::optional<std::string> after; // absent: nothing to change
    };
    // Our entry goes to the front of both groups and other handlers stay behind it. In the third
    // row "other.desktop;" followed by our name becomes our name followed by "other.desktop;", so
    // ours is moved, not repeated. Missing groups are appended, a missing key is added at the end
    // of its group before the blank line, and the Removed Associations group is left as it was.
    // The last row has spaces around the equals sign and still counts as ours.
    const std::vector<Case> cases = {
        {"no file yet", "",
         "[Default Applications]\nx-scheme-handler/movra-dev=" + id + ";\n\n[Added Associations]\nx-scheme-handler/movra-dev=" + id
             + ";\n"},
        {"other types in both groups",
         "# mine\n[Added Associations]\ntext/plain=vim.desktop;\n\n[Default Applications]\ntext/html=firefox.desktop;\n\n"
         "[Removed Associations]\nx-scheme-handler/movra-dev=" + id + ";\n",
         "# mine\n[Added Associations]\ntext/plain=vim.desktop;\nx-scheme-handler/movra-dev=" + id
             + ";\n\n[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/movra-dev=" + id
             + ";\n\n[Removed Associations]\nx-scheme-handler/movra-dev=" + id + ";\n"},
        {"another app is the default",
         "[Default Applications]\nx-scheme-handler/movra-dev=other.desktop\n[Added Associations]\nx-scheme-handler/movra-dev=other.desktop;"
             + id + ";\n",
         "[Default Applications]\nx-scheme-handler/movra-dev=" + id + ";other.desktop;\n[Added Associations]\n"
             "x-scheme-handler/movra-dev=" + id + ";other.desktop;\n"},
        {"already ours", "[Default Applications]\nx-scheme-handler/movra-dev=" + id + ";\n[Added Associations]\nx-scheme-handler/movra-dev = "
                             + id + ";other.desktop;\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The result has two layers: the outer one tells an error from success, and the inner one
        // is empty when the text needs no change.
        const auto result = makeDefault(c.before, id, types);
        ASSERT_TRUE(result);
        EXPECT_EQ(*result, c.after);
        if (*result) {
            // Feeding the output back in must report nothing to change, otherwise each start of
            // the app would rewrite the person's file.
            const auto again = makeDefault(**result, id, types);
            ASSERT_TRUE(again);
            EXPECT_FALSE(*again) << "a second run changes nothing";
        }
    }
    // These texts are refused rather than repaired: a key before the first group, a line without
    // an equals sign, an unclosed group header and, below, a NUL byte.
    EXPECT_EQ(makeDefault("text/html=firefox.desktop\n", id, types), std::unexpected(MimeAppsError::malformed));
    EXPECT_EQ(makeDefault("[Default Applications]\nno key here\n", id, types), std::unexpected(MimeAppsError::malformed));
    EXPECT_EQ(makeDefault("[Default Applications\n", id, types), std::unexpected(MimeAppsError::malformed));
    // The explicit length of 8 keeps the NUL inside the string; without it the literal would end
    // after "x=".
    EXPECT_EQ(makeDefault(std::string("[A]\nx=\0\n", 8), id, types), std::unexpected(MimeAppsError::malformed));
    // The value alone already fills the limit, so the seven bytes around it push the text over.
    EXPECT_EQ(makeDefault("[A]\nk=" + std::string(maxMimeAppsBytes, 'v') + "\n", id, types),
              std::unexpected(MimeAppsError::tooLarge));
}

TEST(XdgApplications, DataHomeFollowsTheXdgRules)
{
    // An absolute data folder wins. A relative one counts as unset and falls back to the home
    // folder, where a trailing slash is not doubled. With no absolute path on either side there is
    // no answer.
    EXPECT_EQ(dataHome("/x/data", "/home/p"), "/x/data");
    EXPECT_EQ(dataHome("relative", "/home/p/"), "/home/p/.local/share");
    EXPECT_EQ(dataHome(std::nullopt, "/home/p"), "/home/p/.local/share");
    EXPECT_EQ(dataHome(std::nullopt, "relative"), std::nullopt);
}

// The real thing in throw-away XDG folders: the entry validates, GLib's own
// lookup names it as the scheme's default, and foreign files stay as they are.
class XdgApplicationsInstall : public ::testing::Test {
protected:
    // Has to stay the first member: members are initialised in the order of their declaration, and
    // data, config and program are all built from this path.
    TestSupport::TempDir root;
    std::string data = root / "data";    // not there yet: made on the way
    std::string config = root / "config";
    // GLib skips entries whose program is missing: a real file, with a space on its way.
    std::string program = [this] {
        // The folders come first because put does not create them.
        std::filesystem::create_directories(root / "Movra Desktop.app/Contents/MacOS");
        const std::string path = root / "Movra Desktop.app/Contents/MacOS/MovraDesktop";
        put(path, "#!/bin/sh\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }();
    // Where install is expected to place the entry: the applications folder under the data home,
    // named after the identifier.
    std::string entry() const { return data + "/applications/com.movra.web-desktop.dev.desktop"; }
    // gio's answer in the C locale (its quotes then read "?").
    std::string defaultFor(const std::string& type) const
    {
        // The empty environment keeps the developer's own settings and locale out of the lookup,
        // and the nonexistent XDG_DATA_DIRS hides entries installed on the system. Paths stand in
        // single quotes because of possible spaces, so they must not contain a single quote
        // themselves.
        const auto [status, output] = run("env -i PATH=/usr/bin:/bin XDG_DATA_HOME='" + data + "' XDG_CONFIG_HOME='" + config
                                          + "' XDG_DATA_DIRS=/nonexistent gio mime " + type + " 2>&1");
        // The prefix makes the caller's check on the beginning of the answer fail with gio's own
        // message in the output.
        return status == 0 ? output : "gio failed: " + output;
    }
};

TEST_F(XdgApplicationsInstall, WritesAValidEntryAndMakesItTheDefaultOnce)
{
    // Neither folder exists yet, so this run also creates them. The real program path is used
    // because the gio lookup below depends on it.
    EXPECT_EQ(install(app({"movra-dev"}, program), data, config), (Outcome{Step::written, Step::written}));
    const auto [status, output] = run("desktop-file-validate '" + entry() + "' 2>&1");
    EXPECT_EQ(status, 0) << output;
    EXPECT_EQ(output, "") << "no warnings either";
    const std::string resolved = defaultFor("x-scheme-handler/movra-dev");
    EXPECT_TRUE(resolved.starts_with("Default application for ")) << resolved;
    // The question mark is the closing quote after the scheme as gio prints it in the C locale.
    EXPECT_NE(resolved.find("movra-dev?: com.movra.web-desktop.dev.desktop\n"), std::string::npos) << resolved;
    struct stat info {};
    ASSERT_EQ(::stat((root / "data").c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(info.st_mode & 0777, 0700U) << "folders made on the way are private";

    const std::string written = slurp(entry());
    // An X11 desktop ties the app's windows to the entry by their class.
    EXPECT_NE(written.find("\nStartupWMClass=Movra Desktop\n"), std::string::npos) << written;
    // Repeating the call with the same application must write neither file.
    EXPECT_EQ(install(app({"movra-dev"}, program), data, config), (Outcome{Step::unchanged, Step::unchanged}));
    EXPECT_EQ(slurp(entry()), written);

    // Moved to another location: the entry follows, the defaults stand.
    EXPECT_EQ(install(app({"movra-dev"}, "/elsewhere/MovraDesktop"), data, config), (Outcome{Step::written, Step::unchanged}));
    // This path has no space, so it appears in Exec without quotes. The defaults stay unchanged
    // because they name the entry's file, not the program.
    EXPECT_NE(slurp(entry()).find("Exec=/elsewhere/MovraDesktop %u"), std::string::npos);
}

TEST_F(XdgApplicationsInstall, AnotherAppsFileOrALinkIsNeverTouched)
{
    // Install has not run yet, so the folder for the foreign entry must be made by hand.
    std::filesystem::create_directories(data + "/applications");
    const std::string foreign = "[Desktop Entry]\nType=Application\nName=Someone\nExec=/usr/bin/someone %u\n";
    put(entry(), foreign);
    // The entry is well formed but lacks our marker. Install leaves it alone and then does not go
    // on to the defaults, which the second step reports as unusable.
    EXPECT_EQ(install(app(), data, config), (Outcome{Step::foreign, Step::unusable}));
    EXPECT_EQ(slurp(entry()), foreign);
    EXPECT_FALSE(std::filesystem::exists(config + "/mimeapps.list")) << "no defaults for another's entry";

    // The old file has to go first, since a symlink cannot be created over an existing path.
    std::filesystem::remove(entry());
    // The link points to a file that does not exist. Writing through it would create that file, so
    // its absence at the end shows that the link was not followed.
    std::filesystem::create_symlink(root / "elsewhere.desktop", entry());
    EXPECT_EQ(install(app(), data, config), (Outcome{Step::foreign, Step::unusable}));
    EXPECT_TRUE(std::filesystem::is_symlink(entry()));
    EXPECT_FALSE(std::filesystem::exists(root / "elsewhere.desktop"));
}

TEST_F(XdgApplicationsInstall, ALinkedMimeAppsListIsLeftAlone)
{
    std::filesystem::create_directories(config);
    put(root / "dotfiles-mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop;\n");
    std::filesystem::create_symlink(root / "dotfiles-mimeapps.list", config + "/mimeapps.list");
    // The two steps can differ: the entry is written as usual, while the linked list is reported
    // as foreign and neither the link nor its target changes.
    EXPECT_EQ(install(app(), data, config), (Outcome{Step::written, Step::foreign}));
    EXPECT_EQ(slurp(root / "dotfiles-mimeapps.list"), "[Default Applications]\ntext/html=firefox.desktop;\n");
    EXPECT_TRUE(std::filesystem::is_symlink(config + "/mimeapps.list"));
}

TEST_F(XdgApplicationsInstall, AnExistingMimeAppsListKeepsItsModeAndItsOtherLines)
{
    std::filesystem::create_directories(config);
    put(config + "/mimeapps.list", "[Default Applications]\ntext/html=firefox.desktop;\n");
    ::chmod((config + "/mimeapps.list").c_str(), 0600);
    EXPECT_EQ(install(app(), data, config), (Outcome{Step::written, Step::written}));
    // The existing group gets our line after the person's own, and the absent Added Associations
    // group follows after a blank line.
    EXPECT_EQ(slurp(config + "/mimeapps.list"),
              "[Default Applications]\ntext/html=firefox.desktop;\nx-scheme-handler/movra-dev=com.movra.web-desktop.dev.desktop;\n"
              "\n[Added Associations]\nx-scheme-handler/movra-dev=com.movra.web-desktop.dev.desktop;\n");
    struct stat info {};
    ASSERT_EQ(::stat((config + "/mimeapps.list").c_str(), &info), 0);
    // The mode set before the call must survive the rewrite, so a list the person made private
    // does not become readable to others.
    EXPECT_EQ(info.st_mode & 0777, 0600U);
}

} // namespace
