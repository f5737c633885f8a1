/*
 * Answers the callbacks of the web engine and the window by asking the shell, and picks a quiet
 * refusal when it cannot be asked. Page dialogs are shown only while the shell allows them, and
 * they run through its runDialog over its window. Messages and call answers from the web channel
 * pass through unchanged.
 */
#include "desktop/shell/views/ShellParts.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>

// The Qt subclasses only forward to their shell, which may be gone already.

ShellPage::ShellPage(QWebEngineProfile* profile, ShellHost* shell, QObject* parent)
    : QWebEnginePage(profile, parent), shell_(shell) {}

// Without a shell every navigation is refused, in frames as well as in the main frame.
bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame)
{
    ShellHost* const shell = shell_.get();
    return shell != nullptr && shell->decideNavigation(url, type, isMainFrame);
}

void ShellPage::javaScriptAlert(const QUrl&, const QString& message)
{
    ShellHost* const shell = shell_.get();
    if (!shell || !shell->dialogsAllowed()) return;
    QMessageBox box(shell->window());
    box.setText(message);
    box.addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
    shell->runDialog(box);
}

bool ShellPage::javaScriptConfirm(const QUrl&, const QString& message)
{
    ShellHost* const shell = shell_.get();
    if (!shell || !shell->dialogsAllowed()) return false;
    QMessageBox box(shell->window());
    box.setText(message);
    auto* yes = box.addButton(QStringLiteral("확인"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("취소"), QMessageBox::RejectRole);
    shell->runDialog(box);
    // Any way out other than the accept button, such as Escape, tells the page false.
    return box.clickedButton() == yes;
}

bool ShellPage::javaScriptPrompt(const QUrl&, const QString& prompt, const QString& value, QString* result)
{
    ShellHost* const shell = shell_.get();
    if (!shell || !shell->dialogsAllowed()) return false;
    QInputDialog dialog(shell->window());
    dialog.setLabelText(prompt);
    dialog.setTextValue(value);
    dialog.setOkButtonText(QStringLiteral("확인"));
    dialog.setCancelButtonText(QStringLiteral("취소"));
    // On cancel the result is left untouched, and false tells the engine that there is no value.
    if (shell->runDialog(dialog) != QDialog::Accepted) return false;
    *result = dialog.textValue();
    return true;
}

// An empty list means that nothing was chosen. Every mode except FileSelectOpenMultiple gets a
// dialog for one existing file, and the page's accepted types and earlier files are not used.
QStringList ShellPage::chooseFiles(FileSelectionMode mode, const QStringList&, const QStringList&)
{
    ShellHost* const shell = shell_.get();
    if (!shell || !shell->dialogsAllowed()) return {};
    QFileDialog dialog(shell->window());
    dialog.setFileMode(mode == FileSelectOpenMultiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    if (shell->runDialog(dialog) != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

void ShellBridge::post(const QString& name, const QString& origin, const QString& text)
{
    if (ShellHost* const shell = shell_.get()) shell->pageMessage(name, origin, text);
}

void ShellBridge::answer(const QString& id, bool ok, const QString& text)
{
    if (ShellHost* const shell = shell_.get()) shell->callAnswered(id, ok, text);
}

// The shell may veto the close. Without a shell the window closes unasked.
void ShellWindow::closeEvent(QCloseEvent* event)
{
    ShellHost* const shell = shell_.get();
    if (shell && !shell->windowMayClose()) {
        event->ignore();
        return;
    }
    // Asked again: the question may have run a nested loop that ended the shell.
    if (ShellHost* const still = shell_.get()) still->windowClosing();
    event->accept();
}

void ShellWindow::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::WindowStateChange) emit windowStateChanged();
    ShellHost* const shell = shell_.get();
    // ActivationChange also comes when the window loses activation, so isActiveWindow picks out
    // the gain alone.
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && shell) shell->windowActivated();
    QWidget::changeEvent(event);
}
