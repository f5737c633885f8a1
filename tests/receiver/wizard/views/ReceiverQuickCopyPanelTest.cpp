/*
 * Drives ReceiverQuickCopyPanel by its buttons and setters, and reads the outcome back from its
 * labels and from the two callbacks the fixture supplies. The panel holds the chosen purpose: an
 * arrow press moves it and reports it, and the title, the copy button's names and the prompt to be
 * copied follow it. Copying only raises a counter here, so no test depends on a clipboard. The
 * last test leaves the panel aside and measures ReceiverFittedText directly, since its limits
 * depend on the metrics of the font in use.
 */
#include "receiver/wizard/views/ReceiverQuickCopyPanel.h"

#include "ui-kit/UiKitTestSupport.h"
#include "ui-kit/ReceiverDesign.h"
#include "ui-kit/ReceiverKitText.h"
#include "ui-kit/KitTextMeasure.h"
#include "support/TimeScale.h"

#include <QAbstractButton>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

using ReceiverConnectionWizard::CopyPurpose;

class QuickCopy : public ::testing::Test {
protected:
    static void SetUpTestSuite() { UiKitTest::useTokens(UiKitTest::shippedTokens()); }

    // The callbacks capture the fixture, so each arrow press lands in `reported` and each accepted
    // copy raises `copies`. A test calls this before it touches `panel`, which is null until then.
    void make(bool enabled = true, std::optional<QString> notice = std::nullopt)
    {
        panel = std::make_unique<ReceiverQuickCopyPanel>(
            CopyPurpose::newChat, [this](CopyPurpose purpose) { reported.push_back(purpose); }, notice, enabled,
            [this] { ++copies; });
        panel->resize(348, panel->sizeHint().height());
    }

    std::unique_ptr<ReceiverQuickCopyPanel> panel;
    std::vector<CopyPurpose> reported;
    int copies = 0;
};

TEST_F(QuickCopy, ArrowsCycleThroughThePurposesAndTheTitleFollows)
{
    make();
    EXPECT_EQ(panel->purposeTitle()->text(), QStringLiteral("새 채팅 수신함 연결"));
    // Three presses make a full turn, newChat to mcp to updateProfile and back to newChat, so both
    // the order and the wrap at the end are covered.
    for (int i = 0; i < 3; ++i) panel->nextButton()->click();
    EXPECT_EQ(panel->purpose(), CopyPurpose::newChat);
    EXPECT_EQ(reported, (std::vector{CopyPurpose::mcp, CopyPurpose::updateProfile, CopyPurpose::newChat}));
    // Stepping back from the first purpose wraps to the last one.
    panel->previousButton()->click();
    EXPECT_EQ(panel->purpose(), CopyPurpose::updateProfile);
    EXPECT_EQ(panel->purposeTitle()->text(), QStringLiteral("수신함 설명 갱신"));
    EXPECT_EQ(panel->copyButton()->accessibleName(), QStringLiteral("수신함 설명 갱신 프롬프트 복사"));
    // The caller's binding may set the purpose too.
    panel->setPurpose(CopyPurpose::mcp);
    EXPECT_EQ(panel->purposeTitle()->text(), QStringLiteral("모브라 처음 연결"));
    EXPECT_EQ(panel->copyButton()->objectName(), QStringLiteral("movra-copy-session-connect"));
    EXPECT_EQ(panel->purposeTitle()->objectName(), QStringLiteral("movra-copy-purpose"));
}

TEST_F(QuickCopy, DisabledCopyLeavesTheArrowsWorking)
{
    make(false);
    EXPECT_FALSE(panel->copyButton()->isEnabled());
    // A real mouse event goes through the widget's enabled check, as a person's press would.
    QTest::mouseClick(panel->copyButton(), Qt::LeftButton);
    EXPECT_EQ(copies, 0);
    panel->nextButton()->click();
    EXPECT_TRUE(panel->nextButton()->isEnabled());
    EXPECT_EQ(panel->purposeTitle()->text(), QStringLiteral("모브라 처음 연결"));
    panel->setCopyEnabled(true);
    panel->copyButton()->click();
    EXPECT_EQ(copies, 1);
}

TEST_F(QuickCopy, ANoticeReplacesTheHintUntilItGoes)
{
    make();
    EXPECT_EQ(panel->noteLine()->text(), QStringLiteral("AI 채팅에 붙여넣으세요"));
    panel->setNotice(QStringLiteral("복사했습니다."));
    EXPECT_EQ(panel->noteLine()->text(), QStringLiteral("복사했습니다."));
    panel->setNotice(std::nullopt);
    EXPECT_EQ(panel->noteLine()->text(), QStringLiteral("AI 채팅에 붙여넣으세요"));
}

TEST_F(QuickCopy, OnlyTheKeyboardFocusedButtonShowsItsOutline)
{
    make();
    panel->show();
    panel->activateWindow();
    QApplication::setActiveWindow(panel.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get(), TestSupport::scaledMs(std::chrono::seconds(5))));
    auto ring = [](QAbstractButton* button) { return static_cast<ReceiverPlainButton*>(button)->showsFocusRing(); };
    // The tab reason is what marks the focus as coming from the keyboard; focus given for another
    // reason would not test the outline.
    panel->nextButton()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(ring(panel->nextButton()));
    EXPECT_FALSE(ring(panel->copyButton()));
    EXPECT_FALSE(ring(panel->previousButton()));
    panel->previousButton()->setFocus(Qt::TabFocusReason);
    EXPECT_TRUE(ring(panel->previousButton()));
    EXPECT_FALSE(ring(panel->nextButton()));
}

TEST_F(QuickCopy, ALongTitleShrinksToNinetyPercentBeforeItIsCut)
{
    UiKitTest::app();
    QFont font = ReceiverDesign::font("label", 14.5, ReceiverDesign::Weight::medium);
    // The 14.5 point size becomes 15 whole pixels, the starting size for the arithmetic below.
    ASSERT_EQ(font.pixelSize(), 15);
    QString words = QStringLiteral("새 채팅 수신함 연결 ");
    ReceiverFittedText title(words, font, 2, 0.9);
    EXPECT_EQ(title.fittedFont(400).pixelSize(), 15);

    // Find a width at which the text takes three lines at 15 pixels but two at 14.
    QString text = words.repeated(3).trimmed();
    QFont smaller = font;
    smaller.setPixelSize(14);
    double width = 0;
    // The width is searched for because line breaks depend on the font's metrics. The scan keeps
    // the first candidate that fits both conditions, and the assertion after it stops the test if
    // there is none.
    for (double candidate = 100; candidate < 400 && width == 0; candidate += 1) {
        if (KitTextMeasure::Layout(text, font, candidate).lines() == 3 &&
            KitTextMeasure::Layout(text, smaller, candidate).lines() == 2) {
            width = candidate;
        }
    }
    ASSERT_GT(width, 0);
    title.setText(text);
    EXPECT_EQ(title.fittedFont(width).pixelSize(), 14);
    EXPECT_EQ(title.shownLines(width), 2);

    // Far too long: 90 % of 15 is 13.5, so 14 is the floor, and the rest is cut at two lines.
    title.setText(words.repeated(12));
    EXPECT_EQ(title.fittedFont(width).pixelSize(), 14);
    EXPECT_EQ(title.shownLines(width), 2);
    // The cut text takes the height of two lines only, rounded up to a whole pixel so that the
    // second line is not clipped.
    EXPECT_EQ(title.heightForWidth(static_cast<int>(width)),
              static_cast<int>(std::ceil(KitTextMeasure::Layout(words.repeated(12), title.fittedFont(width), width).height(2))));
}

} // namespace
