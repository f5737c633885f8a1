/*
 * Runs a settings row, which shows and stores how often the inbox is checked, against real files
 * under a temporary state folder. Tests plant exact bytes at the settings path, build the row over
 * the fixture's store, call refresh() and compare the selected item, the note and the bytes on
 * disk. Choosing an item goes the other way: the row writes the file through the store and then
 * shows the result. Construction alone shows no state, so refresh() has to come before anything
 * the file decides can be checked. A QApplication must exist before the first widget, which SetUp
 * sees to.
 */
#include "desktop/supervision/views/ReceiverInboxCheckSetting.h"
#include "common/StrictJson.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPixmap>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

const QString shownNote = QString::fromUtf8("이 컴퓨터에서 계정 수신함을 확인합니다. 호스트별 결과는 트레이에서 볼 수 있습니다.");
const QString unreadableNote = QString::fromUtf8("저장된 확인 주기를 읽을 수 없습니다. 확인 주기를 다시 선택해 주세요.");
const QString saveFailedNote = QString::fromUtf8("확인 주기를 저장하지 못했습니다.");

// Built on the first call, shared by all the tests and never deleted, so no Qt teardown runs among
// the static destructors at exit.
QApplication& app()
{
    static QApplication* instance = [] {
        // QApplication reads the platform in its constructor, so the variable has to be set first.
        // A platform given from outside is kept; otherwise offscreen lets the widgets run without
        // a display.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        // QApplication keeps references to argc and argv for its whole life, so they must be
        // static and not locals of the lambda.
        static int argc = 1;
        static char name[] = "ReceiverInboxCheckSettingTest";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return *instance;
}

class InboxCheckSetting : public ::testing::Test {
public:
    // Declaration order matters: root is built from temp, path and store from root. Destruction
    // runs backwards, so the store goes before the folder it works in.
    TestSupport::TempDir temp;
    std::string root = temp / "state";
    std::string path = root + "/integrated-auth/inbox-check.json";
    ReceiverConsentStore store{root};

    void SetUp() override { app(); }

    void plant(const std::string& bytes, mode_t mode = 0600)
    {
        // prepare() creates the folder that the stream below needs; without it the open would
        // fail. An ASSERT here leaves only this helper, not the test that called it.
        ASSERT_TRUE(store.prepare());
        // The unnamed stream closes at the end of the statement, so the bytes are on disk before
        // the mode changes and before a row reads them. The chmod then sets the exact mode
        // whatever the umask is.
        std::ofstream(path, std::ios::binary) << bytes;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Keeps "no file" (nullopt) apart from "empty file" (an empty string), which the cases below
    // treat differently. Inserting an empty buffer only sets the fail bit of out, so str() still
    // gives the empty string.
    std::optional<std::string> onDisk() const
    {
        std::ifstream in(path, std::ios::binary);
        if (!in) return std::nullopt;
        std::stringstream out;
        out << in.rdbuf();
        return out.str();
    }
    // What the person does: picks an item from the pop-up.
    static void choose(ReceiverInboxCheckSetting& row, int index)
    {
        // setCurrentIndex() does not send activated(), which QComboBox keeps for a person's own
        // choice, so it is emitted by hand. The index is set first so that a slot reading the
        // picker finds the new item.
        row.picker()->setCurrentIndex(index);
        emit row.picker()->activated(index);
    }
};

TEST_F(InboxCheckSetting, BuildsTheTitledPickerAndAnEmptyNote)
{
    ReceiverInboxCheckSetting row(store);
    auto* picker = row.findChild<QComboBox*>(QStringLiteral("movra-inbox-check-interval"));
    ASSERT_EQ(picker, row.picker());
    // The item order gives the indexes used below their meaning: 0 is 30 minutes and 1 is 60.
    ASSERT_EQ(picker->count(), 2);
    EXPECT_EQ(picker->itemText(0), QString::fromUtf8("30분마다"));
    EXPECT_EQ(picker->itemText(1), QString::fromUtf8("1시간마다"));
    EXPECT_EQ(picker->accessibleName(), QString::fromUtf8("수신함 정기 확인"));

    QLabel* title = nullptr;
    // The title is looked up by the picker's accessible name, so a visible title that differs from
    // the name read aloud fails the test too.
    for (auto* label : row.findChildren<QLabel*>()) {
        if (label->text() == picker->accessibleName()) title = label;
    }
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->font().pixelSize(), 15);
    EXPECT_EQ(title->font().weight(), QFont::DemiBold);

    EXPECT_TRUE(row.note()->text().isEmpty());
    EXPECT_TRUE(row.note()->wordWrap());
    EXPECT_EQ(row.note()->font().pixelSize(), 12);
    EXPECT_EQ(row.note()->foregroundRole(), QPalette::PlaceholderText);
}

TEST_F(InboxCheckSetting, ShowsWhatTheFileHolds)
{
    struct Case {
        const char* name;
        std::optional<std::string> content; // absent: no file
        // -1 is how QComboBox says that nothing is selected, which is expected for each unreadable
        // file.
        int selected;
        bool readable;
        mode_t mode = 0600;
    };
    // A missing file counts as 30 minutes, while a file that is there must be right in full: 60.0
    // is refused although it equals 60, and an empty file is not taken for a missing one. The last
    // row holds a valid 60 and fails on its mode alone.
    const Case cases[] = {
        {"absent", std::nullopt, 0, true},
        {"thirty", R"({"version": 1, "minutes": 30})", 0, true},
        {"sixty", R"({"minutes":60,"version":1})", 1, true},
        {"extra key ignored", R"({"version": 1, "minutes": 60, "host": "a"})", 1, true},
        {"forty-five", R"({"version": 1, "minutes": 45})", -1, false},
        {"minutes as text", R"({"version": 1, "minutes": "60"})", -1, false},
        {"minutes as a fraction", R"({"version": 1, "minutes": 60.0})", -1, false},
        {"missing minutes", R"({"version": 1})", -1, false},
        {"missing version", R"({"minutes": 30})", -1, false},
        {"another version", R"({"version": 2, "minutes": 30})", -1, false},
        {"not an object", R"([1, 30])", -1, false},
        {"bad JSON", R"({"version": 1, "minutes": 30)", -1, false},
        {"empty file", "", -1, false},
        {"mode 0644", R"({"version": 1, "minutes": 60})", -1, false, 0644},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps one case's file out of the next. Removing a path that does not exist is no error,
        // so the first case may run before the folder is made.
        std::filesystem::remove(path);
        if (c.content) plant(*c.content, c.mode);
        ReceiverInboxCheckSetting row(store);
        row.refresh();
        EXPECT_EQ(row.picker()->currentIndex(), c.selected);
        EXPECT_EQ(row.note()->text(), c.readable ? shownNote : unreadableNote);
        // Showing never writes.
        EXPECT_EQ(onDisk(), c.content);
    }
}

TEST_F(InboxCheckSetting, ChoosingAnIntervalWritesItAndShowsIt)
{
    // 45 is not on offer, so the picker starts at -1 and the first choice has to replace a file
    // that could not be read.
    plant(R"({"version": 1, "minutes": 45})");
    ReceiverInboxCheckSetting row(store);
    row.refresh();
    ASSERT_EQ(row.picker()->currentIndex(), -1);

    for (const auto& [index, minutes] : {std::pair{1, 60}, std::pair{0, 30}, std::pair{1, 60}}) {
        SCOPED_TRACE(minutes);
        choose(row, index);
        const auto read = store.read("inbox-check.json");
        // Both the read itself and the value inside it must be there before the text can be taken
        // out with two dereferences.
        ASSERT_TRUE(read && *read);
        const auto json = StrictJson::parseObject(**read);
        ASSERT_TRUE(json);
        // Compares parsed values, so spacing and key order are free, but an extra or missing key
        // fails.
        EXPECT_EQ(*json, (nlohmann::json{{"version", 1}, {"minutes", minutes}}));
        EXPECT_EQ(row.picker()->currentIndex(), index);
        EXPECT_EQ(row.note()->text(), shownNote);
    }
}

TEST_F(InboxCheckSetting, ChangingWithoutASelectionDoesNothing)
{
    plant(R"({"version": 1, "minutes": 45})");
    ReceiverInboxCheckSetting row(store);
    row.refresh();
    // Called directly with the picker at -1: there are no minutes to write, so the file and the
    // note must stay as they were.
    row.changeInterval();
    EXPECT_EQ(onDisk(), R"({"version": 1, "minutes": 45})");
    EXPECT_EQ(row.note()->text(), unreadableNote);
}

TEST_F(InboxCheckSetting, AFailedWriteRefreshesThenSaysSo)
{
    struct Case {
        const char* name;
        std::function<void()> setUp;
        int selected; // after the failed write's refresh
    };
    // Each case blocks the write in another way. Modes 0644 and 0755 still let the owner write, so
    // those two refusals come from the store's own check of the mode and not from the system.
    const Case cases[] = {
        {"a folder in the file's place",
         [&] {
             ASSERT_TRUE(store.prepare());
             std::filesystem::create_directory(path);
         },
         -1},
        {"a file of another mode", [&] { plant(R"({"version": 1, "minutes": 60})", 0644); }, -1},
        {"a file in the state root's place",
         [&] {
             std::ofstream(root) << "not a folder";
         },
         -1},
        {"a shared folder open to others",
         [&] {
             plant(R"({"version": 1, "minutes": 60})");
             ASSERT_EQ(::chmod((root + "/integrated-auth").c_str(), 0755), 0);
         },
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works whether root is a folder or a plain file. One case leaves a file there, and the
        // next could not create its folder over it.
        std::filesystem::remove_all(root);
        c.setUp();
        const auto before = onDisk();
        ReceiverInboxCheckSetting row(store);
        row.refresh();
        // Moves the picker to 0 first, so the -1 expected below shows that the failed write was
        // followed by a refresh. The note must be set after that refresh, which would otherwise
        // leave the unreadable text in it.
        choose(row, 0);
        EXPECT_EQ(row.picker()->currentIndex(), c.selected);
        EXPECT_EQ(row.note()->text(), saveFailedNote);
        EXPECT_EQ(onDisk(), before);
        // The next refresh forgets the failure and shows the file again.
        row.refresh();
        EXPECT_EQ(row.note()->text(), unreadableNote);
    }
}

TEST_F(InboxCheckSetting, LaysTheTitleBesideThePickerAndTheNoteBelow)
{
    ReceiverInboxCheckSetting row(store);
    row.refresh();
    // Geometry is only valid once the layout has run, so the row is sized, shown and given a turn
    // of the event loop before it is measured.
    row.resize(420, row.sizeHint().height());
    row.show();
    QApplication::processEvents();

    QLabel* title = nullptr;
    for (auto* label : row.findChildren<QLabel*>()) {
        if (label != row.note()) title = label;
    }
    ASSERT_NE(title, nullptr);
    const QRect titleBox = title->geometry();
    const QRect pickerBox = row.picker()->geometry();
    const QRect noteBox = row.note()->geometry();
    EXPECT_EQ(titleBox.left(), 0);
    // QRect::right() is the last pixel inside, hence the extra 1: a title 100 wide ends at 99, and
    // a picker starting at 112 gives 112 - 99 - 1 = 12.
    EXPECT_EQ(pickerBox.left() - titleBox.right() - 1, 12);
    EXPECT_EQ(noteBox.left(), 0);
    // The note sits below the taller of the two, so the gap is measured from the lower bottom
    // edge.
    EXPECT_EQ(noteBox.top() - std::max(titleBox.bottom(), pickerBox.bottom()) - 1, 4);

    const QPixmap shot = row.grab();
    ASSERT_FALSE(shot.isNull());
    shot.save(QStringLiteral(MOVRA_BINARY_DIR "/tests/desktop/supervision/inbox-check-row.png"));
}

} // namespace

// fontconfig keeps caches for the life of the process that it never frees;
// the leak checker of the sanitizer build must not count them.
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer finds this hook by its plain C name, so it needs C linkage and must stay outside
// the unnamed namespace. A leak is dropped when a frame of its stack matches the pattern.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
