/*
 * Pure decisions that turn one look at the web app into an account, a sign-out or no knowledge,
 * and then into the account to keep.
 */
#include "desktop/onboarding/ReceiverAccountContinuity.h"

namespace ReceiverAccountContinuity {

Check check(std::optional<int> status, const std::optional<std::string>& accountID, bool home, bool loginPage)
{
    // The login page outweighs the status: even a 200 there means signed out.
    if (loginPage) return SignedOut{};
    if (!status) return Unknown{};
    if (*status == 401 || *status == 403) return SignedOut{};
    if (*status == 200 && home && accountID) return Account{*accountID};
    return Unknown{};
}

std::optional<std::string> confirmed(const Check& check, const std::optional<std::string>& kept, bool current)
{
    const auto* account = std::get_if<Account>(&check);
    // An empty kept account equals no ID, so it confirms nothing.
    if (!current || !account || account->id != kept) return std::nullopt;
    return account->id;
}

Recheck recheck(const std::optional<std::string>& confirmedAccount, const std::string& expected)
{
    if (!confirmedAccount) return Recheck::unconfirmed;
    return *confirmedAccount == expected ? Recheck::confirmed : Recheck::otherAccount;
}

std::pair<std::optional<std::string>, bool> next(const std::optional<std::string>& previous, const Check& check)
{
    if (std::holds_alternative<SignedOut>(check)) return {std::nullopt, previous.has_value()};
    // An unclear check keeps the previous account, so a network error signs nobody out.
    if (std::holds_alternative<Unknown>(check)) return {previous, false};
    const auto& account = std::get<Account>(check).id;
    return {account, previous != account};
}

} // namespace ReceiverAccountContinuity
