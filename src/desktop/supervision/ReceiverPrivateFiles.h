#pragma once

// The receiver's own files in its state root, which the desktop app only reads
// (and, for the two receipts, removes after reading): the service's process
// lock and account file, and the receiver app's receipts of why it ended.
//
// Each read opens the state root once without following a link, checks that
// folder on its descriptor (the user's, nothing for group or other), opens the
// file in it without following a link, checks the open descriptor (regular,
// the user's, nothing for group or other, under 65536 bytes) and reads at most
// that much. Nothing is cached: the receiver side rewrites these at any time.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

class ReceiverPrivateFiles final {
public:
    // A private file or bundle that fails its checks.
    enum class Failure : std::uint8_t { invalid };

    static constexpr std::size_t maximumBytes = 65535; // 65536 bytes or more are refused
    static constexpr std::string_view lockFile = "receiver-process.lock";
    static constexpr std::string_view accountFile = "account.json";

    ReceiverPrivateFiles(std::string stateRoot, std::string endpoint)
        : stateRoot_(std::move(stateRoot)), endpoint_(std::move(endpoint)) {}

    const std::string& stateRoot() const { return stateRoot_; }
    const std::string& endpoint() const { return endpoint_; }

    // The file's bytes; absent when the state root or the file does not exist.
    std::expected<std::optional<std::string>, Failure> privateData(std::string_view name) const;
    // The live service's pid from the process lock; absent without a lock or
    // when its process no longer exists.
    std::expected<std::optional<std::int32_t>, Failure> liveLockPID() const;
    // "endpoint" of the account file.
    std::expected<std::optional<std::string>, Failure> accountEndpoint() const;
    // The receiver's account generation for this account on this endpoint.
    std::optional<std::string> accountGeneration(const std::optional<std::string>& accountId) const;
    // The device the receiver registered through the desktop app.
    std::optional<std::string> bootstrapDeviceID() const;

    // "endpoint" of a receiver bundle's Contents/Resources/receiver/service.json.
    static std::expected<std::string, Failure> serviceEndpoint(const std::string& bundlePath);

    // Pure rules over the files' bytes.
    static std::optional<std::int32_t> parseLock(std::string_view bytes);
    // "endpoint" of an account file or a bundle's service file.
    static std::expected<std::string, Failure> endpointIn(std::string_view bytes);
    static std::optional<std::string> generationIn(std::string_view account, std::string_view accountId,
                                                   std::string_view endpoint);
    static std::optional<std::string> bootstrapDeviceIn(std::string_view account);
    static bool validGeneration(std::string_view text);

private:
    std::string stateRoot_;
    std::string endpoint_;
};

namespace ReceiverLockLossReceipt {
inline constexpr std::string_view name = "receiver-lock-loss.json";
bool matches(std::string_view data, std::int32_t pid, std::int64_t nowMs);
} // namespace ReceiverLockLossReceipt

namespace ReceiverPersonStopReceipt {
inline constexpr std::string_view name = "receiver-person-stop.json";
bool matches(std::string_view data, std::int32_t pid, std::int64_t nowMs);
} // namespace ReceiverPersonStopReceipt
