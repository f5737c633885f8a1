#include "desktop/shell/views/Shell.h"

#include "desktop/shell/views/ShellAddress.h"
#include "desktop/shell/views/ShellParts.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QPointer>
#include <QWebEngineDownloadRequest>

// Downloads: the engine drops one not accepted before its signal returns, so
// the place to save it is decided inside the handler.

using ShellAddress::text;

void Shell::downloadRequested(QWebEngineDownloadRequest* download)
{
    // Every shell of the profile hears every download; each takes its own.
    if (download->page() != page_) return;
    // Only what a navigation of this window could load inside it may be saved.
    const bool embedded = policy_.destination(text(download->url()), authentication_)
                          == NavigationPolicy::Destination::embedded;
    // The engine drops a download not accepted by the time this returns, so
    // the place is decided here.
    QPointer<QWebEngineDownloadRequest> guarded(download);
    const auto target = allowsUserInterface && embedded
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

std::optional<QString> Shell::askSaveLocation(const QString& suggestedName)
{
    if (saveLocation) return saveLocation(suggestedName);
    QPointer<QFileDialog> dialog = new QFileDialog(window_.get(), QString(), QDir::home().filePath(suggestedName));
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setWindowModality(Qt::WindowModal);
    const bool accepted = runDialog(*dialog) == QDialog::Accepted;
    if (!dialog) return std::nullopt; // the window went away meanwhile
    const QStringList files = dialog->selectedFiles();
    delete dialog.data();
    if (!accepted || files.isEmpty()) return std::nullopt;
    return files.front();
}
