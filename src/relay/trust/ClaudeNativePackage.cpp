/*
 * Establishes which receiver bundle the running process belongs to and which private folder its
 * relay sockets live in. current() finds the executable and hands it to at(), which matches the
 * bundle's identity and then its signature before it returns any path. discovery() works on such a
 * package: it takes a state root from the service file or the arguments, checks it with
 * directory(), and derives the socket folder from its canonical path. candidate() judges a socket
 * path already in hand, and compares its base as text, so both sides need the same discoveryBase()
 * result.
 */
#include "relay/trust/ClaudeNativePackage.h"

#include "common/PrivateFiles.h"
#include "common/ReceiverMcpEndpoints.h"
#include "common/StrictJson.h"
#include "common/UniqueFd.h"
#include "platform/Bundle.h"
#include "platform/CodeTrust.h"
#include "platform/CodeSignature.h"
#include "platform/RuntimeDirectory.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/trust/ClaudeUserHome.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

constexpr std::string_view helperName = "MovraDesktopReceiver";
constexpr std::string_view bridgeName = "MovraOfficialClaudeHostBridge";
constexpr std::array<std::string_view, 2> bundleIdentifiers{"com.movra.desktop-receiver.prod",
                                                            "com.movra.desktop-receiver"};
constexpr std::string_view serviceFile = "/receiver/service.json";
constexpr std::string_view supportFolder = "/Library/Application Support/";

using ClaudeNative::fail;

// Nothing when realpath fails, as it does for a path that does not exist.
std::optional<std::string> canonical(const std::string& path)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::string(resolved.get());
}

// Empty for a path without a slash and for one directly under the root; the view points into the
// caller's string.
std::string_view parentOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string_view{} : path.substr(0, slash);
}

std::string_view nameOf(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// \Amovra-cs-<uid>-[a-f0-9]{16}\z
bool socketDirectoryName(std::string_view name)
{
    const std::string prefix = "movra-cs-" + std::to_string(::getuid()) + "-";
    return name.starts_with(prefix) && ClaudeSessionWire::lowerHex(name.substr(prefix.size()), 16);
}

// \A[a-f0-9]{32}\.sock\z
bool socketName(std::string_view name)
{
    // 37 is 32 digits plus the 5 characters of ".sock".
    return name.size() == 37 && name.ends_with(".sock") && ClaudeSessionWire::lowerHex(name.substr(0, 32), 32);
}

bool privateToUser(const struct stat& status)
{
    // Only the group and other bits count: 0700 and 0600 pass, while 0750 leaves 0050 and fails.
    return status.st_uid == ::getuid() && (status.st_mode & 0077) == 0;
}

// The service file, read whole up to one byte past what its parse accepts.
std::expected<std::string, ClaudeNativeError> readService(const std::string& path)
{
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return std::unexpected(ClaudeNativeError::platform(path + ": " + std::strerror(errno)));
    std::string text;
    std::array<char, 65536> buffer{};
    // Bounds the memory an oversized file can take: reading stops once the text exceeds the limit,
    // at most one buffer past it, and the parse in discovery() applies the same limit.
    while (text.size() <= ClaudeSessionWire::defaultMax) {
        const ssize_t count = ::read(file.get(), buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(ClaudeNativeError::platform(path + ": " + std::strerror(errno)));
        if (count == 0) break;
        text.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return text;
}

} // namespace

ClaudeNativePackage::Endpoints ClaudeNativePackage::Endpoints::configured()
{
    return Endpoints{
        .production = {std::string(ReceiverMcpEndpoints::productionWeb), std::string(ReceiverMcpEndpoints::productionConnect)},
        .development = std::string(ReceiverMcpEndpoints::development),
    };
}

ClaudeNativePackage::System ClaudeNativePackage::System::standard()
{
    // As the default argument of discovery() this runs anew on each such call, so a changed
    // environment takes effect at the next one.
    return System{.base = discoveryBase(), .home = ClaudeUserHome::passwordHome, .endpoints = Endpoints::configured()};
}

std::string ClaudeNativePackage::discoveryBase(const std::optional<std::string>& runtime)
{
    const std::string shared(ClaudeSessionWire::discoveryBase);
    if (!runtime || !runtime->starts_with('/') || runtime->find('\0') != std::string::npos) return shared;
    // The longest relay socket path under this base: "<base>/movra-cs-<uid>-<16>/<32>.sock".
    const std::size_t longest = ClaudeSessionWire::discoveryDirectory("", ::getuid(), *runtime).size() + 1 + 32 + 5;
    // For "/run/user/1000" and uid 1000 the folder takes 14 + 31 = 45 bytes and the socket 38
    // more, 83 in all. The empty root passed above is enough, since only the length matters here.
    if (longest > ClaudeNativeIO::maxSocketPathBytes) return shared;
    return RuntimeDirectory::privateFolder(*runtime).value_or(shared);
}

std::string ClaudeNativePackage::discoveryBase()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return discoveryBase(runtime ? std::optional<std::string>(runtime) : std::nullopt);
}

std::expected<ClaudeNativePackage, ClaudeNativeFailure> ClaudeNativePackage::current()
{
    const auto path = CodeTrust::executable(::getpid());
    if (!path) return fail(ClaudeNativeFailure::proof);
    // Every relay, bridge and RPC process checks the whole bundle it was
    // started from; the user's records spare it the hashing of unchanged files.
    const auto records = CodeSignature::BundleRecords::standard(std::chrono::system_clock::now());
    // Without records the pointer is null and no file's hashing is skipped.
    return at(*path, records ? &*records : nullptr);
}

// The identity checks come first and answer unsupported; only a bundle that passes them all has
// its signature verified, and a failure there is proof.
std::expected<ClaudeNativePackage, ClaudeNativeFailure>
ClaudeNativePackage::at(const std::string& executablePath, const CodeSignature::BundleRecords* records)
{
    const auto bundlePath = Bundle::bundlePathOf(executablePath);
    if (!bundlePath) return fail(ClaudeNativeFailure::unsupported);
    const auto bundle = Bundle::open(*bundlePath);
    if (!bundle) return fail(ClaudeNativeFailure::unsupported);
    const auto identifier = bundle->identifier();
    if (!identifier) return fail(ClaudeNativeFailure::unsupported);
    if (std::find(bundleIdentifiers.begin(), bundleIdentifiers.end(), *identifier) == bundleIdentifiers.end()) {
        return fail(ClaudeNativeFailure::unsupported);
    }
    // The bundle's main executable must be the helper even when the process itself is the bridge.
    if (bundle->executableName() != helperName) return fail(ClaudeNativeFailure::unsupported);
    const std::string_view name = nameOf(executablePath);
    if (name != helperName && name != bridgeName) return fail(ClaudeNativeFailure::unsupported);
    if (!CodeSignature::verify(*bundlePath, nullptr, records)) return fail(ClaudeNativeFailure::proof);
    // Both paths are built from the bundle path, not from the executable's, so helper and bridge
    // of one bundle path get equal packages.
    return ClaudeNativePackage{
        .helper = *bundlePath + "/Contents/MacOS/" + std::string(helperName),
        .bridge = *bundlePath + "/Contents/MacOS/" + std::string(bridgeName),
        .resources = bundle->resourcesPath(),
    };
}

std::expected<std::string, ClaudeNativeError> ClaudeNativePackage::discovery(std::span<const std::string> arguments,
                                                                             bool create, const System& system) const
{
    std::string root;
    if (arguments.empty()) {
        const auto text = readService(resources + std::string(serviceFile));
        if (!text) return std::unexpected(text.error());
        const auto service = ClaudeSessionWire::object(*text, ClaudeSessionWire::defaultMax);
        if (!service) return std::unexpected(service.error());
        // Calling an empty std::function would throw, so a System without a home look-up counts as
        // having no home.
        const auto home = system.home ? system.home() : std::nullopt;
        if (!home) return std::unexpected(ClaudeNativeFailure::unsupported);
        const auto endpoint = ClaudeSessionWire::string(StrictJson::member(*service, "endpoint"), ClaudeSessionWire::defaultMax);
        if (!endpoint) return std::unexpected(ClaudeNativeFailure::unsupported);
        const auto& production = system.endpoints.production;
        // Production is tried first, so an endpoint listed as both selects the production root.
        if (std::find(production.begin(), production.end(), *endpoint) != production.end()) {
            root = *home + std::string(supportFolder) + "Movra Receiver PROD";
        } else if (*endpoint == system.endpoints.development) {
            root = *home + std::string(supportFolder) + "Movra Desktop Receiver";
        } else {
            return std::unexpected(ClaudeNativeFailure::unsupported);
        }
    } else if (arguments.size() == 2 && arguments[0] == "--state-directory" && arguments[1].starts_with('/')
               && arguments[1] != "/") {
        // An explicit root needs neither the service file nor the home directory.
        root = arguments[1];
    } else {
        return std::unexpected(ClaudeNativeFailure::unsupported);
    }

    // Must precede canonical(), which would resolve a symbolic link at the root and hide it from
    // this check.
    if (!directory(root)) return std::unexpected(ClaudeNativeFailure::proof);
    const auto canonicalRoot = canonical(root);
    if (!canonicalRoot) return std::unexpected(ClaudeNativeFailure::unsupported);
    // Deriving from the canonical path gives one socket folder for a root reached through
    // differently spelled parents.
    std::string sockets = ClaudeSessionWire::discoveryDirectory(*canonicalRoot, ::getuid(), system.base);
    // An existing entry is accepted here because another process may have made it first; the check
    // below decides whether it is usable. Without `create` a missing folder fails there with
    // proof.
    if (create && ::mkdir(sockets.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(ClaudeNativeFailure::unsupported);
    }
    if (!directory(sockets)) return std::unexpected(ClaudeNativeFailure::proof);
    return sockets;
}

std::expected<void, ClaudeNativeFailure> ClaudeNativePackage::directory(const std::string& path)
{
    // The system calls stop at a NUL, so a longer string would be judged by its prefix alone.
    if (path.find('\0') != std::string::npos) return fail(ClaudeNativeFailure::proof);
    const auto named = PrivateFiles::finalComponentPath(path);
    struct stat status {};
    // lstat describes a link itself, so a link to a suitable directory is refused as not being
    // one.
    if (!named || ::lstat(named->c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || !privateToUser(status)) {
        return fail(ClaudeNativeFailure::proof);
    }
    return {};
}

std::expected<void, ClaudeNativeFailure> ClaudeNativePackage::candidate(const std::string& path, std::string_view base)
{
    if (path.find('\0') != std::string::npos) return fail(ClaudeNativeFailure::proof);
    // Refuses links, "..", doubled slashes and missing paths, since an empty result equals no
    // string. The text comparisons below rely on this: without it the textual parent might not be
    // the real one.
    if (canonical(path) != path) return fail(ClaudeNativeFailure::proof);
    const std::string_view parent = parentOf(path);
    // With base "/tmp", "/tmp/movra-cs-1000-<16>/<32>.sock" has the grandparent "/tmp" and passes;
    // one level deeper or shallower fails. A base that is itself a link matches nothing.
    if (parentOf(parent) != base) return fail(ClaudeNativeFailure::proof);
    if (!socketDirectoryName(nameOf(parent))) return fail(ClaudeNativeFailure::proof);
    if (!socketName(nameOf(path))) return fail(ClaudeNativeFailure::proof);
    if (!directory(std::string(parent))) return fail(ClaudeNativeFailure::proof);
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) || !privateToUser(status)) {
        return fail(ClaudeNativeFailure::proof);
    }
    return {};
}
