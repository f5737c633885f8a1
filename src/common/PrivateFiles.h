#pragma once

// Files private to this user: directories 0700 and files 0600 owned by the
// effective user, never reached through a symbolic link, read with a size cap
// and replaced atomically. Every path is one name relative to an open directory.
// Files shared with another process of the user are held to the exact modes:
// a file of any other mode is refused, not trusted.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace PrivateFiles {

enum class Error {
    missing,       // no such file or directory
    notRegular,    // not a regular file (or not a directory where one is needed)
    symbolicLink,  // the name is a symbolic link
    wrongOwner,    // not owned by the effective user
    wrongMode,     // group or other may access it
    tooLarge,      // over the caller's size cap
    badName,       // empty, ".", "..", or holds "/" or NUL
    io,            // any other system failure
};

const char* describe(Error error);

// How a file's or directory's permission bits are judged.
enum class Modes : std::uint8_t {
    ownerOnly, // nothing for group or other
    exact,     // files exactly 0600, directories exactly 0700
};

// Opens (and with `create`, makes with 0700) the directory `name` in `parent`.
// The directory must be owned by the user and give nothing to group or other.
std::expected<UniqueFd, Error> openDirectory(int parentFd, std::string_view name, bool create,
                                             Modes modes = Modes::ownerOnly);
// Opens an absolute directory path, each component without following links.
std::expected<UniqueFd, Error> openDirectoryPath(const std::string& absolutePath, bool create,
                                                 Modes modes = Modes::ownerOnly);
// The spelling of `path` whose own link status is that of its last component:
// opening "link/" or "link/." follows the link even with O_NOFOLLOW, so a
// trailing "/" or "/." is dropped; a last component ".." names a folder
// reached through the one before it and is refused, as are "" and ".".
std::optional<std::string> finalComponentPath(std::string path);
// Opens the last directory of an absolute path without following it when it
// is a link; the folders above it are reached as the system resolves them (a
// home folder reached through a link stays usable). Never creates anything.
std::expected<UniqueFd, Error> openFinalDirectory(const std::string& absolutePath, Modes modes);
// Checks an open directory: a directory of the user, of the given modes.
std::expected<void, Error> checkDirectory(int dirFd, Modes modes);

// Reads an open descriptor to its end, at most `maxBytes`; one byte more is
// asked for, so a file that grew past the cap is refused, never cut short.
// `sizeHint` is 0 for a stream, read until it ends, or the size fstat gave
// for a regular file: it sizes the first buffer, and a read that returns less
// than was asked for ends the file.
std::expected<std::string, Error> readAll(int fd, std::size_t maxBytes, std::size_t sizeHint = 0);

// Reads the whole file after checking it is regular, owned by the user, of the
// given modes and at most `maxBytes` long. Reading stops past `maxBytes`, so a
// file that grows meanwhile is refused, not read on.
std::expected<std::string, Error> read(int dirFd, std::string_view name, std::size_t maxBytes,
                                       Modes modes = Modes::ownerOnly);

// Writes `bytes` to an exclusive temporary beside `name` and renames it over
// `name`, so a reader sees the old file or the new one, never a part.
std::expected<void, Error> replace(int dirFd, std::string_view name, std::string_view bytes);

// The exact form of replace, for a file that another process reads under the
// exact rules: `dirFd` must be the user's directory of mode exactly 0700; an
// existing `name` must itself read as an exact private file within `maxBytes`
// (a link, a FIFO, a foreign, loosened or oversize file blocks the write and
// stays as it is); `bytes` must fit in `maxBytes`. The temporary file is
// `temporaryPrefix` + a fresh upper-case UUID + ".tmp", created exclusively,
// and removed again on any failure; a leftover of an earlier write never
// blocks the next one. Nothing is flushed to disk.
std::expected<void, Error> replaceExact(int dirFd, std::string_view name, std::string_view bytes, std::size_t maxBytes,
                                        std::string_view temporaryPrefix);

// Removes `name`; a missing file is success.
std::expected<void, Error> remove(int dirFd, std::string_view name);

bool validName(std::string_view name);

} // namespace PrivateFiles
