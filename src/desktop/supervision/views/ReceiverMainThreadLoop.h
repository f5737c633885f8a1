#pragma once

// Binds the receiver coordinator's loop hooks to the Qt event loop of the
// thread that owns `context` (the app's main thread): one-shot timers as
// QTimers, descriptor watches (the receiver's pidfd) as QSocketNotifiers.
// Everything created here is parented to `context` and goes with it.

#include "desktop/supervision/ReceiverCoordinator.h"

class QObject;

namespace ReceiverMainThreadLoop {

ReceiverCoordinator::Cancel schedule(QObject* context, std::chrono::milliseconds delay, std::function<void()> fire);
ReceiverCoordinator::Cancel watchReadable(QObject* context, int fd, std::function<void()> fire);
// Sets `system.schedule` and `system.watchReadable`, and `work` (the global
// thread pool) with `post` (queued to `context`, dropped once it is gone).
void bind(ReceiverCoordinator::System& system, QObject* context);

} // namespace ReceiverMainThreadLoop
