#pragma once

// Writes full batches to Claude Code while the relay's frame thread takes the
// next batch from the primary: the write and the acks on one thread, the
// digests of the batch's frames on another, side by side; each costs about as
// much as the parse. One batch is in flight at a time, and a batch is handed
// over only once the one before it is written, acknowledged and digested, so
// acks still follow their frames' complete writes in order. A batch found
// done is passed to `written` on the frame thread, which records it: until
// then its frames are found in the batch itself.

#include "relay/session/ClaudeDeliveryBatch.h"
#include "relay/wire/ClaudeNativeFailure.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <mutex>
#include <thread>

class ClaudeDeliveryWriter final {
public:
    using Result = std::expected<void, ClaudeNativeError>;
    using Flush = std::function<Result(ClaudeDeliveryBatch&)>;
    using Digest = std::function<void(ClaudeDeliveryBatch&)>;
    using Written = std::function<void(const ClaudeDeliveryBatch&)>;

    // `drainLimit`: the longest wait for a batch in flight, past which the
    // stream is given up.
    ClaudeDeliveryWriter(Flush flush, Digest digest, Written written, std::chrono::seconds drainLimit);
    ClaudeDeliveryWriter(const ClaudeDeliveryWriter&) = delete;
    ClaudeDeliveryWriter& operator=(const ClaudeDeliveryWriter&) = delete;
    ~ClaudeDeliveryWriter();

    // Waits for the batch in flight, then hands `batch` to the threads;
    // where none can be started, does its work here. `batch` is not touched
    // by the caller until the next `hand` or `drain` returns.
    Result hand(ClaudeDeliveryBatch& batch);
    // Waits for the batch in flight to be written, acknowledged and digested.
    Result drain();
    bool busy() const;
    // The batch handed over last, in flight or written since: a frame the
    // primary sends again meanwhile is found there.
    const ClaudeDeliveryBatch* handed() const { return handed_; }

private:
    // The write with its acks, then the digests: a thread takes the next task
    // not yet taken, so a single thread does both in turn.
    static constexpr int tasks = 2;

    void loop();

    const Flush flush_;
    const Digest digest_;
    const Written written_;
    const std::chrono::seconds drainLimit_;
    mutable std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    ClaudeDeliveryBatch* job_ = nullptr; // handed over and not drained
    int claimed_ = 0;                    // of the job's tasks
    int completed_ = 0;
    bool closed_ = false;
    bool stuck_ = false;
    Result result_;
    const ClaudeDeliveryBatch* handed_ = nullptr; // the frame thread's own
    std::array<std::thread, tasks> threads_;
};
