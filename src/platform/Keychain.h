#pragma once

// The user's keychain as the desktop app needs it: one generic secret named by
// a service and an account, read without ever unlocking or prompting unless
// the caller allows interaction, and created without replacing an existing one.
//
// On Linux this is the Secret Service (libsecret). Every call ends by its
// deadline, also when the service never answers or a prompt stays open: the
// pending D-Bus call or prompt is cancelled, so no worker stays busy for good.
//
// The Secret Service has no "add only if absent": two writers can each create
// an item with the same attributes. After creating, the writer lists the items
// again; the oldest (creation time, then the service's object path) is the one
// every reader uses, and a writer whose own item is not that one deletes its
// own item and reports `duplicate`, so racing writers end with one key.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Platform {

class Keychain {
public:
    enum class Error {
        duplicate,           // `add`: an item existed or another writer came first
        interactionRequired, // locked, and the caller did not allow interaction
        denied,              // the person dismissed the unlock prompt
        unavailable,         // no Secret Service, or it failed the call
        timedOut,            // no answer by the deadline
    };
    struct Item {
        std::string service;
        std::string account;
    };
    using Clock = std::chrono::steady_clock;

    virtual ~Keychain() = default;

    // The stored secret, absent when no item exists. With `interactive` false
    // a locked item fails with `interactionRequired`; nothing is unlocked.
    virtual std::expected<std::optional<std::string>, Error> read(const Item& item, bool interactive,
                                                                   Clock::time_point deadline) = 0;
    // Creates the item with `label` and `secret` in the default collection
    // (unlocking it may prompt). Never replaces an existing item.
    virtual std::expected<void, Error> add(const Item& item, std::string_view label, std::string_view secret,
                                           Clock::time_point deadline) = 0;
};

const char* describe(Keychain::Error error);

// The session bus's Secret Service.
std::unique_ptr<Keychain> secretServiceKeychain();

} // namespace Platform
