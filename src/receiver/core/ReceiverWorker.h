#pragma once

// One kept thread that runs blocking work in the order it was handed in, so
// that periodic requests (the login item's status, asked again every ten
// seconds while the tray is shown) start no thread each. Made on first use;
// it ends after a minute without work.
// Every job must end within its own deadlines: a thread in the middle of a
// job is let go, not joined, when its owner goes, and ends after that job.

#include <functional>
#include <memory>
#include <thread>

class ReceiverWorker final {
public:
    ReceiverWorker();
    ~ReceiverWorker();
    ReceiverWorker(const ReceiverWorker&) = delete;
    ReceiverWorker& operator=(const ReceiverWorker&) = delete;

    void post(std::function<void()> job);

private:
    struct Queue;
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
};
