#pragma once

#include <span>
#include <string>

// The executable's entry point: runs the bridge on the arguments after the
// program name and returns the exit status (0, or 2 after the error line).
namespace OfficialCodexHostBridgeMain {

int main(std::span<const std::string> arguments);

} // namespace OfficialCodexHostBridgeMain
