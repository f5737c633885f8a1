#pragma once

// The Qt pieces of one shell: its page (navigation decisions, JavaScript
// panels), the bridge object the isolated world calls, and its window.

#include <QPointer>
#include <QWebEnginePage>
#include <QWidget>

class Shell;

class ShellPage final : public QWebEnginePage {
    Q_OBJECT

public:
    ShellPage(QWebEngineProfile* profile, Shell* shell, QObject* parent);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    void javaScriptAlert(const QUrl& origin, const QString& message) override;
    bool javaScriptConfirm(const QUrl& origin, const QString& message) override;
    bool javaScriptPrompt(const QUrl& origin, const QString& prompt, const QString& value, QString* result) override;
    QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles, const QStringList& types) override;

private:
    QPointer<Shell> shell_;
};

class ShellBridge final : public QObject {
    Q_OBJECT

public:
    explicit ShellBridge(Shell* shell) : shell_(shell) {}

public slots:
    void post(const QString& name, const QString& origin, const QString& text);
    void answer(const QString& id, bool ok, const QString& text);

private:
    QPointer<Shell> shell_;
};

class ShellWindow final : public QWidget {
    Q_OBJECT

public:
    explicit ShellWindow(Shell* shell) : shell_(shell) {}

signals:
    void windowStateChanged();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QPointer<Shell> shell_;
};
