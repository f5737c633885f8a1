#include "desktop/app/ReceiverConsentWatch.h"
#include "platform/FolderEvents.h"

#include <QSocketNotifier>

#include <sys/inotify.h>
#include <unistd.h>

namespace {

// Written in place, replaced by a rename, removed, or its mode changed (which
// can make it unreadable to the store): each is a reason to read it again.
constexpr std::uint32_t folderEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_DELETE | IN_ATTRIB
    | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

} // namespace

ReceiverConsentWatch::ReceiverConsentWatch(std::string folder, std::string name, std::function<void(bool)> changed)
    : folder_(std::move(folder)), name_(std::move(name)), changed_(std::move(changed))
{
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    watchFolder();
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, notifier_.get(), [this] { read(); });
}

ReceiverConsentWatch::~ReceiverConsentWatch()
{
    notifier_.reset();
    if (fd_ >= 0) ::close(fd_);
}

void ReceiverConsentWatch::watchFolder()
{
    watch_ = ::inotify_add_watch(fd_, folder_.c_str(), folderEvents);
}

void ReceiverConsentWatch::read()
{
    bool changed = false;
    bool lost = false;
    FolderEvents::drain(fd_, [&](const FolderEvents::Event& event) {
        if (event.mask & IN_Q_OVERFLOW) {
            changed = true;
        } else if (event.watch == watch_ && (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) {
            changed = lost = true;
        } else if (event.watch == watch_ && event.name == name_) {
            changed = true;
        }
    });
    if (lost) {
        // A folder put back in its place is watched again; else the bridge polls.
        ::inotify_rm_watch(fd_, watch_);
        watchFolder();
    }
    if (changed && changed_) changed_(watching());
}
