#pragma once

// The threads of the update reads (feed, archive). Each read runs on a thread
// of its own that holds only shared state, so it never outlives what it
// touches. The process's end waits for them a short, bounded while; a read
// still running then (a download has minutes) must not see the static and
// library clean-up of `std::exit` run beneath it, so the process ends
// without that clean-up instead.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

class DesktopUpdatesWorkers final {
public:
    using Clock = std::chrono::steady_clock;
    // How long the end of the process waits for a read.
    static constexpr std::chrono::milliseconds endGrace{1000};

    // Runs `work`, then `done`, on a new thread.
    void run(std::function<void()> work, std::function<void()> done);
    // True once no read runs; waits at most until `deadline`.
    bool settle(Clock::time_point deadline) const;
    // Ends the process with `status`: through `std::exit` when every read
    // ended within `grace` and the process's other workers have ended
    // (`othersEnded`), else with the streams flushed and no clean-up.
    [[noreturn]] void exitProcess(int status, std::chrono::milliseconds grace = endGrace, bool othersEnded = true) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;
        int running = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};
