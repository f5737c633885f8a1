#pragma once

// How the web window, the consent channel and the onboarding follow the
// account signed in to the web app.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ReceiverAccountContinuity {

struct Account {
    std::string id;
    bool operator==(const Account&) const = default;
};
struct SignedOut {
    bool operator==(const SignedOut&) const = default;
};
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
using Check = std::variant<Account, SignedOut, Unknown>;

enum class Recheck : std::uint8_t { confirmed, unconfirmed, otherAccount };

inline constexpr std::chrono::seconds checkInterval{60};

Check check(std::optional<int> status, const std::optional<std::string>& accountID, bool home, bool loginPage);
std::optional<std::string> confirmed(const Check& check, const std::optional<std::string>& kept, bool current);
Recheck recheck(const std::optional<std::string>& confirmedAccount, const std::string& expected);
// The next account and whether it changed.
std::pair<std::optional<std::string>, bool> next(const std::optional<std::string>& previous, const Check& check);

} // namespace ReceiverAccountContinuity
