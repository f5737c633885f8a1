/*
 * Answers keychain reads and adds from a map, counting each call before it can fail. A scripted
 * error wins over the map and stays in force until the test clears it.
 */
#pragma once

// An in-memory keychain: items by service and account, a scripted error for
// the next calls, and a writer that slips in just before an add.

#include "platform/Keychain.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

class FakeKeychain final : public Platform::Keychain {
public:
    std::map<std::pair<std::string, std::string>, std::string> items;
    std::optional<Error> readError;
    std::optional<Error> addError;
    std::function<void()> beforeAdd;
    int reads = 0;
    int adds = 0;
    bool lastReadInteractive = false;

    std::expected<std::optional<std::string>, Error> read(const Item& item, bool interactive, Clock::time_point) override
    {
        ++reads;
        lastReadInteractive = interactive;
        if (readError) return std::unexpected(*readError);
        const auto found = items.find({item.service, item.account});
        // An absent item is a success holding an empty optional, which keeps it apart from
        // `readError`.
        if (found == items.end()) return std::optional<std::string>{};
        return std::optional<std::string>(found->second);
    }
    std::expected<void, Error> add(const Item& item, std::string_view, std::string_view secret, Clock::time_point) override
    {
        ++adds;
        // Runs before the insert, so if the hook stores the same service and account, this add
        // returns `duplicate` and the hook's secret stays.
        if (beforeAdd) beforeAdd();
        if (addError) return std::unexpected(*addError);
        if (!items.emplace(std::pair{item.service, item.account}, std::string(secret)).second) {
            return std::unexpected(Error::duplicate);
        }
        return {};
    }
};
