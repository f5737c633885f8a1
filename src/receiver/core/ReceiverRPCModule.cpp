// The rpc mode of the receiver executable, in a module of its own: Claude Code
// starts one process per request, so it loads only what a request needs
// (OpenSSL; its C++ runtime and XML reader are linked in, and ICU is loaded
// only when a request's text needs it).

#include "receiver/core/ReceiverEntry.h"
#include "relay/session/ClaudeSessionNative.h"

#include <string>
#include <type_traits>
#include <vector>

extern "C" __attribute__((visibility("default"))) int movraReceiverRPCMain(int argc, char** argv)
{
    const std::vector<std::string> rest(argv + 1, argv + argc);
    return ClaudeSessionNative::rpcMain(rest);
}

static_assert(std::is_same_v<decltype(&movraReceiverRPCMain), MovraDesktopReceiverApp::RelayEntry>);
