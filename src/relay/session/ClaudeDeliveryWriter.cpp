/*
 * Runs a batch's flush and digest as two tasks on threads started at the first hand. hand
 * publishes the batch in job_ under lock_, loop claims its tasks by counter, and drain waits for
 * both, then calls written_ on the calling thread. A flush error therefore surfaces at the next
 * hand or drain.
 */
#include "relay/session/ClaudeDeliveryWriter.h"

#include <system_error>
#include <utility>

using ClaudeNative::failed;

ClaudeDeliveryWriter::ClaudeDeliveryWriter(Flush flush, Digest digest, Written written,
                                           std::chrono::seconds drainLimit)
    : flush_(std::move(flush)), digest_(std::move(digest)), written_(std::move(written)), drainLimit_(drainLimit)
{
}

ClaudeDeliveryWriter::~ClaudeDeliveryWriter()
{
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    wake_.notify_all();
    // The batch in flight ends within its write's and its acks' timeouts.
    for (auto& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

ClaudeDeliveryWriter::Result ClaudeDeliveryWriter::hand(ClaudeDeliveryBatch& batch)
{
    // An error here belongs to the batch before; the new one is then not taken.
    if (auto drained = drain(); !drained) return drained;
    bool running = false;
    for (auto& thread : threads_) {
        if (!thread.joinable()) {
            try {
                thread = std::thread([this] { loop(); });
            } catch (const std::system_error&) {
                // One running thread is enough; the next hand tries this one again.
                continue;
            }
        }
        running = true;
    }
    if (!running) {
        auto flushed = flush_(batch);
        if (!flushed) return flushed;
        digest_(batch);
        written_(batch);
        return {};
    }
    {
        std::lock_guard guard(lock_);
        job_ = &batch;
        claimed_ = 0;
        completed_ = 0;
    }
    handed_ = &batch;
    wake_.notify_all();
    return {};
}

ClaudeDeliveryWriter::Result ClaudeDeliveryWriter::drain()
{
    std::unique_lock guard(lock_);
    if (!job_) return {};
    // Once a wait has run out, the stream is over: later drains on the way
    // out do not wait again.
    if (stuck_ || !finished_.wait_until(guard, std::chrono::steady_clock::now() + drainLimit_,
                                        [this] { return completed_ == tasks; })) {
        // job_ stays set, so each later drain, and hand through it, fails at once.
        stuck_ = true;
        return failed(ClaudeNativeFailure::protocolFailure);
    }
    const ClaudeDeliveryBatch* finished = std::exchange(job_, nullptr);
    Result result = std::exchange(result_, Result{});
    guard.unlock();
    // Called without the lock, and skipped after a failed flush so that its frames are not
    // recorded.
    if (result) written_(*finished);
    return result;
}

bool ClaudeDeliveryWriter::busy() const
{
    std::lock_guard guard(lock_);
    return job_ != nullptr;
}

void ClaudeDeliveryWriter::loop()
{
    std::unique_lock guard(lock_);
    for (;;) {
        wake_.wait(guard, [this] { return closed_ || (job_ && claimed_ < tasks); });
        // Tested before closed_, so a batch already handed over is finished even during
        // destruction.
        if (job_ && claimed_ < tasks) {
            const int task = claimed_++;
            ClaudeDeliveryBatch* job = job_;
            guard.unlock();
            Result result;
            if (task == 0) {
                result = flush_(*job);
            } else {
                digest_(*job);
            }
            guard.lock();
            if (task == 0) result_ = std::move(result);
            // With one thread, claimed_ goes 0, 1, 2 over two passes, and the second pass wakes
            // drain.
            if (++completed_ == tasks) finished_.notify_all();
            continue;
        }
        if (closed_) return;
    }
}
