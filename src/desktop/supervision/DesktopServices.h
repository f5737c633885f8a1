#pragma once

// The desktop app's services that need large libraries nobody needs before
// the page shows: HTTPS for the update feed and archives (libcurl and its TLS
// stack), the Secret Service keychain (libsecret, GIO) and the extraction of
// update archives (libarchive). They live in a module beside the executable,
// "libMovraDesktopServices.so", signed with the bundle like the executable,
// and loaded on first use. Without the module each service answers that it
// is unavailable (and the first attempt says why on standard error); nothing
// else of the app depends on it.

#include "platform/HttpsClient.h"
#include "platform/Keychain.h"
#include "platform/UpdateArchive.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace DesktopServices {

// What the module hands over: built with this very program, so its C++ types
// cross the boundary as they are.
struct Table {
    std::uint32_t version = 0;
    std::unique_ptr<Https::Transport> (*transport)() = nullptr;
    std::unique_ptr<Platform::Keychain> (*keychain)() = nullptr;
    std::expected<void, UpdateArchive::Error> (*extract)(int fd, const std::string& destination,
                                                         std::string_view topLevel, const UpdateArchive::Limits& limits) =
        nullptr;
};
inline constexpr std::uint32_t tableVersion = 1;
inline constexpr const char* moduleName = "libMovraDesktopServices.so";
inline constexpr const char* entryName = "movraDesktopServices";
using Entry = const Table* (*)();

// The module in `directory`, or nothing (why, on standard error).
const Table* load(const std::string& directory);
// The module beside this program, loaded once, on the first call.
const Table* module();

// Each loads the module on its first use, not before.
std::unique_ptr<Https::Transport> transport();
std::unique_ptr<Platform::Keychain> keychain();
std::expected<void, UpdateArchive::Error> extract(int fd, const std::string& destination, std::string_view topLevel,
                                                  const UpdateArchive::Limits& limits);

// The same over a table given (tests: a module loaded from elsewhere, or none).
std::unique_ptr<Https::Transport> transport(const Table* (*table)());
std::unique_ptr<Platform::Keychain> keychain(const Table* (*table)());

} // namespace DesktopServices
