#pragma once

// Lets the owning thread await the blocking identity read with a deadline,
// never starting a second read while one is still in flight, and stops
// automatic retries after a failure until the person asks again.
//
// All state belongs to the owning thread. The read runs on a worker thread of
// its own; its result, the deadline and a cancellation reach the state only
// through `post`, which runs a function on the owning thread (the app's event
// loop). A read that outlives its waiter keeps the worker slot until it ends;
// the keychain layer bounds every call by its own deadline, so the slot is
// never held for good.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

template <typename Value, typename ReadError>
class ReceiverIdentityAccess final {
public:
    enum class Failure : std::uint8_t { busy, explicitRetryRequired, timedOut, cancelled };
    using Error = std::variant<Failure, ReadError>;
    using Result = std::expected<Value, Error>;
    using Read = std::function<std::expected<Value, ReadError>(const std::optional<std::string>&, bool)>;
    using Post = std::function<void(std::function<void()>)>;
    using Done = std::function<void(Result)>;

    static constexpr std::chrono::duration<double> longestWait{120.0};
    static constexpr std::chrono::duration<double> shortestWait{0.001};

    ReceiverIdentityAccess(Read read, Post post)
        : read_(std::move(read)), post_(std::move(post)), alive_(std::make_shared<Alive>(this)) {}
    ~ReceiverIdentityAccess()
    {
        std::lock_guard lock(alive_->mutex);
        alive_->owner = nullptr;
        alive_->wake.notify_all();
    }
    ReceiverIdentityAccess(const ReceiverIdentityAccess&) = delete;
    ReceiverIdentityAccess& operator=(const ReceiverIdentityAccess&) = delete;

    // Starts a read and calls `done` on the owning thread with its value, its
    // error, or `timedOut` when `timeout` passes first.
    void value(const std::optional<std::string>& expectedDeviceID, bool interactive,
               std::chrono::duration<double> timeout, Done done)
    {
        if (workerID_) return done(std::unexpected(Error(Failure::busy)));
        if (requiresExplicitRetry_) return done(std::unexpected(Error(Failure::explicitRetryRequired)));
        const std::uint64_t id = ++lastID_;
        waiter_ = Waiter{id, std::move(done)};
        setWorker(id);

        const auto wait = waitFor(timeout);
        std::thread([alive = alive_, id, wait] {
            std::unique_lock lock(alive->mutex);
            const bool stopped = alive->wake.wait_for(lock, wait, [&] { return !alive->owner || alive->settled >= id; });
            if (stopped || !alive->owner) return;
            alive->owner->post_([alive, id] {
                if (alive->owner) alive->owner->finish(id, std::unexpected(Error(Failure::timedOut)));
            });
        }).detach();
        std::thread([alive = alive_, read = read_, post = post_, id, expectedDeviceID, interactive] {
            auto result = read(expectedDeviceID, interactive);
            post([alive, id, result = std::move(result)]() mutable {
                if (alive->owner) alive->owner->completed(id, std::move(result));
            });
        }).detach();
    }

    // The caller gave up: its waiter ends with `cancelled`; the read keeps its slot.
    void cancel()
    {
        if (waiter_) finish(waiter_->id, std::unexpected(Error(Failure::cancelled)));
    }

    // How long a waiter waits for a given timeout.
    static std::chrono::duration<double> waitFor(std::chrono::duration<double> timeout)
    {
        return std::clamp(timeout, shortestWait, longestWait);
    }

    bool workerRunning() const { return workerID_.has_value(); }
    bool requiresExplicitRetry() const { return requiresExplicitRetry_; }
    void setRequiresExplicitRetry(bool value) { setLatch(value); }

    // Clears the latch when no read runs.
    bool allowExplicitRetry()
    {
        if (workerID_) return false;
        setLatch(false);
        return true;
    }

    std::function<void()> changed;

private:
    struct Alive {
        explicit Alive(ReceiverIdentityAccess* self) : owner(self) {}
        std::mutex mutex;
        std::condition_variable wake;
        ReceiverIdentityAccess* owner;
        std::uint64_t settled = 0; // the last waiter that ended, so its deadline stops waiting
    };
    struct Waiter {
        std::uint64_t id;
        Done done;
    };

    void completed(std::uint64_t id, std::expected<Value, ReadError> result)
    {
        if (workerID_ != id) return;
        setWorker(std::nullopt);
        if (result) {
            finish(id, Result(std::move(*result)));
        } else {
            finish(id, std::unexpected(Error(std::move(result.error()))));
        }
    }

    void finish(std::uint64_t id, Result result)
    {
        if (!waiter_ || waiter_->id != id) return;
        Done done = std::move(waiter_->done);
        waiter_.reset();
        {
            std::lock_guard lock(alive_->mutex);
            alive_->settled = std::max(alive_->settled, id);
        }
        alive_->wake.notify_all();
        if (!result) setLatch(true);
        done(std::move(result));
    }

    void setWorker(std::optional<std::uint64_t> id)
    {
        workerID_ = id;
        if (changed) changed();
    }
    void setLatch(bool value)
    {
        requiresExplicitRetry_ = value;
        if (changed) changed();
    }

    Read read_;
    Post post_;
    std::shared_ptr<Alive> alive_;
    std::optional<std::uint64_t> workerID_;
    std::optional<Waiter> waiter_;
    bool requiresExplicitRetry_ = false;
    std::uint64_t lastID_ = 0;
};
