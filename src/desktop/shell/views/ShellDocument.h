#pragma once

// The page's current load and document: the deadline a load started by the
// app has until its document arrives, and the microphone capture the document
// holds (the app's grant and the page's own report of live tracks). A new
// document has neither the old one's tracks nor its grant.

#include <QString>
#include <QUrl>

#include <functional>

class QObject;
class QTimer;

class ShellDocument final {
public:
    struct Context {
        // Owns the deadline's timer, which tests find by its name.
        QObject& owner;
        // How long a load may go without a document.
        const int& loadTimeoutMs;
        // Stops the page's load; the engine then reports it aborted.
        std::function<void()> stopLoad;
        // The load the deadline guards failed.
        std::function<void()> loadTimedOut;
        // Ends the audio tracks the page holds.
        std::function<void()> stopCapture;
    };

    explicit ShellDocument(Context context);
    ShellDocument(const ShellDocument&) = delete;
    ShellDocument& operator=(const ShellDocument&) = delete;

    // The app loads `url` over the page now showing `current`.
    void loadRequested(const QUrl& url, const QUrl& current);
    // The engine reported the load's end, either way.
    void loadEnded();
    // A new main-frame document of `origin` (as the document spells its own)
    // started while the page shows `current`.
    void documentStarted(const QString& origin, const QUrl& current);
    bool loadPending() const;

    void captureGranted() { captureGranted_ = true; }
    void captureReported(bool audio) { captureReported_ = audio; }
    // The page's process ended, and its tracks with it.
    void processEnded();
    // The page records: granted in this document, and its tracks are live.
    bool capturing() const { return captureGranted_ && captureReported_; }
    void endCapture();

private:
    void timedOut();

    Context context_;
    QTimer* deadline_ = nullptr;
    bool captureGranted_ = false;
    bool captureReported_ = false;
};
