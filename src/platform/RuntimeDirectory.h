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
    unset,      // the variable is missing or empty
    unusable,   // not an absolute path, holds a NUL, or longer than `maxBytes`
    notPrivate, // not a folder of this user of mode 0700 (a link, a shared folder, missing)
    notPlain,   // not the folder's own path: a link on the way, ".", "..", "//" or a trailing "/"
};

// The longest value accepted, in bytes.
inline constexpr std::size_t maxBytes = 1023;

// The rule on a given value of the variable (absent: not set).
std::expected<std::string, Error> from(std::optional<std::string_view> value);
// The rule on a value, and then on the folder it names: a folder (not a link)
// owned by this process's user with mode exactly 0700, named by its own
// path, which the system resolves to itself (so "link/", whose status is the
// target's, is refused as "link" is). In a folder others may write, another
// user could take a lock's or socket's name first. The one rule for every
// user of the folder: the relay's socket base, the desktop app's socket and
// lock, the login-item channel.
std::expected<std::string, Error> privateFolder(std::optional<std::string_view> value);
// The whole rule on this process's environment.
std::expected<std::string, Error> current();
// Why a value was refused, for the one line the app writes about it.
std::string_view describe(Error error);

} // namespace RuntimeDirectory
