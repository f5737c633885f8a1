#pragma once

// The thread of the update reads (feed, archive). One thread runs them in
// turn and waits for the next between them, so a periodic read starts no
// thread of its own; one idle for `idleLife` ends, and the next read starts
// another. The thread holds only shared state, so it never outlives what it
// touches: its owner's end lets it go, joined at once when it waits, else
// ended after the read it runs. The
// process's end waits for the reads a short, bounded while; a read still
// running then (a download has minutes) must not see the static and library
// clean-up of `std::exit` run beneath it, so the process ends without that
// clean-up instead.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

class DesktopUpdatesWorkers final {
public:
    using Clock = std::chrono::steady_clock;
    // How long the end of the process waits for a read.
    static constexpr std::chrono::milliseconds endGrace{1000};
    // How long the thread waits for a next read before it ends.
    static constexpr std::chrono::milliseconds idleLife{5 * 60 * 1000};

    explicit DesktopUpdatesWorkers(std::chrono::milliseconds idle = idleLife);
    DesktopUpdatesWorkers(const DesktopUpdatesWorkers&) = delete;
    DesktopUpdatesWorkers& operator=(const DesktopUpdatesWorkers&) = delete;
    ~DesktopUpdatesWorkers();

    // Runs `work`, then `done`, on the worker thread, after the reads before it.
    void run(std::function<void()> work, std::function<void()> done);
    // True once no read runs or waits; waits at most until `deadline`.
    bool settle(Clock::time_point deadline) const;
    // Ends the process with `status`: through `std::exit` when every read
    // ended within `grace` and the process's other workers have ended
    // (`othersEnded`), else with the streams flushed and no clean-up.
    [[noreturn]] void exitProcess(int status, std::chrono::milliseconds grace = endGrace, bool othersEnded = true) const;

private:
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::condition_variable idle;
        std::deque<std::pair<std::function<void()>, std::function<void()>>> queue;
        int running = 0; // queued or running
        bool ending = false;
        bool ended = false; // the thread left on its own, idle
        std::chrono::milliseconds idleLife{};
    };
    static void serve(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_ = std::make_shared<State>();
    std::thread thread_;
};
