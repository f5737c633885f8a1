#pragma once

// One hand-over of the receiver's account to the receiver service on a plain
// quit: "lifecycle-request.json" written through the checked store, at most
// five seconds of waiting for the service's "lifecycle-response.json", both
// files removed, and the outcome kept for the quit flow to poll. The wait runs
// on a thread of its own so that the main thread keeps its event loop.

#include "desktop/supervision/ReceiverConsentStore.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

class ReceiverTerminationAttempt final {
public:
    static constexpr std::string_view requestName = "lifecycle-request.json";
    static constexpr std::string_view responseName = "lifecycle-response.json";
    static constexpr std::string_view leaseName = "app.json";
    static constexpr std::chrono::milliseconds wait{5000};
    static constexpr std::chrono::milliseconds poll{50};

    // `within` bounds the wait for the service's answer.
    ReceiverTerminationAttempt(ReceiverConsentStore store, nlohmann::json request, std::string owner, std::string nonce,
                               std::int64_t epoch, std::chrono::milliseconds within = wait);
    ~ReceiverTerminationAttempt();
    ReceiverTerminationAttempt(const ReceiverTerminationAttempt&) = delete;
    ReceiverTerminationAttempt& operator=(const ReceiverTerminationAttempt&) = delete;

    // Starts the hand-over once; later calls do nothing.
    void start();
    // Absent while it runs; then whether the account was handed over.
    std::optional<bool> result() const;
    std::int64_t epoch() const { return epoch_; }

    // The hand-over itself, on the calling thread.
    bool run() const;
    // A response that answers this request, and its outcome; absent when it does not answer it.
    static std::optional<bool> answer(std::string_view response, std::string_view requestId, std::string_view owner,
                                      std::string_view nonce);
    // The lease still names this owner.
    static bool leaseHolds(std::string_view lease, std::string_view owner, std::string_view nonce);

private:
    ReceiverConsentStore store_;
    nlohmann::json request_;
    std::string owner_;
    std::string nonce_;
    std::int64_t epoch_ = 0;
    std::chrono::milliseconds within_;
    mutable std::mutex lock_;
    std::optional<bool> completed_;
    std::thread worker_;
};
