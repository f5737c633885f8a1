#pragma once

// Downloads of one shell's page: only what a navigation of its window could
// load inside it may be saved, where the person chooses. The engine drops a
// download not accepted before its signal returns, so the place to save it
// is decided inside the handler.

#include <QString>
#include <QUrl>

#include <functional>
#include <optional>
#include <string>

class QDialog;
class QWebEngineDownloadRequest;
class QWebEnginePage;
class QWidget;

class ShellDownloads final {
public:
    struct Context {
        // The page whose downloads these are.
        std::function<const QWebEnginePage*()> page;
        // Whether a navigation of the window could load `address` inside it.
        std::function<bool(const std::string& address)> embedded;
        const bool& allowsUserInterface;
        // Where a download is saved, given the suggested name; empty: the person chooses.
        const std::function<std::optional<QString>(const QString& suggestedName)>& saveLocation;
        // The window the save dialog runs over, and how it runs.
        std::function<QWidget*()> window;
        std::function<int(QDialog&)> runDialog;
    };

    explicit ShellDownloads(Context context) : context_(std::move(context)) {}
    ShellDownloads(const ShellDownloads&) = delete;
    ShellDownloads& operator=(const ShellDownloads&) = delete;

    // Every shell of the profile hears every download; each takes its own.
    void requested(QWebEngineDownloadRequest* download);
    // Where the download of `url`, suggested as `suggestedName`, is saved; none saves nothing.
    std::optional<QString> target(const QUrl& url, const QString& suggestedName);

private:
    std::optional<QString> askSaveLocation(const QString& suggestedName);

    Context context_;
};
