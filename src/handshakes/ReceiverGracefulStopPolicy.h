#pragma once

// Progress of the graceful stop of the receiver service: it is requested at
// most once, and never again after one was acknowledged.

struct ReceiverGracefulStopPolicy {
    bool requested = false;
    bool acknowledged = false;

    bool operator==(const ReceiverGracefulStopPolicy&) const = default;

    // Whether a stop should be sent now.
    bool begin()
    {
        if (requested || acknowledged) return false;
        requested = true;
        return true;
    }
    // The service answered: stopped or not.
    void complete(bool stopped)
    {
        if (!requested) return;
        acknowledged = stopped;
        requested = false;
    }
    bool canExit(bool serviceRunning) const { return !serviceRunning || acknowledged; }
};
