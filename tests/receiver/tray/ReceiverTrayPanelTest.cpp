// The tray panel drawn offscreen for each state the person can meet: its
// grabbed size and the frames of its named parts against the layout numbers,
// what each press sends, and the in-place rebuild. The grabs are kept as a
// gallery in the build tree (tests/receiver/tray/gallery).

#include "ui-kit/UiKitTestSupport.h"

#include "receiver/tray/views/ReceiverTrayPanel.h"
#include "receiver/tray/views/ReceiverTrayControls.h"
#include "ui-kit/ReceiverDesign.h"
#include "receiver/wizard/views/ReceiverQuickCopyPanel.h"
#include "ui-kit/KitTextMeasure.h"
#include "ui-kit/KitCardStyle.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

using Host = ReceiverConnectionWizard::Host;
using Kind = ReceiverTrayAction::Kind;
using State = ReceiverHostPresentation::State;
using Values = ReceiverTrayPanel::Values;

namespace {

// The rewake results, reattach result and action notes below share this one fixed number, so what
// the panel is given does not change from run to run.
constexpr std::int64_t t0 = 1'700'000'000'000;

// Sets just host, state and detail. Tests write the counts (attention, ended, stalePlugin,
// legacyReconnect) and the guide link onto the returned row afterwards.
ReceiverHostPresentation::Row row(Host host, State state, std::string detail)
{
    ReceiverHostPresentation::Row made{host, state, std::move(detail)};
    return made;
}

// Each call builds fresh values, so a change made for one case cannot leak into the next. With no
// detail host, update title or app notice set, the panel shows its first screen at its smallest
// height, 420.
Values base()
{
    Values v;
    v.snapshot.codex = row(Host::codex, State::ready, "메시지를 자동으로 받을 수 있습니다.");
    v.snapshot.claude = row(Host::claude, State::ready, "메시지를 자동으로 받을 수 있습니다.");
    v.snapshot.login = "현재 웹 계정 로그인됨";
    v.copyEnabled = true;
    v.showSettings = true;
    // The field can also be empty, which is different from false. False means the policy is known
    // and receiving is on; the header test resets the field and expects a disabled toggle.
    v.paused = false;
    v.environment = ReceiverHostPresentation::Environment::production;
    return v;
}

// A text of one line at `wide` points and two at `narrow` in the given font.
std::string oneLineOnlyWhenWide(double wide, double narrow, std::string_view name, double size,
                                ReceiverDesign::Weight weight)
{
    // Tries ever longer texts until one falls between the two widths. For 336 and 296 that means a
    // natural width above 296 and not above 336, so a caller can tell from the line count which
    // width was used for measuring.
    std::string text = "깨우기 요청 3건";
    for (int i = 0; i < 80; ++i) {
        const QString q = QString::fromStdString(text);
        if (KitTextMeasure::lines(q, wide, name, size, weight) == 1 &&
            KitTextMeasure::lines(q, narrow, name, size, weight) == 2)
            return text;
        // One syllable and a space is a small step, so the text does not jump over the 40 points
        // between 296 and 336 without being measured there.
        text += " 가";
    }
    // No candidate out of 80 had the wanted break. Callers must assert that the result is not
    // empty, or the checks that follow would prove nothing about the width.
    return {};
}

// GoogleTest makes a new fixture object per test, so each test starts with its own panel, empty
// records and zero counters. Within one test the panel is reused from one show() to the next,
// which also exercises the change from one state to another.
class ReceiverTrayPanelTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite. The application has to come before any widget,
    // and the design tokens before the first panel is built and measured.
    static void SetUpTestSuite()
    {
        UiKitTest::app();
        UiKitTest::useTokens(UiKitTest::shippedTokens());
    }

    // The handlers record a press and do nothing else, so a test can click quit or update without
    // consequences. They capture the fixture itself, which owns the panel that holds them.
    void SetUp() override
    {
        ReceiverTrayPanel::Closures closures;
        closures.action = [this](const ReceiverTrayAction& action) { sent.push_back(action); };
        closures.purposeChanged = [this](ReceiverConnectionWizard::CopyPurpose purpose) { purposes.push_back(purpose); };
        closures.toggleReceiving = [this] { ++toggles; };
        closures.openReceiverSettings = [this] { ++settings; };
        panel = std::make_unique<ReceiverTrayPanel>(std::move(closures));
    }

    // Shows the values, lays them out and keeps the grab under `name`.
    QImage show(const Values& values, const std::string& name)
    {
        panel->setValues(values);
        panel->show();
        // Showing and changing values post layout and resize events. They are delivered here, the
        // layout is then forced to finish, and a second pass delivers what that caused. Without
        // this, heights and frames could still be those of the values shown before.
        QCoreApplication::processEvents();
        panel->layout()->activate();
        QCoreApplication::processEvents();
        const QPixmap grab = panel->grab();
        // The name is the file name, so a later show() with the same name replaces the earlier
        // picture.
        const auto gallery = std::filesystem::path(MOVRA_BINARY_DIR) / "tests/receiver/tray/gallery";
        std::filesystem::create_directories(gallery);
        grab.save(QString::fromStdString((gallery / (name + ".png")).string()));
        // The image is measured in device pixels. A caller comparing it with layout points has to
        // divide by the device pixel ratio first.
        return grab.toImage();
    }

    // Frames of the shown markers, by identifier; some name the host after "-bounds".
    std::map<QString, QRect> frames() const
    {
        std::map<QString, QRect> found;
        for (const auto* marker : panel->findChildren<KitBoundsMarkerView*>()) {
            // The panel keeps widgets across rebuilds, so a marker may exist while its part is
            // hidden. Leaving those out lets a test read a missing key as "not on this screen".
            if (!marker->isVisibleTo(panel.get())) continue;
            // Positions are mapped to the panel, whatever the nesting of the marker. If two shown
            // markers share a name, emplace keeps the first one found.
            found.emplace(marker->objectName(), QRect(marker->mapTo(panel.get(), QPoint(0, 0)), marker->size()));
        }
        return found;
    }

    // The shown widget of that name.
    template <class W = QWidget>
    W* shown(const QString& name) const
    {
        // Looks through all matches rather than taking the first, because a hidden widget may
        // carry the same name. A null result therefore means absent or hidden, and tests use it
        // for both.
        for (W* widget : panel->findChildren<W*>(name))
            if (widget->isVisibleTo(panel.get())) return widget;
        return nullptr;
    }

    // Every marked part lies inside the panel's padding.
    void expectInsidePadding() const
    {
        // QRect::right() and bottom() give the last point inside, one less than the edge, hence
        // the + 1. A row at 20 with width 320 has right() 339, and 339 + 1 = 360 - 20 just passes.
        // The height comes from the panel itself because it grows with its content.
        for (const auto& [name, frame] : frames()) {
            SCOPED_TRACE(name.toStdString());
            EXPECT_GE(frame.left(), 20);
            EXPECT_LE(frame.right() + 1, ReceiverTrayPanel::baseSize.width() - 20);
            EXPECT_GE(frame.top(), 20);
            EXPECT_LE(frame.bottom() + 1, panel->height() - 20);
        }
    }

    std::unique_ptr<ReceiverTrayPanel> panel;
    // Presses pile up here for the length of a test. Clear it before a click whose effect is to be
    // counted.
    std::vector<ReceiverTrayAction> sent;
    std::vector<ReceiverConnectionWizard::CopyPurpose> purposes;
    int toggles = 0;
    int settings = 0;
};

} // namespace

// The expected heights rise by 46 per notice: 420, 466, 512. That equals the 32-point minimum row
// height checked below plus a 14-point gap.
TEST_F(ReceiverTrayPanelTest, FirstScreenGrowsByOneNoticeRowHeightPerNotice)
{
    struct Case {
        const char* name;
        bool update;
        bool notice;
        int height;
    };
    const Case cases[] = {
        {"first-screen-0-notices", false, false, 420},
        {"first-screen-1-notice", true, false, 466},
        {"first-screen-2-notices", true, true, 512},
    };
    // The three cases run on one panel in turn, so it has to grow in place as notices are added.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Values v = base();
        if (c.update) v.updateTitle = "모브라 새 판 설치";
        if (c.notice) v.snapshot.appNotice = "모브라 앱이 닫혀 수신을 멈췄습니다";
        const QImage image = show(v, c.name);
        // The grab is in device pixels: at a ratio of 2 it would be 720 x 840 for the 360 x 420
        // panel.
        EXPECT_EQ(image.size() / image.devicePixelRatio(), QSize(360, c.height));
        const auto marked = frames();
        // Stops the test here if the row is missing, because at() below would throw.
        ASSERT_TRUE(marked.contains("movra-host-bounds-codex"));
        const QRect codex = marked.at("movra-host-bounds-codex");

        // The content is 360 - 2 x 20 = 320 wide and starts at the left padding.
        EXPECT_EQ(codex.left(), 20);
        EXPECT_EQ(codex.width(), 320);
        EXPECT_GE(codex.height(), 56);
        // The rows are 8 points apart. With the Codex row at 100 and 56 high, bottom() is 155 and
        // the Claude row starts at 155 + 1 + 8 = 164.
        EXPECT_EQ(marked.at("movra-host-bounds-claude").top(), codex.bottom() + 1 + 8);
        EXPECT_EQ(marked.contains("movra-tray-desktop-update-bounds"), c.update);
        EXPECT_EQ(marked.contains("movra-app-session-notice-bounds"), c.notice);
        if (c.update) {
            const QRect update = marked.at("movra-tray-desktop-update-bounds");
            EXPECT_GE(update.height(), 32);
            // The update row comes right under the 66-point header.
            EXPECT_EQ(update.top(), 20 + 66 + 14);
            EXPECT_LT(update.bottom(), codex.top());
        } else {
            // Without an update row the Codex row moves up into its place, at 20 + 66 + 14 = 100.
            EXPECT_EQ(codex.top(), 20 + 66 + 14);
        }
        // The app notice belongs below both host rows and above the quick-copy part, unlike the
        // update row, which sits above them.
        if (c.notice) {
            EXPECT_GT(marked.at("movra-app-session-notice-bounds").top(), marked.at("movra-host-bounds-claude").bottom());
            EXPECT_LT(marked.at("movra-app-session-notice-bounds").bottom(),
                      marked.at("movra-tray-quick-copy-bounds").top());
        }
        EXPECT_TRUE(marked.contains("movra-tray-wizard-entry-bounds"));
        EXPECT_TRUE(marked.contains("movra-tray-header-actions-bounds"));
        expectInsidePadding();
    }
}

TEST_F(ReceiverTrayPanelTest, ClaudeDetailWithGuideEndedChatsAndALongLine)
{
    Values v = base();
    v.detail = Host::claude;
    v.snapshot.claude.guide = ReceiverOfficialGuide::Link{Host::claude, "Claude Code가 설치되어 있지 않습니다.", "Claude Code 미설치"};
    v.snapshot.claude.ended = 1;
    // One-line detail first: 320 + 2 x 46 + 30 + 30, and the lines of the
    // reconnect note beyond three.
    const int note = static_cast<int>(ReceiverTrayPanel::reattachNoteExtra(Host::claude));
    show(v, "detail-claude-guide-ended");
    EXPECT_EQ(panel->height(), 472 + note);
    auto marked = frames();
    EXPECT_EQ(marked.at("movra-tray-detail-card-claude").height(), 68);
    for (const char* part : {"movra-guide-bounds-claude", "movra-claude-copy-connection-bounds",
                             "movra-claude-dismiss-ended-bounds", "movra-claude-reattach-bounds",
                             "movra-claude-chat-list-bounds", "movra-tray-back-bounds"})
        EXPECT_TRUE(marked.contains(part)) << part;
    // The legacy reconnect part belongs to the Codex screen, and the attention part needs unread
    // messages, which this row does not have. The one-line detail fits, so there is no button for
    // its full text either.
    EXPECT_FALSE(marked.contains("movra-codex-legacy-reconnect-bounds"));
    EXPECT_FALSE(marked.contains("movra-claude-attention-bounds"));
    EXPECT_EQ(shown<QAbstractButton>("movra-tray-detail"), nullptr);
    expectInsidePadding();

    // A detail longer than three lines: three shown, the card 104 high, 36 more, and "자세히" for the full text.
    std::string longDetail;
    // Adds sentences until the text needs a fourth line at 296 points, the 320-point content less
    // 12 on each side. Measuring instead of fixing a length keeps the case valid with whatever
    // fonts are installed.
    while (KitTextMeasure::lines(QString::fromStdString(longDetail), 296, "small", 13) <= 3)
        longDetail += "연결 상태를 다시 확인하는 중입니다. ";
    v.snapshot.claude.detail = longDetail;
    show(v, "detail-claude-long-line");
    // The two further lines take 18 points each, so 36 is added both here and to the card, 68 + 36
    // = 104. Lines after the third add no height.
    EXPECT_EQ(panel->height(), 472 + note + 36);
    marked = frames();
    EXPECT_EQ(marked.at("movra-tray-detail-card-claude").height(), 104);
    auto* more = shown<QAbstractButton>("movra-tray-detail");
    ASSERT_NE(more, nullptr);
    QTest::mouseClick(more, Qt::LeftButton);
    // Nothing was pressed earlier in this test, so the record must hold exactly this one press.
    // The action has to carry the uncut text, not the three lines on the card.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.back(), ReceiverTrayAction::detail(longDetail));
    expectInsidePadding();
}

// The fixed sentences of a detail screen (the reconnect and wake notes among
// them) are read whole: none ends in "…", whatever the fonts make of its
// length, and the panel grows to hold them. A status detail beyond three
// lines is the one text cut, with "자세히" for the rest.
TEST_F(ReceiverTrayPanelTest, NoFixedSentenceOfADetailScreenIsCut)
{
    // Each case changes fresh base values through its function, so the notes of one case do not
    // add to those of another.
    struct Case {
        const char* name;
        std::function<void(Values&)> set;
    };
    const std::vector<Case> cases{
        {"claude", [](Values& v) { v.detail = Host::claude; }},
        {"codex", [](Values& v) { v.detail = Host::codex; }},
        {"claude-attention-stale-ended",
         [](Values& v) {
             v.detail = Host::claude;
             v.snapshot.claude.attention = 1;
             v.snapshot.claude.stalePlugin = 2;
             v.snapshot.claude.ended = 1;
         }},
        {"codex-attention-legacy",
         [](Values& v) {
             v.detail = Host::codex;
             v.snapshot.codex.attention = 3;
             v.snapshot.codex.legacyReconnect = 1;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Values v = base();
        c.set(v);
        show(v, std::string("detail-") + c.name + "-whole");
        // Checks every visible line of text instead of a list of names, so a sentence added later
        // is covered too. The status details from base() are short and need no exemption.
        for (auto* line : panel->findChildren<ReceiverTrayLine*>()) {
            if (!line->isVisibleTo(panel.get()) || line->text().isEmpty()) continue;
            // Equal counts mean that no line was dropped to make the text fit.
            EXPECT_EQ(line->shownLines(), line->lines()) << line->text().toStdString();
            // Nor is a sentence of several lines pressed into less height than its lines take.
            if (line->lines() > 1) {
                EXPECT_GE(line->height(), line->heightForWidth(line->width())) << line->text().toStdString();
            }
        }
        expectInsidePadding();
    }
}

// Covers the attention block on both hosts. The counts differ, but the block's buttons depend on
// the host: Codex offers waking and clearing, Claude just clearing.
TEST_F(ReceiverTrayPanelTest, CodexDetailWithUnreadMessagesShowsWakeAndClear)
{
    Values v = base();
    v.detail = Host::codex;
    v.snapshot.codex.attention = 2;
    show(v, "detail-codex-attention");
    // 350 + 46 + 18 (one note line) + 30.
    EXPECT_EQ(panel->height(), 444);
    const auto marked = frames();
    ASSERT_TRUE(marked.contains("movra-codex-attention-bounds"));
    ASSERT_TRUE(marked.contains("movra-codex-attention-note-bounds"));
    EXPECT_NE(shown("movra-codex-rewake"), nullptr);
    EXPECT_NE(shown("movra-codex-acknowledge-attention"), nullptr);
    expectInsidePadding();

    // Claude has no wake button.
    v.detail = Host::claude;
    // The same panel has just shown the Codex block, so this also checks that switching hosts
    // leaves no wake button behind.
    v.snapshot.claude.attention = 1;
    show(v, "detail-claude-attention");
    EXPECT_EQ(shown("movra-claude-rewake"), nullptr);
    EXPECT_NE(shown("movra-claude-acknowledge-attention"), nullptr);
}

TEST_F(ReceiverTrayPanelTest, AttentionLinesAreMeasuredAtTheWidthTheyAreDrawn)
{
    // The attention block draws its lines 12 points in from each side of the
    // 320-point content: 296 wide, not the 336 of the tray text column.
    const std::string line = oneLineOnlyWhenWide(336, 296, "small", 12, ReceiverDesign::Weight::semibold);
    // The text takes one line at 336 and two at 296. If the panel measured it at 336 but drew it
    // at 296, it would reserve one line and come out 18 points too short.
    ASSERT_FALSE(line.empty());
    Values v = base();
    v.detail = Host::codex;
    v.snapshot.codex.attention = 2;
    v.rewakeResults[Host::codex] = {line, line, t0};
    show(v, "detail-codex-rewake-result");
    const auto marked = frames();
    ASSERT_TRUE(marked.contains("movra-codex-rewake-result-bounds"));
    // 320 - 2 x 12 = 296.
    EXPECT_EQ(marked.at("movra-codex-attention-note-bounds").width(), 296);
    auto* drawn = shown<ReceiverTrayLine>("movra-codex-rewake-result");
    ASSERT_NE(drawn, nullptr);
    EXPECT_EQ(drawn->width(), 296);
    EXPECT_EQ(drawn->shownLines(), 2);
    // The height counts the two drawn lines: 444 + 18 x 2.
    EXPECT_EQ(panel->height(), 444 + 36);
    expectInsidePadding();

    // Without unread messages the result takes the attention line's place at 13 points.
    const std::string plain = oneLineOnlyWhenWide(336, 296, "small", 13, ReceiverDesign::Weight::regular);
    // A second text is needed because the size and weight differ here, and a break found at 12
    // points semibold says nothing about 13 points regular.
    ASSERT_FALSE(plain.empty());
    v.snapshot.codex.attention = 0;
    v.rewakeResults[Host::codex] = {plain, plain, t0};
    show(v, "detail-codex-rewake-result-only");
    auto* first = shown<ReceiverTrayLine>("movra-codex-rewake-result");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->shownLines(), 2);
    // 350 + 46 + 18 + 18 x (2 - 1).
    EXPECT_EQ(panel->height(), 350 + 46 + 18 + 18);
    expectInsidePadding();
}

// Busy blocks the toggle and quit, quitting blocks all the controls checked here, and preview
// blocks quit. The environment changes no control, it just decides whether the badge appears.
TEST_F(ReceiverTrayPanelTest, HeaderFollowsBusyQuittingPreviewAndEnvironment)
{
    struct Case {
        const char* name;
        bool busy;
        bool quitting;
        bool preview;
        ReceiverHostPresentation::Environment environment;
        bool toggle, open, settingsButton, quit, rows, badge, caption;
    };
    using Env = ReceiverHostPresentation::Environment;
    // The rows are filled by position: three conditions and the environment first, then what is
    // expected for them. The unknown environment shows no badge, so the badge stands for a known
    // development environment.
    const Case cases[] = {
        {"first-screen-busy", true, false, false, Env::production, false, true, true, false, true, false, false},
        {"first-screen-quitting", false, true, false, Env::production, false, false, false, false, false, false, false},
        {"first-screen-preview", false, false, true, Env::production, true, true, true, false, true, false, true},
        {"first-screen-development", false, false, false, Env::dev, true, true, true, true, true, true, false},
        {"first-screen-unknown-environment", false, false, false, Env::unknown, true, true, true, true, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Values v = base();
        // The panel is told what is enabled and does not work it out from one busy flag. These
        // lines turn the conditions of the case into those separate inputs.
        v.networkControlEnabled = !c.busy;
        v.controlsEnabled = !c.quitting;
        v.copyEnabled = !c.quitting;
        v.quitEnabled = !c.busy && !c.quitting && !c.preview;
        v.quitTitle = c.quitting ? "모브라 종료 중…" : "모브라 종료";
        v.preview = c.preview;
        v.environment = c.environment;
        show(v, c.name);
        // None of these conditions may change the height of the first screen.
        EXPECT_EQ(panel->height(), 420);
        EXPECT_EQ(shown("movra-network-toggle")->isEnabled(), c.toggle);
        EXPECT_EQ(shown("movra-open-app")->isEnabled(), c.open);
        EXPECT_EQ(shown("movra-tray-settings")->isEnabled(), c.settingsButton);
        EXPECT_EQ(shown("movra-quit-completely")->isEnabled(), c.quit);
        // The title is checked as the accessible name, so a screen reader also hears that quitting
        // is under way.
        EXPECT_EQ(shown("movra-quit-completely")->accessibleName().toStdString(), v.quitTitle);
        EXPECT_EQ(shown("movra-host-codex")->isEnabled(), c.rows);
        EXPECT_EQ(shown("movra-configure-with-wizard")->isEnabled(), c.rows);
        EXPECT_EQ(shown("movra-tray-dev-badge") != nullptr, c.badge);
        EXPECT_EQ(panel->findChild<ReceiverQuickCopyPanel*>()->copyButton()->isEnabled(), !c.quitting);
        const auto marked = frames();
        EXPECT_EQ(marked.at("movra-network-toggle-bounds").height(), 32);
        EXPECT_EQ(marked.at("movra-open-app-bounds").size(), QSize(32, 32));
        expectInsidePadding();
    }
    // Not integrated: neither the toggle nor the settings button.
    Values v = base();
    v.showSettings = false;
    show(v, "first-screen-not-integrated");
    EXPECT_EQ(shown("movra-network-toggle"), nullptr);
    EXPECT_EQ(shown("movra-tray-settings"), nullptr);
    // An unknown policy leaves the toggle disabled and reading its checking state.
    v = base();
    v.paused.reset();
    v.snapshot.codex.state = State::checking;
    v.snapshot.claude.state = State::checking;
    show(v, "first-screen-policy-unknown");
    // The values shown just before hid the toggle. It has to come back on the same panel, disabled
    // because the policy is not known.
    auto* toggle = shown("movra-network-toggle");
    EXPECT_FALSE(toggle->isEnabled());
}

TEST_F(ReceiverTrayPanelTest, EveryRowPressSendsItsAction)
{
    Values v = base();
    v.updateTitle = "모브라 새 판 설치";
    v.snapshot.appNotice = "모브라 앱이 닫혀 수신을 멈췄습니다";
    // A host that is missing must still have a row that can be pressed, sending the same card
    // action as a ready one.
    v.snapshot.codex.state = State::missing;
    show(v, "first-screen-presses");
    const std::pair<const char*, ReceiverTrayAction> first[] = {
        {"movra-tray-desktop-update", ReceiverTrayAction::of(Kind::update)},
        {"movra-host-codex", ReceiverTrayAction::of(Kind::card, Host::codex)},
        {"movra-host-claude", ReceiverTrayAction::of(Kind::card, Host::claude)},
        {"movra-app-session-notice", ReceiverTrayAction::of(Kind::open)},
        {"movra-configure-with-wizard", ReceiverTrayAction::of(Kind::help)},
        {"movra-open-app", ReceiverTrayAction::of(Kind::open)},
        {"movra-quit-completely", ReceiverTrayAction::of(Kind::quit)},
    };
    for (const auto& [name, action] : first) {
        SCOPED_TRACE(name);
        sent.clear();
        auto* button = shown<QAbstractButton>(name);
        ASSERT_NE(button, nullptr);
        // Clicks 4 points from the right edge, not on the text, to prove that the row takes
        // presses across its width.
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() - 4, button->height() / 2));
        // Exactly one action per press. The assertion also protects front() below, which needs a
        // non-empty record.
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front(), action);
    }
    sent.clear();
    QTest::mouseClick(panel->findChild<ReceiverQuickCopyPanel*>()->copyButton(), Qt::LeftButton);
    EXPECT_EQ(sent, std::vector<ReceiverTrayAction>{ReceiverTrayAction::of(Kind::copy)});
    QTest::mouseClick(panel->findChild<ReceiverQuickCopyPanel*>()->nextButton(), Qt::LeftButton);
    // The purposes are not cleared in this test, so this also shows that no earlier press changed
    // the purpose.
    EXPECT_EQ(purposes, std::vector<ReceiverConnectionWizard::CopyPurpose>{ReceiverConnectionWizard::CopyPurpose::mcp});
    QTest::mouseClick(shown<QAbstractButton>("movra-network-toggle"), Qt::LeftButton);
    QTest::mouseClick(shown<QAbstractButton>("movra-tray-settings"), Qt::LeftButton);
    EXPECT_EQ(toggles, 1);
    EXPECT_EQ(settings, 1);

    // The detail screens' buttons.
    struct DetailCase {
        Host host;
        const char* name;
        ReceiverTrayAction action;
    };
    v = base();
    // One set of values serves both hosts. The counts and the guide link bring up the optional
    // buttons in the table, and the detail host chosen in the loop decides which screen is drawn.
    v.snapshot.codex.attention = 2;
    v.snapshot.codex.legacyReconnect = 1;
    v.snapshot.claude.stalePlugin = 1;
    v.snapshot.claude.ended = 2;
    v.snapshot.claude.guide = ReceiverOfficialGuide::Link{Host::claude, "Claude Code가 설치되어 있지 않습니다.", "Claude Code 미설치"};
    v.reattachResults[Host::codex] = {{"남은 채팅 1개 · 그 채팅에 붙여 넣으면 다시 연결됩니다"}, t0, 1};
    // The key names the action and then the host, while the marker name has them the other way
    // round: "copy-codex" appears as movra-codex-copy-result-bounds.
    v.actionNotes["copy-codex"] = {"연결 요청을 복사했습니다 · 그 채팅에 붙여 넣어 주세요", false, t0};
    const DetailCase cases[] = {
        {Host::codex, "movra-tray-back", ReceiverTrayAction::of(Kind::back)},
        {Host::codex, "movra-codex-rewake", ReceiverTrayAction::of(Kind::rewake, Host::codex)},
        {Host::codex, "movra-codex-acknowledge-attention", ReceiverTrayAction::of(Kind::acknowledgeAttention, Host::codex)},
        {Host::codex, "movra-codex-legacy-reconnect", ReceiverTrayAction::of(Kind::reconnectLegacy)},
        {Host::codex, "movra-codex-reattach", ReceiverTrayAction::of(Kind::reattach, Host::codex)},
        {Host::codex, "movra-codex-recover-copy", ReceiverTrayAction::of(Kind::copyConnection, Host::codex)},
        {Host::codex, "movra-codex-chat-list", ReceiverTrayAction::of(Kind::host, Host::codex)},
        {Host::codex, "movra-open-app", ReceiverTrayAction::of(Kind::open)},
        {Host::claude, "movra-guide-claude", ReceiverTrayAction::of(Kind::guide, Host::claude)},
        {Host::claude, "movra-claude-reload-plugins", ReceiverTrayAction::of(Kind::copyReload)},
        {Host::claude, "movra-claude-copy-connection", ReceiverTrayAction::of(Kind::copyConnection, Host::claude)},
        {Host::claude, "movra-claude-dismiss-ended", ReceiverTrayAction::of(Kind::dismissEnded)},
        {Host::claude, "movra-claude-reattach", ReceiverTrayAction::of(Kind::reattach, Host::claude)},
        {Host::claude, "movra-claude-chat-list", ReceiverTrayAction::of(Kind::host, Host::claude)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cases of one host follow each other on the same screen, and the move from Codex to
        // Claude happens once, on the live panel.
        v.detail = c.host;
        show(v, std::string("detail-") + std::string(ReceiverConnectionWizard::rawValue(c.host)) + "-presses");
        sent.clear();
        auto* button = shown<QAbstractButton>(c.name);
        ASSERT_NE(button, nullptr);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(button->width() / 2, button->height() / 2));
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent.front(), c.action);
        expectInsidePadding();
    }
    // The Codex screen with a shown note, an answer with a copy count: its height adds them all.
    v.detail = Host::codex;
    show(v, "detail-codex-presses");
    EXPECT_TRUE(frames().contains("movra-codex-copy-result-bounds"));
    EXPECT_TRUE(frames().contains("movra-codex-reattach-result-bounds"));

    // With controls disabled only the back button still takes presses.
    v.controlsEnabled = false;
    show(v, "detail-codex-controls-disabled");
    // Goes through every visible button, so a button added later must obey the rule too. Back
    // stays enabled so that the person can leave the screen.
    for (QAbstractButton* button : panel->findChildren<QAbstractButton*>()) {
        if (!button->isVisibleTo(panel.get())) continue;
        SCOPED_TRACE(button->objectName().toStdString());
        EXPECT_EQ(button->isEnabled(), button->objectName() == "movra-tray-back");
    }
}

TEST_F(ReceiverTrayPanelTest, WaitingActionsRelabelAndDisableTheirButtons)
{
    Values v = base();
    v.detail = Host::codex;
    v.snapshot.codex.attention = 1;
    // Waking and reattaching are tracked per host in sets of their own, while a pending clear is
    // marked by a working note under its action key. The three buttons must react alike to these
    // different sources.
    v.rewaking = {Host::codex};
    v.reattaching = {Host::codex};
    v.actionNotes["acknowledge-codex"] = ReceiverTrayActionResult::working(t0);
    show(v, "detail-codex-waiting");
    auto* rewake = shown<QAbstractButton>("movra-codex-rewake");
    auto* clear = shown<QAbstractButton>("movra-codex-acknowledge-attention");
    auto* reattach = shown<QAbstractButton>("movra-codex-reattach");
    EXPECT_EQ(rewake->text().toStdString(), ReceiverRewake::busyTitle);
    EXPECT_EQ(clear->text().toStdString(), ReceiverTrayActionResult::workingTitle);
    EXPECT_EQ(reattach->text().toStdString(), ReceiverReattach::busyTitle);
    // A disabled button cannot send the same request again while the first is still pending.
    EXPECT_FALSE(rewake->isEnabled());
    EXPECT_FALSE(clear->isEnabled());
    EXPECT_FALSE(reattach->isEnabled());
    // A working note is not a note row and adds nothing to the height.
    EXPECT_FALSE(frames().contains("movra-codex-acknowledge-result-bounds"));
    // The sum is 444, the height of the attention screen without any note.
    EXPECT_EQ(panel->height(), 444 - 30 + 30);
}

TEST_F(ReceiverTrayPanelTest, ARebuildKeepsTheWidgetsAndTheirFocus)
{
    Values v = base();
    v.detail = Host::codex;
    v.snapshot.codex.attention = 2;
    show(v, "detail-codex-focus");
    // Kept to compare with the button found after the rebuild. Equal pointers prove that the
    // widget was reused and not replaced by a lookalike.
    auto* rewake = shown<QAbstractButton>("movra-codex-rewake");
    // A widget reports focus only in the active window, so the window is activated before the
    // button gets focus.
    panel->activateWindow();
    rewake->setFocus(Qt::TabFocusReason);
    // A result adds lines to the attention block, which forces a rebuild around the focused
    // button. If the button were recreated, a keyboard user would lose their place.
    v.rewakeResults[Host::codex] = {"깨우기 요청 2건", "도움말", t0};
    show(v, "detail-codex-focus-rebuilt");
    EXPECT_EQ(shown<QAbstractButton>("movra-codex-rewake"), rewake);
    EXPECT_TRUE(rewake->hasFocus());
}

// These styles are plain values, so the test needs neither the fixture nor an application.
TEST(ReceiverTrayControlStyles, LooksFollowTheirState)
{
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments. With the first flag off the fill stays at 0.08 even though the second flag and
    // the argument are on. With it on, the argument raises 0.12 to 0.28 and the second flag raises
    // it to 0.20.
    EXPECT_DOUBLE_EQ((ReceiverTrayActionStyle{false, true}.fillOpacity(true)), 0.08);
    EXPECT_DOUBLE_EQ((ReceiverTrayActionStyle{true, false}.fillOpacity(true)), 0.28);
    EXPECT_DOUBLE_EQ((ReceiverTrayActionStyle{true, true}.fillOpacity(false)), 0.20);
    EXPECT_DOUBLE_EQ((ReceiverTrayActionStyle{true, false}.fillOpacity(false)), 0.12);
    // This toggle must not react to a press: passing true neither makes it active nor changes its
    // scale from 1.
    const ReceiverTrayToggleStyle disabled{false, false, true};
    EXPECT_FALSE(disabled.active(true));
    EXPECT_DOUBLE_EQ(disabled.opacity(), 0.45);
    EXPECT_DOUBLE_EQ(disabled.scale(true), 1);
    // With these flags the look follows the argument: active and shrunk to 0.94 for true, not
    // active for false.
    const ReceiverTrayIconStyle icon{{true, true, false}};
    EXPECT_TRUE(icon.active(true));
    EXPECT_FALSE(icon.active(false));
    EXPECT_DOUBLE_EQ(icon.scale(true), 0.94);
    EXPECT_DOUBLE_EQ(icon.animation(), 0);
}
