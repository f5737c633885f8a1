/*
 * Puts the services of a separately loaded module behind ordinary objects, so that creating one
 * costs no loading. The first call on a wrapper runs through Lazy to the table function, which by
 * default finds the module beside the executable, and then to the factory in that table. Each step
 * can come up empty, and the caller then gets an "unavailable" error as the result.
 */
#include "desktop/supervision/DesktopServices.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <mutex>

namespace DesktopServices {

namespace {

// The service the table makes, made on the first call that needs it.
template <class Service>
class Lazy {
public:
    // Takes a function that yields the table, not the table itself, since asking for it is what
    // triggers the load. The second argument selects which factory field of the table to use.
    Lazy(const Table* (*table)(), std::unique_ptr<Service> (*Table::*make)()) : table_(table), make_(make) {}
    Service* get()
    {
        // Threads racing on the first call wait for one attempt and share its result. An attempt
        // that ends without a service counts too, so later calls get null without trying again.
        std::call_once(once_, [this] {
            if (const Table* loaded = table_(); loaded && loaded->*make_) service_ = (loaded->*make_)();
        });
        return service_.get();
    }

private:
    const Table* (*table_)();
    std::unique_ptr<Service> (*Table::*make_)();
    std::once_flag once_;
    std::unique_ptr<Service> service_;
};

class LazyTransport final : public Https::Transport {
public:
    explicit LazyTransport(const Table* (*table)()) : real_(table, &Table::transport) {}
    std::expected<std::string, Https::Failure> get(std::string_view url, const Https::Limits& limits) override
    {
        if (auto* real = real_.get()) return real->get(url, limits);
        return std::unexpected(Https::Failure{Https::Error::unavailable});
    }
    std::expected<std::uint64_t, Https::Failure> download(std::string_view url, const std::string& path,
                                                          const Https::Limits& limits) override
    {
        if (auto* real = real_.get()) return real->download(url, path, limits);
        return std::unexpected(Https::Failure{Https::Error::unavailable});
    }

private:
    Lazy<Https::Transport> real_;
};

// The deadline is a point in time, so whatever the first call spends on loading counts against it.
class LazyKeychain final : public Platform::Keychain {
public:
    explicit LazyKeychain(const Table* (*table)()) : real_(table, &Table::keychain) {}
    std::expected<std::optional<std::string>, Error> read(const Item& item, bool interactive,
                                                           Clock::time_point deadline) override
    {
        if (auto* real = real_.get()) return real->read(item, interactive, deadline);
        return std::unexpected(Error::unavailable);
    }
    std::expected<void, Error> add(const Item& item, std::string_view label, std::string_view secret,
                                   Clock::time_point deadline) override
    {
        if (auto* real = real_.get()) return real->add(item, label, secret, deadline);
        return std::unexpected(Error::unavailable);
    }

private:
    Lazy<Platform::Keychain> real_;
};

} // namespace

const Table* load(const std::string& directory)
{
    const std::string path = directory + "/" + moduleName;
    // RTLD_NOW makes unresolved symbols fail here instead of at some later call, and RTLD_LOCAL
    // keeps the module's symbols from serving libraries loaded afterwards. The handle is not kept
    // or closed, so the returned table stays valid.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = ::dlerror();
        std::fprintf(stderr, "MovraDesktop: %s could not be loaded: %s\n", moduleName, why ? why : "unknown");
        return nullptr;
    }
    const auto entry = reinterpret_cast<Entry>(::dlsym(handle, entryName));
    const Table* table = entry ? entry() : nullptr;
    // The version is compared before any function pointer in the table is used. A missing entry
    // symbol ends up here as well, as a null table.
    if (!table || table->version != tableVersion) {
        std::fprintf(stderr, "MovraDesktop: %s is not this build's module\n", path.c_str());
        return nullptr;
    }
    return table;
}

const Table* module()
{
    // The static is initialised once even with several threads, and a null result is remembered
    // like a good one. A program at /opt/app/bin/x looks in /opt/app/bin, whatever the working
    // directory.
    static const Table* const loaded = [] () -> const Table* {
        std::error_code error;
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) {
            std::fprintf(stderr, "MovraDesktop: %s not loaded: the program's own path is unknown\n", moduleName);
            return nullptr;
        }
        return load(self.parent_path().string());
    }();
    return loaded;
}

// The result is not null even when the module is absent; that shows only in what its methods
// return.
std::unique_ptr<Https::Transport> transport(const Table* (*table)()) { return std::make_unique<LazyTransport>(table); }
std::unique_ptr<Platform::Keychain> keychain(const Table* (*table)()) { return std::make_unique<LazyKeychain>(table); }
std::unique_ptr<Https::Transport> transport() { return transport(&module); }
std::unique_ptr<Platform::Keychain> keychain() { return keychain(&module); }

// Needs no Lazy, because module() already remembers its result. Without the module, fd is left
// untouched.
std::expected<void, UpdateArchive::Error> extract(int fd, const std::string& destination, std::string_view topLevel,
                                                  const UpdateArchive::Limits& limits)
{
    const Table* table = module();
    if (!table || !table->extract) return std::unexpected(UpdateArchive::Error::unavailable);
    return table->extract(fd, destination, topLevel, limits);
}

} // namespace DesktopServices
