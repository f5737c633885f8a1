#include "codex-bridge/OfficialCodexHostBridge.h"

#include "codex-bridge/OfficialCodexHostBridgeMain.h"
#include "platform/CodeTrust.h"

#ifdef MOVRA_TEST_ANCHORS
#include "codex-bridge/OfficialCodexHostBridgeTestSeam.h"
#endif

#include <signal.h>
#include <unistd.h>

#include <vector>

namespace OfficialCodexHostBridge {

namespace {

std::vector<std::string> officialReferences()
{
    return {references.begin(), references.end()};
}

std::expected<TrustedHashes, HostBridgeError> trustedHashesAt(std::span<const std::string> paths)
{
    const auto required = requirement();
    if (!required)
        return std::unexpected(required.error());
    TrustedHashes hashes;
    for (const auto& path : paths) {
        // A missing build, or one that fails the requirement, is simply not
        // official; a passing build without the team or hash is a fault.
        const auto code = CodeSignature::verify(path, &*required);
        if (!code)
            continue;
        const auto hash = signingHash(*code);
        if (!hash)
            return std::unexpected(hash.error());
        hashes.insert(*hash);
    }
    if (hashes.empty())
        return std::unexpected(HostBridgeError::unsupported);
    return hashes;
}

std::expected<void, HostBridgeError> runAt(std::span<const std::string> arguments,
                                           std::span<const std::string> referencePaths)
{
    // A reader that went away turns into a write error, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);

    // Before the arguments are looked at: even a bad command line costs this check.
    const auto hashes = trustedHashesAt(referencePaths);
    if (!hashes)
        return std::unexpected(hashes.error());

    const auto command = parse(arguments);
    if (!command)
        return std::unexpected(command.error());
    if (command->mode == Command::Mode::verifyInstallation)
        return writeAll(STDOUT_FILENO, verificationLine);

    if (!proofDescriptorOpen())
        return std::unexpected(HostBridgeError::unsupported);
    const auto socket = connect(command->socketPath);
    if (!socket)
        return std::unexpected(socket.error());
    if (!attest(*socket, *hashes) || !writeAll(proofDescriptor, proofLine)) {
        ::close(*socket);
        return std::unexpected(HostBridgeError::unsupported);
    }
    ::close(proofDescriptor);

    relay(*socket, STDIN_FILENO, STDOUT_FILENO);
    return {};
}

int mainOver(const std::expected<void, HostBridgeError>& outcome)
{
    if (outcome)
        return 0;
    (void)writeAll(STDERR_FILENO, errorLine);
    return 2;
}

} // namespace

std::expected<CodeRequirement, HostBridgeError> requirement()
{
    auto parsed = CodeRequirement::parse(requirementText);
    if (!parsed)
        return std::unexpected(HostBridgeError::unsupported);
    return std::move(*parsed);
}

std::expected<CodeHash, HostBridgeError> signingHash(const CodeSignature::StaticCode& code)
{
    if (code.signing.team != teamIdentifier)
        return std::unexpected(HostBridgeError::unsupported);
    return code.signing.codeHash;
}

std::expected<TrustedHashes, HostBridgeError> trustedHashes()
{
    const auto paths = officialReferences();
    return trustedHashesAt(paths);
}

std::expected<void, HostBridgeError> attest(int socket, const TrustedHashes& hashes)
{
    // The peer as it connected, pinned by a pidfd so that a reused pid is noticed.
    const auto peer = CodeTrust::token(socket);
    if (!peer || peer->uid != ::getuid())
        return std::unexpected(HostBridgeError::unsupported);
    const auto required = requirement();
    if (!required)
        return std::unexpected(required.error());
    const auto running = CodeTrust::runningCode(peer->pid, &*required);
    if (!running)
        return std::unexpected(HostBridgeError::unsupported);
    const auto hash = signingHash(*running);
    if (!hash || !hashes.contains(*hash))
        return std::unexpected(HostBridgeError::unsupported);
    // The code was read from whatever process held the pid; it counts only if
    // that is still the process at the other end of the socket.
    const auto again = CodeTrust::token(socket);
    if (!again || *again != *peer)
        return std::unexpected(HostBridgeError::unsupported);
    return {};
}

std::expected<void, HostBridgeError> run(std::span<const std::string> arguments)
{
    const auto paths = officialReferences();
    return runAt(arguments, paths);
}

#ifdef MOVRA_TEST_ANCHORS
namespace TestSeam {

std::expected<TrustedHashes, HostBridgeError> trustedHashes(std::span<const std::string> references)
{
    return trustedHashesAt(references);
}

std::expected<void, HostBridgeError> run(std::span<const std::string> arguments,
                                         std::span<const std::string> references)
{
    return runAt(arguments, references);
}

int main(std::span<const std::string> arguments, std::span<const std::string> references)
{
    return mainOver(runAt(arguments, references));
}

} // namespace TestSeam
#endif

} // namespace OfficialCodexHostBridge

namespace OfficialCodexHostBridgeMain {

int main(std::span<const std::string> arguments)
{
    CodeSignature::useBuiltInCrypto();
    return OfficialCodexHostBridge::mainOver(OfficialCodexHostBridge::run(arguments));
}

} // namespace OfficialCodexHostBridgeMain
