#pragma once

// The RPC client's parts: choosing the one relay of this session among the
// sockets of the relay socket directory, and the two exchanges with it.

#include "platform/ProcessStamp.h"
#include "relay/trust/ClaudeEngineTrust.h"
#include "relay/wire/ClaudeNativeFailure.h"
#include "relay/session/ClaudeNativeSocket.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <vector>

namespace ClaudeRPCScan {

using Item = std::string;

// The items that pass, in order: `continuing`, then the peer's parent must be
// the host's process, the verified engine must be the host's instance and the
// relay must say it is eligible. Every item that fails a step (a failure
// counts as not passing) is released.
std::vector<Item> candidates(const std::vector<Item>& items, const ClaudeVerifiedHost& host,
                             const std::function<bool()>& continuing,
                             const std::function<std::expected<ProcessStamp, ClaudeNativeFailure>(const Item&)>& peerParent,
                             const std::function<std::expected<ClaudeVerifiedHost, ClaudeNativeFailure>(const Item&)>& verify,
                             const std::function<std::expected<bool, ClaudeNativeFailure>(const Item&)>& eligible,
                             const std::function<void(const Item&)>& release);

// The stamp of the parent of the socket's peer process.
std::expected<ProcessStamp, ClaudeNativeFailure> peerParent(int socket);

// pid, uid and start time equal to the host's process; the parent is not compared.
bool inspects(const ProcessStamp& stamp, const ClaudeVerifiedHost& host);

// \A[a-f0-9]{32}\.sock\z
bool socketName(const std::string& name);

} // namespace ClaudeRPCScan

namespace ClaudeRPCHandshake {

using Clock = std::chrono::steady_clock;

// "rpc-check": the relay's yes or no; protocolFailure for anything else.
std::expected<bool, ClaudeNativeFailure> eligible(ClaudeNativeSocket& socket, const std::string& session,
                                                  const std::string& lease, Clock::time_point deadline);

// "rpc-submit" and the relay's answer: a successful receipt for the input's
// operation or an accepted error object; uncertain for anything else.
std::expected<nlohmann::json, ClaudeNativeFailure> submit(ClaudeNativeSocket& socket, const nlohmann::json& input,
                                                          Clock::time_point deadline);

} // namespace ClaudeRPCHandshake
