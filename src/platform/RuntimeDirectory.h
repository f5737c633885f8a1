#pragma once

// The per-user runtime folder ($XDG_RUNTIME_DIR), where a user's sockets live.
// There is no fallback: a shared folder such as /tmp would let another user
// take a socket's name first.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace RuntimeDirectory {

enum class Error : std::uint8_t {
    unset,    // the variable is missing or empty
    unusable, // not an absolute path, holds a NUL, or longer than `maxBytes`
};

// The longest value accepted, in bytes.
inline constexpr std::size_t maxBytes = 1023;

// The rule on a given value of the variable (absent: not set).
std::expected<std::string, Error> from(std::optional<std::string_view> value);
// The rule on this process's environment.
std::expected<std::string, Error> current();

} // namespace RuntimeDirectory
