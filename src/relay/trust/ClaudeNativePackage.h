#pragma once

// Where the relay modes and the Claude host bridge run, and where the current
// user's relays listen: the receiver bundle around the running executable,
// checked by identity and signature; the relay socket directory derived from
// the receiver's state root; and the checks a directory or socket passes
// before anybody trusts it.

#include "platform/CodeSignatureRecords.h"
#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct ClaudeNativePackage {
    std::string helper;    // <bundle>/Contents/MacOS/MovraDesktopReceiver
    std::string bridge;    // <bundle>/Contents/MacOS/MovraOfficialClaudeHostBridge
    std::string resources; // <bundle>/Contents/Resources

    // The MCP endpoints that choose the default state root; configuration of
    // the build. An empty value never matches.
    struct Endpoints {
        std::vector<std::string> production;
        std::string development;
        static Endpoints configured();
    };

    // The system look-ups of `discovery`; tests replace them.
    struct System {
        std::string base{ClaudeSessionWire::discoveryBase}; // standard(): discoveryBase()
        // The home directory of the user's password-database entry, never the
        // environment, which whoever starts the relay controls.
        std::function<std::optional<std::string>()> home;
        Endpoints endpoints;
        static System standard();
    };

    // The package of the running executable: unsupported when it is not in a
    // recognised receiver bundle, proof when its path cannot be read or the
    // bundle's signature does not hold.
    static std::expected<ClaudeNativePackage, ClaudeNativeFailure> current();
    // The same for the executable at `executablePath`.
    // With `records`, the bundle's check skips the files a recorded earlier
    // check of this user already hashed (CodeSignature::verify).
    static std::expected<ClaudeNativePackage, ClaudeNativeFailure>
    at(const std::string& executablePath, const CodeSignature::BundleRecords* records = nullptr);

    // The relay socket directory for the mode's arguments after the mode
    // option: none, or exactly "--state-directory" and an absolute path.
    // Created with mode 0700 when `create`; never repaired.
    std::expected<std::string, ClaudeNativeError> discovery(std::span<const std::string> arguments, bool create,
                                                            const System& system = System::standard()) const;

    // A directory of the current user, not a symbolic link, closed to group and others.
    static std::expected<void, ClaudeNativeFailure> directory(const std::string& path);
    // A relay socket of the current user directly in one of its relay socket directories under `base`.
    static std::expected<void, ClaudeNativeFailure> candidate(const std::string& path, std::string_view base);

    // The folder that holds the relay socket directories: the per-user runtime
    // folder `runtime` when it is usable (absolute and canonical, a directory
    // owned by this user with mode 0700, and short enough that every relay
    // socket path in it fits a socket address), otherwise the shared "/tmp",
    // where another user can take a name first. The relay, the bridge and the
    // RPC client all ask this, so they agree.
    static std::string discoveryBase(const std::optional<std::string>& runtime);
    // The same for this process's $XDG_RUNTIME_DIR.
    static std::string discoveryBase();

    friend bool operator==(const ClaudeNativePackage&, const ClaudeNativePackage&) = default;
};
