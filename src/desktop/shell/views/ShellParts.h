#pragma once

// The Qt pieces of one shell: its page (navigation decisions, JavaScript
// panels), the bridge object the isolated world calls, and its window. Each
// forwards to the shell it belongs to, which may be gone already.

#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

class QDialog;

// What the pieces forward to: their shell, a QObject.
class ShellHost {
public:
    virtual QObject* hostObject() = 0;
    virtual bool decideNavigation(const QUrl& url, int type, bool isMainFrame) = 0;
    virtual bool dialogsAllowed() const = 0;
    virtual QWidget* window() const = 0;
    virtual int runDialog(QDialog& dialog) = 0;
    virtual void pageMessage(const QString& name, const QString& isolatedOrigin, const QString& text) = 0;
    virtual void callAnswered(const QString& id, bool ok, const QString& text) = 0;
    virtual bool windowMayClose() = 0;
    virtual void windowClosing() = 0;
    // The window became the active one.
    virtual void windowActivated() = 0;

protected:
    ~ShellHost() = default;
};

// The host while its object lives.
class ShellHostPointer final {
public:
    explicit ShellHostPointer(ShellHost* host) : host_(host), object_(host->hostObject()) {}
    ShellHost* get() const { return object_ ? host_ : nullptr; }

private:
    ShellHost* host_;
    QPointer<QObject> object_;
};

class ShellPage final : public QWebEnginePage {
    Q_OBJECT

public:
    ShellPage(QWebEngineProfile* profile, ShellHost* shell, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& prompt, const QString& value, QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles, const QStringList& types) override;

private:
    ShellHostPointer shell_;
};

class ShellBridge final : public QObject {
    Q_OBJECT

public:
    explicit ShellBridge(ShellHost* shell) : shell_(shell) {}

public slots:
    void post(const QString& name, const QString& origin, const QString& text);
    void answer(const QString& id, bool ok, const QString& text);

private:
    ShellHostPointer shell_;
};

class ShellWindow final : public QWidget {
    Q_OBJECT

public:
    explicit ShellWindow(ShellHost* shell) : shell_(shell) {}

signals:
    void windowStateChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    ShellHostPointer shell_;
};
