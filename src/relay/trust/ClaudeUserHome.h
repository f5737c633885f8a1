#pragma once

// The current user's home directory from the password database, never from
// the environment, which whoever starts the relay or the bridge controls.

#include <optional>
#include <string>

namespace ClaudeUserHome {

// Absent when the real user id has no entry or the entry no home directory.
std::optional<std::string> passwordHome();

} // namespace ClaudeUserHome
