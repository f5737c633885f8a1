#pragma once

// The entry of MovraDesktopReceiver: picks the personality from the command
// line before any window exists. The menu-bar app lives in a module loaded only
// for that personality, so the hook and relay modes never load Qt.

#include <string_view>

namespace MovraDesktopReceiverApp {

// Returns the process's exit status.
int main(int argc, char** argv);

// The menu-bar module's entry, looked up by this name.
inline constexpr std::string_view menuBarModuleName = "libMovraReceiverMenuBar.so";
inline constexpr const char* menuBarEntryName = "movraReceiverMenuBarMain";
using MenuBarEntry = int (*)(int argc, char** argv);

} // namespace MovraDesktopReceiverApp

// Rendering the status symbol arrives with the tray; until then the check mode
// validates its folder and fails with exit status 2.
namespace ReceiverStatusSymbolsPending {
bool renderStatusSymbolChecks(std::string_view directory);
}
