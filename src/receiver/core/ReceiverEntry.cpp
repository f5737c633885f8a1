#include "receiver/core/ReceiverEntry.h"

#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverPersonality.h"
#include "relay/wire/ClaudeNativeIO.h"
#include "relay/wire/ClaudeSessionFrames.h"

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

namespace MovraDesktopReceiverApp {

namespace {

using namespace ReceiverPersonality;

constexpr int badArguments = 2;

std::optional<std::string> currentDirectory()
{
    std::string buffer(4096, '\0');
    if (::getcwd(buffer.data(), buffer.size()) == nullptr) return std::nullopt;
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

Context context(const std::string& home)
{
    Context context;
    context.resources = ReceiverBundle::resourcesOf(ReceiverBundle::current().value_or(""));
    context.home = home;
    context.lookup = environmentValue;
    context.pid = static_cast<int>(::getpid());
    context.currentDirectory = currentDirectory();
    return context;
}

int runChild(const std::optional<ChildPlan>& plan)
{
    if (!plan) return badArguments;
    auto child = ReceiverChildProcess::spawn(*plan, ReceiverChildProcess::Streams::inherit);
    if (!child) return badArguments;
    return passOnStatus(child->wait());
}

// A module that lies beside the executable (or in the bundle's Frameworks);
// it is part of the signed bundle like the executable itself.
void* loadModule(std::string_view name)
{
    const auto executable = ReceiverBundle::executablePath();
    if (!executable) return nullptr;
    const std::string directory = ReceiverBundle::parentPath(*executable, 1);
    for (const auto& candidate : {directory + "/../Frameworks/", directory + "/"}) {
        if (void* module = ::dlopen((candidate + std::string(name)).c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
    }
    return nullptr;
}

// The menu-bar personality (state root, single instance, the app) lives in
// the module; only it loads Qt and the libraries the app needs.
int menuBar(int argc, char** argv)
{
    void* module = loadModule(menuBarModuleName);
    if (module == nullptr) return badArguments;
    const auto entry = reinterpret_cast<MenuBarEntry>(::dlsym(module, menuBarEntryName));
    if (entry == nullptr) return badArguments;
    return entry(argc, argv);
}

// The status-symbol check draws with Qt, so it runs in the menu-bar module.
int renderStatusSymbols(const std::string& directory)
{
    void* module = loadModule(menuBarModuleName);
    if (module == nullptr) return badArguments;
    const auto entry = reinterpret_cast<StatusSymbolsEntry>(::dlsym(module, statusSymbolsEntryName));
    if (entry == nullptr) return badArguments;
    return entry(directory.c_str());
}

// The relay modes run in their module. Without it the installation is
// incomplete, which its signature check would report as unprovable.
int relay(int argc, char** argv, bool rpc)
{
    if (void* module = loadModule(rpc ? rpcModuleName : relayModuleName)) {
        if (const auto entry = reinterpret_cast<RelayEntry>(::dlsym(module, rpc ? rpcEntryName : relayEntryName))) {
            return entry(argc, argv);
        }
    }
    constexpr std::string_view code = "HOST_PROOF_UNAVAILABLE";
    const ClaudeNativeIO::Seconds timeout{5.0};
    if (rpc) {
        const nlohmann::json failure{{"error", {{"code", code}, {"message", ClaudeSessionFrames::failureMessage}}}};
        (void)ClaudeNativeIO::write(STDOUT_FILENO, failure.dump() + "\n", timeout);
    }
    (void)ClaudeNativeIO::write(STDERR_FILENO, std::string(code) + "\n", timeout);
    return badArguments;
}

} // namespace

int main(int argc, char** argv)
{
    // A write to a child or peer that went away is an ordinary write error.
    std::signal(SIGPIPE, SIG_IGN);
    const Arguments arguments(argv, argv + argc);
    const std::string home = userHome();

    const Choice choice = choose(arguments);
    if (std::holds_alternative<RenderStatusSymbols>(choice)) {
        const auto directory = optionValue(arguments, "--state-directory");
        if (!directory || !usableStateDirectory(*directory, home)) return badArguments;
        return renderStatusSymbols(*directory);
    }
    if (const auto* relayMode = std::get_if<Relay>(&choice)) return relay(argc, argv, relayMode->rpc);
    if (const auto* host = std::get_if<HostCommand>(&choice)) {
        return runChild(hostCommand(host->mode, arguments, context(home)));
    }
    if (std::holds_alternative<ProbeCodex>(choice)) return runChild(probeCodex(arguments, context(home)));
    return menuBar(argc, argv);
}

} // namespace MovraDesktopReceiverApp
