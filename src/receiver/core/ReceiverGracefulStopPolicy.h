#pragma once

// The receiver model's graceful stop of the receiver service.
struct ReceiverGracefulStopPolicy {
    bool requested = false;     // "receiver/stop" was sent
    bool acknowledged = false;  // the service answered it with "stopped": true

    bool canExit(bool serviceRunning) const { return !serviceRunning || acknowledged; }
};
