// The module of the desktop app's services (DesktopServices.h): the only code
// of the app that links libcurl, libsecret and libarchive.

#include "desktop/supervision/DesktopServices.h"

#include <type_traits>

namespace {

std::unique_ptr<Https::Transport> transport() { return std::make_unique<Https::Client>(); }

std::expected<void, UpdateArchive::Error> extract(int fd, const std::string& destination, std::string_view topLevel,
                                                  const UpdateArchive::Limits& limits)
{
    return UpdateArchive::extract(fd, destination, topLevel, limits);
}

const DesktopServices::Table table{
    .version = DesktopServices::tableVersion,
    .transport = &transport,
    .keychain = &Platform::secretServiceKeychain,
    .extract = &extract,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const DesktopServices::Table* movraDesktopServices() { return &table; }

// The type the app looks this function up as.
static_assert(std::is_same_v<decltype(&movraDesktopServices), DesktopServices::Entry>);
