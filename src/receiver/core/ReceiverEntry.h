#pragma once

// The entry of MovraDesktopReceiver: picks the personality from the command
// line before any window exists. The menu-bar app and the relay modes live in
// modules of the bundle loaded only for their personality: the hook commands,
// started often, load no Qt, ICU, OpenSSL or JSON parser, and the relay modes
// no Qt.

#include <string_view>

namespace MovraDesktopReceiverApp {

// Returns the process's exit status.
int main(int argc, char** argv);

// The menu-bar module's entry, looked up by this name.
inline constexpr std::string_view menuBarModuleName = "libMovraReceiverMenuBar.so";
inline constexpr const char* menuBarEntryName = "movraReceiverMenuBarMain";
using MenuBarEntry = int (*)(int argc, char** argv);

// The status-symbol check's entry in the menu-bar module: takes the folder,
// returns the exit status.
inline constexpr const char* statusSymbolsEntryName = "movraReceiverStatusSymbolsMain";
using StatusSymbolsEntry = int (*)(const char* directory);

// The relay modes' module and its entry (same signature).
inline constexpr std::string_view relayModuleName = "libMovraReceiverRelay.so";
inline constexpr const char* relayEntryName = "movraReceiverRelayMain";
// The rpc mode's own module and entry (same signature).
inline constexpr std::string_view rpcModuleName = "libMovraReceiverRPC.so";
inline constexpr const char* rpcEntryName = "movraReceiverRPCMain";
using RelayEntry = int (*)(int argc, char** argv);

} // namespace MovraDesktopReceiverApp
