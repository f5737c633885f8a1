#include "desktop/shell/views/ShellDownloads.h"

#include "desktop/shell/views/ShellAddress.h"

#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWebEngineDownloadRequest>

using ShellAddress::text;

void ShellDownloads::requested(QWebEngineDownloadRequest* download)
{
    if (download->page() != context_.page()) return;
    // The engine drops a download not accepted by the time this returns, so
    // the place is decided here.
    QPointer<QWebEngineDownloadRequest> guarded(download);
    const auto place = target(download->url(), download->suggestedFileName());
    if (!guarded) return;
    if (!place || place->isEmpty()) {
        guarded->cancel();
        return;
    }
    const QFileInfo file(*place);
    guarded->setDownloadDirectory(file.absolutePath());
    guarded->setDownloadFileName(file.fileName());
    guarded->accept();
}

std::optional<QString> ShellDownloads::target(const QUrl& url, const QString& suggestedName)
{
    // Only what a navigation of this window could load inside it may be saved.
    if (!context_.allowsUserInterface || !context_.embedded(text(url))) return std::nullopt;
    return askSaveLocation(QFileInfo(suggestedName).fileName());
}

std::optional<QString> ShellDownloads::askSaveLocation(const QString& suggestedName)
{
    if (context_.saveLocation) return context_.saveLocation(suggestedName);
    QPointer<QFileDialog> dialog = new QFileDialog(context_.window(), QString(), QDir::home().filePath(suggestedName));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowModality(Qt::WindowModal);
    const bool accepted = context_.runDialog(*dialog) == QDialog::Accepted;
    if (!dialog) return std::nullopt; // the window went away meanwhile
    const QStringList files = dialog->selectedFiles();
    delete dialog.data();
    if (!accepted || files.isEmpty()) return std::nullopt;
    return files.front();
}
