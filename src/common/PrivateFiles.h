#pragma once

// Files private to this user: directories 0700 and files 0600 owned by the
// effective user, never reached through a symbolic link, read with a size cap
// and replaced atomically. Every path is one name relative to an open directory.

#include "common/UniqueFd.h"

#include <sys/types.h>

#include <cstddef>
#include <expected>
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

// Opens (and with `create`, makes with 0700) the directory `name` in `parent`.
// The directory must be owned by the user and give nothing to group or other.
std::expected<UniqueFd, Error> openDirectory(int parentFd, std::string_view name, bool create);
// Opens an absolute directory path, each component without following links.
std::expected<UniqueFd, Error> openDirectoryPath(const std::string& absolutePath, bool create);

// Reads the whole file after checking it is regular, owned by the user, mode
// without group/other bits and at most `maxBytes` long.
std::expected<std::string, Error> read(int dirFd, std::string_view name, std::size_t maxBytes);

// Writes `bytes` to an exclusive temporary beside `name` and renames it over
// `name`, so a reader sees the old file or the new one, never a part.
std::expected<void, Error> replace(int dirFd, std::string_view name, std::string_view bytes);

// Removes `name`; a missing file is success.
std::expected<void, Error> remove(int dirFd, std::string_view name);

bool validName(std::string_view name);

} // namespace PrivateFiles
