// What both relay modes do before they part, and the whole rpc mode. Kept
// apart from the relay server so that the rpc mode's module links nothing of
// the watch mode (its frame parser and what that loads).

#include "relay/session/ClaudeSessionNative.h"

#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeRPCLimits.h"
#include "relay/wire/ClaudeSessionFrames.h"
#include "relay/wire/ClaudeSessionWire.h"

#include <signal.h>
#include <unistd.h>

namespace ClaudeSessionNative {

namespace {

namespace Frames = ClaudeSessionFrames;
namespace Wire = ClaudeSessionWire;
using ClaudeNativeIO::Seconds;

using ClaudeNative::failed;

// A missing or non-string operation gives an empty string instead of an exception, so the caller
// can ask for a size limit either way.
std::string operationOf(const Json& input)
{
    const auto found = input.find("operation");
    return found != input.end() && found->is_string() ? found->get<std::string>() : std::string();
}

} // namespace

std::expected<Start, ClaudeNativeError> start(std::span<const std::string> arguments)
{
    ::signal(SIGPIPE, SIG_IGN);
    if (arguments.empty() || (arguments[0] != watchOption && arguments[0] != rpcOption)) {
        return failed(ClaudeNativeFailure::unsupported);
    }
    const bool watch = arguments[0] == watchOption;
    // Set before the checks, so the time spent proving the package and the engine and reading the
    // input counts against the rpc mode's lifetime.
    const auto deadline = Clock::now() + ClaudeRPCLimits::lifetime;

    auto package = ClaudeNativePackage::current();
    if (!package) return failed(package.error());
    const std::int32_t parent = ::getppid();
    auto host = ClaudeEngineTrust::engine(parent);
    if (!host) return failed(host.error());
    // The engine check proved whichever process held this pid. Had the parent exited meanwhile,
    // this process would have a new parent and the proof would no longer speak for it.
    if (::getppid() != parent) return failed(ClaudeNativeFailure::proof);

    auto input = ClaudeNativeIO::eof(STDIN_FILENO, Wire::metadataMax, Seconds{2.0});
    if (!input) return failed(input.error());
    auto system = ClaudeNativePackage::System::standard();
    auto directory = package->discovery(arguments.subspan(1), watch, system);
    if (!directory) return std::unexpected(directory.error());
    return Start{.package = std::move(*package),
                 .host = std::move(*host),
                 .input = std::move(*input),
                 .directory = std::move(*directory),
                 .system = std::move(system),
                 .deadline = deadline};
}

std::expected<int, ClaudeNativeError> rpcMode(std::span<const std::string> arguments)
{
    auto started = start(arguments);
    if (!started) return std::unexpected(started.error());
    const auto& [package, host, input, directory, system, deadline] = *started;
    // start reads with one limit for both modes, so the limit for an RPC request is applied here,
    // while parsing.
    auto request = Wire::object(input, Wire::defaultMax);
    if (!request) return std::unexpected(request.error());
    if (auto valid = Frames::reply(*request); !valid) return failed(valid.error());
    auto answer = rpc(*request, package, host, directory, deadline, system.base);
    if (!answer) return std::unexpected(answer.error());
    // The size allowed for the answer depends on the operation the request named, not on anything
    // in the answer.
    const auto line = Wire::encode(*answer, Frames::receiptLimit(operationOf(*request)));
    if (!line) return std::unexpected(line.error());
    if (!ClaudeNativeIO::write(STDOUT_FILENO, *line, Seconds{5.0})) return failed(ClaudeNativeFailure::protocolFailure);
    // An error object from the relay is still an answer: it has been printed above, and 2 is
    // returned as a value, so report does not run and no second object follows.
    return answer->contains("error") ? 2 : 0;
}

int report(const ClaudeNativeError& error, bool rpc)
{
    const std::string code(error.errorCode());
    // If the object cannot be encoded, the code still goes to standard error. Write results are
    // dropped, since the status is 2 whatever becomes of them.
    if (rpc) {
        if (const auto line = Wire::encode(Frames::failure(code), 4096)) {
            (void)ClaudeNativeIO::write(STDOUT_FILENO, *line, Seconds{5.0});
        }
    }
    (void)ClaudeNativeIO::write(STDERR_FILENO, code + "\n", Seconds{5.0});
    return 2;
}

int rpcMain(std::span<const std::string> arguments)
{
    CodeSignature::useBuiltInCrypto();
    auto status = rpcMode(arguments);
    // Passing true makes report try to leave a failure object on standard output for every
    // failure, even a refused option.
    if (!status) return report(status.error(), true);
    return *status;
}

} // namespace ClaudeSessionNative
