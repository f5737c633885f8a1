#pragma once

// Downloads of one shell's page: only what a navigation of its window could
// load inside it may be saved, where the person chooses. The engine drops a
// download not accepted before its signal returns, so the place to save it
// is decided inside the handler.

#include <QString>

#include <optional>

class QWebEngineDownloadRequest;
class Shell;

class ShellDownloads final {
public:
    explicit ShellDownloads(Shell& shell) : shell_(shell) {}
    ShellDownloads(const ShellDownloads&) = delete;
    ShellDownloads& operator=(const ShellDownloads&) = delete;

    // Every shell of the profile hears every download; each takes its own.
    void requested(QWebEngineDownloadRequest* download);

private:
    std::optional<QString> askSaveLocation(const QString& suggestedName);

    Shell& shell_;
};
