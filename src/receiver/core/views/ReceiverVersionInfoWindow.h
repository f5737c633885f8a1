#pragma once

// The window that tells the desktop app's and the receiver's versions. Both
// are read again at every show; the read checks both bundles' signatures,
// which takes longer than a frame, so it runs on a thread of its own and the
// lines change when it answers.

#include "receiver/core/ReceiverProductVersions.h"

#include <QWidget>

#include <functional>
#include <thread>

class QLabel;

class ReceiverVersionInfoWindow final : public QWidget {
    Q_OBJECT
public:
    using Reader = std::function<ReceiverProductVersions()>;

    explicit ReceiverVersionInfoWindow(Reader read = [] { return ReceiverProductVersions::read(); });
    ~ReceiverVersionInfoWindow() override;

    // Brings the window to the front and reads the versions anew.
    void present();
    QLabel* desktopLine() const { return desktop_; }
    QLabel* receiverLine() const { return receiver_; }

signals:
    // The lines show a finished read.
    void versionsShown();

private:
    void startRead();
    void showVersions(const ReceiverProductVersions& versions);

    Reader read_;
    QLabel* desktop_ = nullptr;
    QLabel* receiver_ = nullptr;
    // One read at a time; a show during it reads once more when it ends. The
    // destructor joins it, so its answer never reaches a window that is gone.
    std::thread worker_;
    bool reading_ = false;
    bool readAgain_ = false;
};
