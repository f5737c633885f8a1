#include "desktop/shell/views/ShellDownloads.h"

#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellParts.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWebEngineDownloadRequest>

using ShellAddress::text;

void ShellDownloads::requested(QWebEngineDownloadRequest* download)
{
    if (download->page() != shell_.page_) return;
    // Only what a navigation of this window could load inside it may be saved.
    const bool embedded = shell_.policy_.destination(text(download->url()), shell_.authentication_)
                          == NavigationPolicy::Destination::embedded;
    // The engine drops a download not accepted by the time this returns, so
    // the place is decided here.
    QPointer<QWebEngineDownloadRequest> guarded(download);
    const auto target = shell_.allowsUserInterface && embedded
                            ? askSaveLocation(QFileInfo(download->suggestedFileName()).fileName())
                            : std::nullopt;
    if (!guarded) return;
    if (!target || target->isEmpty()) {
        guarded->cancel();
        return;
    }
    const QFileInfo file(*target);
    guarded->setDownloadDirectory(file.absolutePath());
    guarded->setDownloadFileName(file.fileName());
    guarded->accept();
}

std::optional<QString> ShellDownloads::askSaveLocation(const QString& suggestedName)
{
    if (shell_.saveLocation) return shell_.saveLocation(suggestedName);
    QPointer<QFileDialog> dialog = new QFileDialog(shell_.window_.get(), QString(), QDir::home().filePath(suggestedName));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowModality(Qt::WindowModal);
    const bool accepted = shell_.runDialog(*dialog) == QDialog::Accepted;
    if (!dialog) return std::nullopt; // the window went away meanwhile
    const QStringList files = dialog->selectedFiles();
    delete dialog.data();
    if (!accepted || files.isEmpty()) return std::nullopt;
    return files.front();
}
