/*
 * Runs the bundled receiver executable as a child process and checks the PNG symbols it writes,
 * then calls the symbol functions directly to check the mask, badge, shipped SVG files, theme
 * installation and tray colours. The child runs go through check(), and their results are held
 * against expectedNames and expectedLine. Pixel checks share at(), which turns a point of the
 * 18-point design into a pixel of whatever size was drawn. Tests that draw an icon in this process
 * call guiApp() first, because QPixmap needs a living QGuiApplication; the child runs only load
 * QImage files and do without it.
 */
#include "receiver/core/ReceiverProcessRunner.h"
#include "receiver/core/ReceiverTestBundle.h"
#include "receiver/tray/ReceiverStatusSymbol.h"
#include "receiver/tray/ReceiverStatusSymbolCheck.h"
#include "ui-kit/ReceiverDesign.h"
#include "support/SanitizerEnvironment.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>

using namespace ReceiverTest;
namespace fs = std::filesystem;

namespace {

// The order is the order in which the executable writes, and the failed-write test relies on it:
// index 4 has to stay the first 18pt file. Sort a copy where order does not matter.
const std::vector<std::string> expectedNames{
    "status-16pt-1x-light.png", "status-16pt-1x-dark.png", "status-16pt-2x-light.png", "status-16pt-2x-dark.png",
    "status-18pt-1x-light.png", "status-18pt-1x-dark.png", "status-18pt-2x-light.png", "status-18pt-2x-dark.png"};

// Compared byte for byte, trailing newline included, so a change in key order or spacing fails as
// well as a changed value.
constexpr const char* expectedLine = "{\"height\":18,\"rendered\":8,\"template\":true,\"vector\":true,\"width\":18}\n";

// The receiver executable of the assembled product bundle.
std::string bundledExecutable()
{
    return std::string(MOVRA_RECEIVER_BUNDLE) + "/Contents/MacOS/MovraDesktopReceiver";
}

// Runs the bundled executable to its end with the given arguments. HOME is the caller's temporary
// directory, so a test can offer that same path as the state directory and look afterwards at what
// was left in it.
Ran check(const std::vector<std::string>& arguments, const std::string& home)
{
    ReceiverPersonality::ChildPlan plan;
    plan.executable = bundledExecutable();
    plan.arguments = arguments;
    plan.environment = SanitizerEnvironment::with({{"HOME", home}, {"PATH", "/usr/bin:/bin"}});
    return run(plan);
}

// A point of the 18-point symbol box, in the pixels of an n-pixel image.
QPoint at(double x, double y, int pixels)
{
    // At 36 pixels the scale is 2, so (9, 14) lands on pixel (18, 28). Fractions are cut off, not
    // rounded: at 32 pixels (1.5, 7.2) becomes (2.67, 12.8) and lands on (2, 12).
    const double scale = pixels / ReceiverStatusSymbol::side;
    return {static_cast<int>(x * scale), static_cast<int>(y * scale)};
}

// Creates the application on the first call and hands back the same one afterwards, since Qt
// allows one per process. argc and argv are static because QGuiApplication keeps referring to them
// for as long as it lives.
QGuiApplication& guiApp()
{
    static int argc = 1;
    static char name[] = "status-symbol-test";
    static char* argv[] = {name, nullptr};
    static QGuiApplication* app = [] {
        // Has to come before the constructor, which picks the platform plugin; offscreen lets the
        // tests run without a display.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

} // namespace

// The gallery stays in the build tree for a look by eye.
TEST(StatusSymbolCheck, TheBundledExecutableWritesEightImagesAndOneLine)
{
    const fs::path gallery = fs::path(MOVRA_BINARY_DIR) / "gallery/status-symbol";
    // Images of an earlier run would show up in the exact folder listing below. The folder is then
    // made again, because the executable refuses one that is missing.
    fs::remove_all(gallery);
    fs::create_directories(gallery);
    TemporaryDirectory home;
    const auto ran = check({"--render-status-symbols", "--state-directory", gallery.string()}, home.path());
    // WEXITSTATUS means something only for a child that ended by itself, so this stops the test
    // before the status is read.
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 0) << ran.err;
    EXPECT_EQ(ran.out, expectedLine);

    // Directory iteration has no defined order, so both lists are sorted. Comparing them whole
    // also catches a surplus file, such as a leftover temporary one.
    std::vector<std::string> written;
    for (const auto& entry : fs::directory_iterator(gallery)) written.push_back(entry.path().filename().string());
    std::sort(written.begin(), written.end());
    auto expected = expectedNames;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(written, expected);

    for (const auto& name : expectedNames) {
        SCOPED_TRACE(name);
        QImage image;
        ASSERT_TRUE(image.load(QString::fromStdString((gallery / name).string()), "PNG"));
        // The expected size is read out of the name: "status-16pt-2x-light.png" gives 16 * 2 = 32
        // pixels, "status-18pt-1x-dark.png" gives 18 * 1 = 18.
        const int pixels = (name.find("16pt") != std::string::npos ? 16 : 18)
                           * (name.find("2x") != std::string::npos ? 2 : 1);
        EXPECT_EQ(image.width(), pixels);
        EXPECT_EQ(image.height(), pixels);
        const bool dark = name.find("dark") != std::string::npos;
        const QColor symbol = dark ? Qt::white : Qt::black;
        const QColor background = dark ? Qt::black : Qt::white;
        // The dot's centre, the middle of the outer band, and a free corner.
        EXPECT_EQ(image.pixelColor(at(9, 14, pixels)), symbol);
        EXPECT_EQ(image.pixelColor(at(9, 5, pixels)), symbol);
        EXPECT_EQ(image.pixelColor(at(1, 1, pixels)), background);
        EXPECT_EQ(image.pixelColor(at(16.5, 16.5, pixels)), background);
        // Opaque greys only: the symbol recoloured, the background behind it.
        for (int y = 0; y < pixels; ++y) {
            for (int x = 0; x < pixels; ++x) {
                // Smoothed edge pixels may be any grey between the two colours, so the check asks
                // for equal channels instead of exact black or white.
                const QColor colour = image.pixelColor(x, y);
                ASSERT_EQ(colour.alpha(), 255) << x << "," << y;
                ASSERT_TRUE(colour.red() == colour.green() && colour.green() == colour.blue()) << x << "," << y;
            }
        }
    }

    // A 32-pixel image is the 16-point symbol at scale 2, not the 18-point one.
    QImage twice(QString::fromStdString((gallery / "status-16pt-2x-light.png").string()));
    QImage eighteen(QString::fromStdString((gallery / "status-18pt-1x-light.png").string()));
    EXPECT_EQ(twice.pixelColor(at(9, 14, 32)), QColor(Qt::black));
    // The same design point is pixel (2, 12) in the 32-pixel image and pixel (1, 7) in the
    // 18-pixel one.
    EXPECT_EQ(twice.pixelColor(at(1.5, 7.2, 32)), eighteen.pixelColor(at(1.5, 7.2, 18)));
}

// Every unusable folder ends in exit status 2 with nothing on standard output, whether the
// argument is absent, relative, a place that is refused, or not an existing folder.
TEST(StatusSymbolCheck, RefusesUnusableFoldersWithStatusTwoAndWritesNothing)
{
    TemporaryDirectory home;
    TemporaryDirectory work;
    const struct {
        std::string name;
        std::vector<std::string> arguments;
    } cases[] = {
        {"no folder", {"--render-status-symbols"}},
        {"option without value", {"--render-status-symbols", "--state-directory"}},
        {"relative", {"--render-status-symbols", "--state-directory", "gallery"}},
        {"root", {"--render-status-symbols", "--state-directory", "/"}},
        {"home", {"--render-status-symbols", "--state-directory", home.path()}},
        {"missing", {"--render-status-symbols", "--state-directory", work.path() + "/missing"}},
        {"a file", {"--render-status-symbols", "--state-directory", work.path() + "/file"}},
    };
    // Must exist before the loop runs; otherwise the "a file" case would only repeat the "missing"
    // one.
    writeText(work.path() + "/file", "x");
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        const auto ran = check(test.arguments, home.path());
        ASSERT_TRUE(exitedByItself(ran));
        EXPECT_EQ(WEXITSTATUS(ran.status), 2);
        EXPECT_EQ(ran.out, "");
    }
    // Covers all the runs at once: none left anything in HOME, including the one that was given
    // HOME as its folder, and the missing folder was not created on the way to the refusal.
    EXPECT_TRUE(fs::is_empty(home.path()));
    EXPECT_FALSE(fs::exists(work.path() + "/missing"));
}

TEST(StatusSymbolCheck, AFailedWriteKeepsTheFilesWrittenBeforeItInOrder)
{
    TemporaryDirectory home;
    TemporaryDirectory folder;
    // The fifth name is taken by a folder, so its write fails.
    fs::create_directories(folder.path() + "/status-18pt-1x-light.png/inside");
    // The folder in the way is not empty, so neither a rename over it nor a plain remove can clear
    // the name.
    const auto ran = check({"--render-status-symbols", "--state-directory", folder.path()}, home.path());
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 2);
    EXPECT_EQ(ran.out, "");
    // Indexes 0 to 3 are the finished 16pt files, 4 is the obstacle left as it was, and 5 to 7
    // must be absent: the run stops at the first failure and does not clean up what it had
    // written.
    for (std::size_t i = 0; i < expectedNames.size(); ++i) {
        SCOPED_TRACE(expectedNames[i]);
        const fs::path path = fs::path(folder.path()) / expectedNames[i];
        if (i < 4) {
            EXPECT_TRUE(fs::is_regular_file(path));
        }
        else if (i == 4) EXPECT_TRUE(fs::is_directory(path));
        else EXPECT_FALSE(fs::exists(path));
    }
}

TEST(StatusSymbolCheck, ReplacesOlderFiles)
{
    TemporaryDirectory home;
    TemporaryDirectory folder;
    writeText(folder.path() + "/status-16pt-1x-dark.png", "old");
    // The trailing slash is deliberate: the folder has to be accepted in that spelling too.
    const auto ran = check({"--render-status-symbols", "--state-directory", folder.path() + "/"}, home.path());
    ASSERT_TRUE(exitedByItself(ran));
    EXPECT_EQ(WEXITSTATUS(ran.status), 0);
    // "old" is not an image, so a file left in place would load as a null image and fail the size
    // check.
    EXPECT_TRUE(QImage(QString::fromStdString(folder.path() + "/status-16pt-1x-dark.png")).size() == QSize(16, 16));
}

TEST(StatusSymbol, IsAVectorMaskDrawnAtEveryNamedSize)
{
    guiApp();
    const QIcon icon = ReceiverStatusSymbol::statusSymbolImage();
    EXPECT_TRUE(icon.isMask());
    EXPECT_TRUE(ReceiverStatusSymbol::isVector(icon));
    EXPECT_FALSE(ReceiverStatusSymbol::isVector(QIcon()));
    for (const int pixels : {16, 18, 32, 36, 64}) {
        SCOPED_TRACE(pixels);
        // A device pixel ratio of 1.0 makes the pixmap exactly the requested number of pixels,
        // whatever the screen.
        const QImage image = icon.pixmap(QSize(pixels, pixels), 1.0).toImage();
        ASSERT_EQ(image.size(), QSize(pixels, pixels));
        EXPECT_GT(image.pixelColor(at(9, 14, pixels)).alpha(), 200);
        EXPECT_EQ(image.pixelColor(at(1, 1, pixels)).alpha(), 0);
        EXPECT_EQ(image.pixelColor(at(15.5, 15.5, pixels)).alpha(), 0);
    }
}

TEST(StatusSymbol, ADevelopmentBuildShowsItsBadgeAndSaysSoInTheToolTip)
{
    guiApp();
    // Both variants are sampled at the same spot, pixel (31, 31) of 36, which is empty in the
    // plain symbol and covered by the badge in the development one.
    const QImage plain = ReceiverStatusSymbol::statusSymbolImage(false).pixmap(QSize(36, 36), 1.0).toImage();
    const QImage badged = ReceiverStatusSymbol::statusSymbolImage(true).pixmap(QSize(36, 36), 1.0).toImage();
    EXPECT_EQ(plain.pixelColor(at(15.5, 15.5, 36)).alpha(), 0);
    EXPECT_GT(badged.pixelColor(at(15.5, 15.5, 36)).alpha(), 200);
    // Everything else stays the same symbol.
    EXPECT_EQ(plain.pixelColor(at(9, 14, 36)), badged.pixelColor(at(9, 14, 36)));
    EXPECT_EQ(ReceiverStatusSymbol::toolTip(false), QString::fromUtf8("Movra Desktop Receiver"));
    EXPECT_EQ(ReceiverStatusSymbol::toolTip(true), QString::fromUtf8("Movra Desktop Receiver (개발 빌드)"));
}

TEST(StatusSymbol, TheShippedSymbolicIconsAreTheDrawnShape)
{
    // svg() is the reference for two copies, the one in the source tree and the one in the bundle.
    // A change to the drawing therefore needs both resource files updated and the bundle assembled
    // again.
    for (const bool development : {false, true}) {
        SCOPED_TRACE(development);
        const std::string name = ReceiverStatusSymbol::svgFileName(development);
        EXPECT_EQ(readText(std::string(MOVRA_SOURCE_DIR) + "/resources/" + name),
                  ReceiverStatusSymbol::svg(development).toStdString());
        EXPECT_EQ(readText(std::string(MOVRA_RECEIVER_BUNDLE) + "/Contents/Resources/" + name),
                  ReceiverStatusSymbol::svg(development).toStdString());
    }
}

TEST(StatusSymbol, InstallsTheSymbolicIconOnceForTheTheme)
{
    TemporaryDirectory dataHome;
    const fs::path file = fs::path(dataHome.path()) / "icons/hicolor/scalable/status"
                          / ReceiverStatusSymbol::svgFileName(false);
    ASSERT_TRUE(ReceiverStatusSymbol::installSymbolicIcon(dataHome.path(), false));
    EXPECT_EQ(readText(file), ReceiverStatusSymbol::svg(false).toStdString());
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
    // exactly 0644.
    EXPECT_EQ(info.st_mode & 07777, 0644U);
    // The inode stands for the file's identity: a second install that swapped in a new file, even
    // with equal content, would normally show another number.
    const ino_t first = info.st_ino;
    // Unchanged: left alone. Changed: replaced whole.
    ASSERT_TRUE(ReceiverStatusSymbol::installSymbolicIcon(dataHome.path(), false));
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, first);
    writeText(file, "<svg/>");
    ASSERT_TRUE(ReceiverStatusSymbol::installSymbolicIcon(dataHome.path(), false));
    EXPECT_EQ(readText(file), ReceiverStatusSymbol::svg(false).toStdString());
    EXPECT_EQ(fs::directory_iterator(file.parent_path())->path(), file);
    // A data home that cannot hold the folder.
    writeText(dataHome.path() + "/blocked", "x");
    // The data home is a regular file here, so no folder can be made beneath it.
    EXPECT_EQ(ReceiverStatusSymbol::installSymbolicIcon(dataHome.path() + "/blocked", false).error(),
              ReceiverStatusSymbol::InstallError::folder);
}

// An embedding tray shows the icon's own pixels: the symbol must read on the
// panel behind it, light or dark.
TEST(StatusSymbol, TheTraySymbolReadsOnLightAndDarkPanels)
{
    guiApp();
    struct Case {
        const char* name;
        QColor panel;
        double least;
    };
    // Text-level contrast where a colour can reach it; a mid grey panel allows
    // neither colour 4.5:1, and a graphic needs 3:1.
    const std::vector<Case> cases{
        {"dark panel", QColor("#202124"), 4.5}, {"black panel", QColor("#000000"), 4.5},
        {"light panel", QColor("#f0f0f0"), 4.5}, {"white panel", QColor("#ffffff"), 4.5},
        {"mid grey panel", QColor("#767676"), 3.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QColor colour = ReceiverStatusSymbol::symbolColour(c.panel);
        EXPECT_GE(ReceiverDesign::contrast(colour, c.panel), c.least);
        // Drawn, without the theme, in that colour.
        const QIcon icon = ReceiverStatusSymbol::trayIcon(false, false, c.panel);
        const QImage image = icon.pixmap(QSize(36, 36), 1.0).toImage();
        // rgb() leaves alpha out, so this compares the colour alone.
        EXPECT_EQ(image.pixelColor(at(9, 14, 36)).rgb(), colour.rgb());
        EXPECT_EQ(image.pixelColor(at(1, 1, 36)).alpha(), 0);
    }
    // One fixed colour for every panel would fail here.
    EXPECT_NE(ReceiverStatusSymbol::symbolColour(QColor("#202124")), ReceiverStatusSymbol::symbolColour(QColor("#f0f0f0")));
}
