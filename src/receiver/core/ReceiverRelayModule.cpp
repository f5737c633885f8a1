// The relay modes of the receiver executable, in a module of their own so that
// only they load what the relay needs (ICU, OpenSSL, pugixml, simdjson).

#include "receiver/core/ReceiverEntry.h"
#include "relay/session/ClaudeSessionNative.h"

#include <string>
#include <type_traits>
#include <vector>

extern "C" __attribute__((visibility("default"))) int movraReceiverRelayMain(int argc, char** argv)
{
    // The relay reads its own mode from the arguments after the program name.
    const std::vector<std::string> rest(argv + 1, argv + argc);
    return ClaudeSessionNative::relayMain(rest);
}

// The type the entry looks this function up as.
static_assert(std::is_same_v<decltype(&movraReceiverRelayMain), MovraDesktopReceiverApp::RelayEntry>);
