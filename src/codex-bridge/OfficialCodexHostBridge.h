#pragma once

// The Codex host bridge: proves that the process at the other end of a local
// socket runs one of the official Codex builds installed here, tells the
// starter so on descriptor 3, then copies the session's bytes between its own
// standard streams and the socket. It blocks as long as the kernel lets it:
// the launcher owns the session's lifetime.

#include "codex-bridge/HostBridgeError.h"
#include "platform/CodeRequirement.h"
#include "platform/CodeSignature.h"

#include <array>
#include <cstddef>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>

namespace OfficialCodexHostBridge {

// Official installation paths, checked in this order: the Codex app's
// command-line tool, then the ChatGPT app's.
inline constexpr std::array<std::string_view, 2> references{
    "/Applications/Codex.app/Contents/Resources/codex",
    "/Applications/ChatGPT.app/Contents/Resources/codex-cli/CodexCLI.app/Contents/MacOS/codex",
};

// The Codex vendor's code-signing team, a public value fixed by the vendor.
inline constexpr std::string_view teamIdentifier = "2DC432GLL2";
inline constexpr std::string_view requirementText =
    R"(anchor apple generic and certificate leaf[subject.OU] = "2DC432GLL2")";

inline constexpr std::string_view verificationLine =
    "{\"version\":1,\"officialInstallationVerified\":true}\n";
inline constexpr std::string_view proofLine = "{\"version\":1,\"kind\":\"codex\",\"peerVerified\":true}\n";
inline constexpr std::string_view errorLine = "HOST_PROOF_UNAVAILABLE\n";

inline constexpr std::string_view verifyInstallationOption = "--verify-installation";
inline constexpr std::string_view socketOption = "--socket";

inline constexpr int proofDescriptor = 3;
// A socket path with its terminating NUL must fit in this many bytes.
inline constexpr std::size_t maxSocketPathBytes = 104;
inline constexpr std::size_t copyBufferBytes = 32768;

// Code hashes of the installed official builds, computed afresh at every
// start and never stored.
using TrustedHashes = std::set<CodeHash>;

// What the command line asks for.
struct Command {
    enum class Mode { verifyInstallation, socket };
    Mode mode;
    std::string socketPath;
};

// The whole flow with the official installation paths.
std::expected<void, HostBridgeError> run(std::span<const std::string> arguments);

// The Codex vendor's requirement, parsed.
std::expected<CodeRequirement, HostBridgeError> requirement();

// The code hash of a build signed by the Codex vendor's team.
std::expected<CodeHash, HostBridgeError> signingHash(const CodeSignature::StaticCode& code);

// Hashes of the official builds at `references` that meet the requirement;
// fails when none does, or when a passing build lacks the team.
std::expected<TrustedHashes, HostBridgeError> trustedHashes();

// The socket's peer must be a live process of this user whose running code
// meets the requirement and has one of the trusted hashes.
std::expected<void, HostBridgeError> attest(int socket, const TrustedHashes& hashes);

// Exactly "--verify-installation", or exactly "--socket" and a path.
std::expected<Command, HostBridgeError> parse(std::span<const std::string> arguments);

// True when descriptor 3 is open. Checked before connecting: a closed 3 would
// otherwise be taken by the socket, and the proof would go to the peer.
bool proofDescriptorOpen();

// Connects a blocking local stream socket to an absolute path of at most 103
// bytes without NUL; the result is owned by the caller.
std::expected<int, HostBridgeError> connect(std::string_view path);

// Writes every byte, repeating writes interrupted by a signal; a zero-byte
// write is an error.
std::expected<void, HostBridgeError> writeAll(int descriptor, std::span<const std::byte> bytes);
std::expected<void, HostBridgeError> writeAll(int descriptor, std::string_view bytes);

// Copies from source to target through one 32 KiB buffer until the source
// ends or either side fails; a stopped copy reports nothing.
void copy(int source, int target);

// Input to the socket on a second thread (then half close, so the peer sees
// the end of the input), the socket to output on this one; when the socket
// side ends, shuts the socket down, closes it and returns without waiting for
// the input copy.
void relay(int socket, int input, int output);

} // namespace OfficialCodexHostBridge
