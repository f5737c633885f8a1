/*
 * Keeps the start-at-login choice and the default-attempt flag as JSON Booleans in the user
 * defaults, checking the type on each read.
 */
#include "desktop/login-item/StoredLoginItemPreferences.h"

namespace {

std::optional<bool> storedBoolean(const std::optional<nlohmann::json>& value)
{
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

} // namespace

std::optional<bool> StoredLoginItemPreferences::requested() const
{
    return storedBoolean(defaults_.value(requestedKey));
}

void StoredLoginItemPreferences::setRequested(std::optional<bool> value)
{
    // An empty choice is passed on as empty, not as false, so "never chose" stays distinct from a
    // refusal.
    defaults_.set(requestedKey, value ? std::optional<nlohmann::json>(*value) : std::nullopt);
}

bool StoredLoginItemPreferences::attempted() const
{
    return storedBoolean(defaults_.value(attemptedKey)).value_or(false);
}

void StoredLoginItemPreferences::setAttempted(bool value) { defaults_.set(attemptedKey, nlohmann::json(value)); }
