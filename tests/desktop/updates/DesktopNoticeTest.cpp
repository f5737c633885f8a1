// The update road's notice as the relaunched build shows it: wide enough for
// its title bar and its title, its detail on a few lines, and the command the
// person types on one line.

#include "desktop/updates/views/DesktopNotice.h"

#include "platform/UpdateRelaunch.h"
#include "support/QtWaitUntil.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTextBlock>
#include <QTextDocument>
#include <QAbstractTextDocumentLayout>
#include <QTextLayout>

#include <gtest/gtest.h>

namespace {

QApplication& app()
{
    static QApplication* instance = [] {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "desktop_notice_test";
        static char* argv[] = {name, nullptr};
        auto* made = new QApplication(argc, argv);
        QApplication::setApplicationName(QStringLiteral("Movra Desktop"));
        return made;
    }();
    return *instance;
}

// The line of the laid-out text on which the character at `position` lies.
int lineOf(const QTextDocument& document, int position)
{
    const QTextBlock block = document.findBlock(position);
    const QTextLine line = block.layout()->lineForTextPosition(position - block.position());
    return line.isValid() ? line.lineNumber() : -1;
}

TEST(DesktopNotice, TheRelaunchNoticeIsSizedToItsText)
{
    app();
    const std::string_view detail = DesktopUpdateRelaunchNotice::detail;
    QPointer<QMessageBox> box = DesktopNotice::open(nullptr, DesktopUpdateRelaunchNotice::title, detail,
                                                    DesktopUpdateRelaunchNotice::button);
    ASSERT_TRUE(box);
    ASSERT_TRUE(TestSupport::waitUntilPumping([&] { return box && box->isVisible(); }));
    auto* title = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_TRUE(title && label);
    const QFontMetrics metrics(label->font());

    // The title bar holds the app's name beside the window's buttons, the title its one line.
    EXPECT_GE(box->width(), metrics.horizontalAdvance(QStringLiteral("Movra Desktop")) + 8 * metrics.height());
    EXPECT_LE(title->sizeHint().width(), title->width());
    EXPECT_LE(box->width(), DesktopNotice::maximumWidth + 200);

    // The detail as the label lays it out: three lines at most, the command on one.
    QTextDocument laid;
    laid.setDefaultFont(label->font());
    laid.setDocumentMargin(0);
    laid.setHtml(label->text());
    laid.setTextWidth(label->contentsRect().width());
    const QString plain = laid.toPlainText();
    EXPECT_EQ(plain.toStdString(), std::string(detail));
    EXPECT_LE(laid.documentLayout()->documentSize().height(), 3 * metrics.lineSpacing() + 1) << label->width();
    const QString command = QStringLiteral("/reload-plugins");
    const int at = int(plain.indexOf(command));
    ASSERT_GE(at, 0);
    EXPECT_EQ(lineOf(laid, at), lineOf(laid, at + int(command.size()) - 1)) << "the command is broken across lines";
    box->close();
}

TEST(DesktopNotice, MarkupInTheTextsIsShownAsWritten)
{
    app();
    QPointer<QMessageBox> box = DesktopNotice::open(nullptr, "<b>제목</b>", "a & b /x-y <i>", "확인");
    ASSERT_TRUE(box);
    QTextDocument title;
    title.setHtml(box->text());
    EXPECT_EQ(title.toPlainText().toStdString(), "<b>제목</b>");
    QTextDocument detail;
    detail.setHtml(box->informativeText());
    EXPECT_EQ(detail.toPlainText().toStdString(), "a & b /x-y <i>");
    box->close();
}

} // namespace
