#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

// The threads that run the relay's connection tasks. A thread whose task has
// ended stays a while for the next connection: starting a thread costs more
// here than the rest of an RPC's handling on the relay's side.
class ClaudeRelayWorkers final {
public:
    using Job = std::function<void()>;

    explicit ClaudeRelayWorkers(std::chrono::steady_clock::duration linger);
    ClaudeRelayWorkers(const ClaudeRelayWorkers&) = delete;
    ClaudeRelayWorkers& operator=(const ClaudeRelayWorkers&) = delete;
    // Closes; a worker still working is left to end on its own.
    ~ClaudeRelayWorkers();

    // Runs the job on a waiting worker or a new one; false, with the job not
    // run, once closed or when no thread can be started.
    bool run(Job job);
    // Joins the workers that have ended (those that waited out their linger).
    void reap();
    // Takes no more jobs; a waiting worker ends at once, a working one once
    // its job and those already handed to it have run.
    void close();
    // After `close`: joins every worker when `wait` (each one's job has
    // ended or is about to), else joins those that have ended and leaves the
    // rest to end on their own.
    void finish(bool wait);
    std::size_t threads() const { return workers_.size(); }
    // Workers between jobs.
    std::size_t waiting() const;

private:
    struct Shared;
    struct Worker {
        std::shared_ptr<std::atomic<bool>> ended;
        std::thread thread;
    };
    static void loop(std::shared_ptr<Shared> shared, Job job, std::shared_ptr<std::atomic<bool>> ended,
                     std::chrono::steady_clock::duration linger);

    const std::chrono::steady_clock::duration linger_;
    // Shared with the workers, so that one left to end on its own outlives this object safely.
    const std::shared_ptr<Shared> shared_;
    std::vector<Worker> workers_;
};
