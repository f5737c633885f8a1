#pragma once

// Test builds only: the bridge with installation paths other than the
// official ones, which do not exist on Linux. Nothing in the executable can
// reach this: no argument and no environment variable selects other paths.

#ifndef MOVRA_TEST_ANCHORS
#error "the reference-path seam exists only in test builds"
#endif

#include "codex-bridge/OfficialCodexHostBridge.h"

#include <span>
#include <string>

namespace OfficialCodexHostBridge::TestSeam {

std::expected<TrustedHashes, HostBridgeError> trustedHashes(std::span<const std::string> references);
std::expected<void, HostBridgeError> run(std::span<const std::string> arguments,
                                         std::span<const std::string> references);
// The entry point's behaviour (error line, exit status) over `run` above.
int main(std::span<const std::string> arguments, std::span<const std::string> references);

} // namespace OfficialCodexHostBridge::TestSeam
