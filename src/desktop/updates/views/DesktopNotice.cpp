#include "desktop/updates/views/DesktopNotice.h"

#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>

#include <algorithm>

namespace DesktopNotice {

QMessageBox* open(QWidget* window, std::string_view title, std::string_view detail, std::string_view button)
{
    auto* box = new QMessageBox(window);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setTextFormat(Qt::RichText);
    box->setText(QString::fromUtf8(title.data(), qsizetype(title.size())).toHtmlEscaped());
    // A command the person types ("/reload-plugins") is never broken across lines.
    QString shown = QString::fromUtf8(detail.data(), qsizetype(detail.size())).toHtmlEscaped();
    static const QRegularExpression command(QStringLiteral("(/[A-Za-z][A-Za-z0-9-]*)"));
    shown.replace(command, QStringLiteral("<nobr>\\1</nobr>"));
    box->setInformativeText(shown);
    box->addButton(QString::fromUtf8(button.data(), qsizetype(button.size())), QMessageBox::AcceptRole);
    // Sized to its text: the box's own measure left it narrower than its
    // title bar, with the detail folded at nearly every space.
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))) {
        const QFontMetrics metrics(label->font());
        const int detailWidth = metrics.horizontalAdvance(QString::fromUtf8(detail.data(), qsizetype(detail.size())));
        const int titleWidth =
            QFontMetrics(box->font()).horizontalAdvance(QString::fromUtf8(title.data(), qsizetype(title.size())));
        // The title bar shows the app's name beside the window's buttons.
        const int barWidth = metrics.horizontalAdvance(QGuiApplication::applicationDisplayName()) + 8 * metrics.height();
        label->setMinimumWidth(std::min(std::max({detailWidth / 2 + 2 * metrics.height(), titleWidth, barWidth}), maximumWidth));
    }
    box->open();
    return box;
}

} // namespace DesktopNotice
