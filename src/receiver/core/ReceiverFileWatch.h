#pragma once

// Tells when one file in a folder is made, written, replaced or removed,
// through inotify, so that a file another process may write is read when it
// changes rather than polled. The folder may appear later: its parent is
// watched for it. watching() is false when neither can be watched (the
// parent is missing too); the caller then keeps polling. Main thread only.

#include <QObject>

#include <memory>
#include <string>

class QSocketNotifier;

class ReceiverFileWatch final : public QObject {
    Q_OBJECT
public:
    ReceiverFileWatch(std::string folder, std::string name, QObject* parent = nullptr);
    ~ReceiverFileWatch() override;

    bool watching() const { return parentWatch_ >= 0 || folderWatch_ >= 0; }

signals:
    // The file may have changed; read it again.
    void touched();

private:
    void read();
    void watchFolder();

    std::string folder_;
    std::string parent_;
    std::string folderName_;
    std::string name_;
    int fd_ = -1;
    int parentWatch_ = -1;
    int folderWatch_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
