#pragma once

// Tells the consent bridge when one file of the shared folder may have
// changed, through inotify, so that the idle app sleeps instead of reading
// the file four times a second. Only the folder is watched (the bridge made
// it before); when the watch is lost (the folder removed or replaced, the
// event queue overflowed and the folder cannot be watched again) `changed`
// gets false and the bridge polls. Main thread only.

#include <functional>
#include <memory>
#include <string>

class QSocketNotifier;

class ReceiverConsentWatch final {
public:
    // `changed(watching)`: the file may have changed; read it again.
    ReceiverConsentWatch(std::string folder, std::string name, std::function<void(bool watching)> changed);
    ~ReceiverConsentWatch();
    ReceiverConsentWatch(const ReceiverConsentWatch&) = delete;
    ReceiverConsentWatch& operator=(const ReceiverConsentWatch&) = delete;

    bool watching() const { return watch_ >= 0; }

private:
    void read();
    void watchFolder();

    std::string folder_;
    std::string name_;
    std::function<void(bool)> changed_;
    int fd_ = -1;
    int watch_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
};
