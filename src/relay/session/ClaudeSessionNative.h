#pragma once

// The process-level entries of the Claude session: the receiver executable's
// two relay modes, the Claude host bridge's whole life, and the one way a
// failed mode ends (an error-code line on standard error, status 2).

#include "relay/trust/ClaudeEngineTrust.h"
#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/trust/ClaudeNativePackage.h"
#include "relay/session/ClaudeNativeSocket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

// Ties the bridge's stream and its liveness timer together: whichever
// decides first that the stream is over stops the socket, which wakes the rest.
class ClaudeBridgeLifetime final {
public:
    explicit ClaudeBridgeLifetime(std::shared_ptr<ClaudeNativeSocket> socket) : socket_(std::move(socket)) {}
    bool active() const;
    void stop();

private:
    mutable std::mutex lock_;
    bool ended_ = false;
    std::shared_ptr<ClaudeNativeSocket> socket_;
};

namespace ClaudeSessionNative {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view watchOption = "--claude-session-relay-watch";
inline constexpr std::string_view rpcOption = "--claude-session-relay-rpc";

// The receiver executable's relay modes; `arguments` are all arguments after
// the program name. The exit status (0, or 2 when the relay answered an RPC
// with an error object), or the failure that `report` turns into one.
std::expected<int, ClaudeNativeError> relay(std::span<const std::string> arguments);
// The rpc mode alone (any other first argument fails as `relay` fails it).
std::expected<int, ClaudeNativeError> rpcMode(std::span<const std::string> arguments);

// What both modes establish first, in this order: the mode, this process's
// package, its parent proven to be the engine, standard input read whole, and
// the relay socket directory of the mode's arguments.
struct Start {
    ClaudeNativePackage package;
    ClaudeVerifiedHost host;
    std::string input;
    std::string directory;
    ClaudeNativePackage::System system;
    Clock::time_point deadline; // the rpc mode's whole lifetime
};
std::expected<Start, ClaudeNativeError> start(std::span<const std::string> arguments);

// The Claude host bridge; returns when the stream has ended.
std::expected<void, ClaudeNativeError> bridge(std::span<const std::string> arguments);

// The bridge's stream on one thread: the receiver service's bytes from
// `input` to the relay's `socket` (the lifetime's) and the relay's to
// `output`, each way's next chunk read only once the last is out, and each
// out within `timeout` of its read. Ends at the end of either stream, a failed
// or late write, or the end of `lifetime`, which it then stops; the bytes the
// relay had sent before still go on to `output` unless a write there failed.
// `input`, `output` and the socket are non-blocking.
void shuttle(int input, int output, ClaudeNativeSocket& socket, ClaudeBridgeLifetime& lifetime, ClaudeNativeIO::Seconds timeout);

// Writes the failure (in rpc mode first the failure object on standard
// output) and returns 2. Never fails.
int report(const ClaudeNativeError& error, bool rpc);

// Carries one validated RPC input to the one eligible relay of `host` in
// `directory` (a relay socket directory under `base`) and returns its answer:
// a successful receipt or an accepted error object.
std::expected<Json, ClaudeNativeError> rpc(const Json& input, const ClaudeNativePackage& package,
                                           const ClaudeVerifiedHost& host, const std::string& directory,
                                           Clock::time_point deadline,
                                           const std::string& base = ClaudeNativePackage::discoveryBase());

// The bridge's whole run as its executable's main: arguments after the
// program name, exit status.
int bridgeMain(std::span<const std::string> arguments);
// The same for the receiver executable's relay modes.
int relayMain(std::span<const std::string> arguments);
// The same for the rpc mode alone, which links nothing of the watch mode.
int rpcMain(std::span<const std::string> arguments);

} // namespace ClaudeSessionNative
