#include "receiver/core/ReceiverEntry.h"

#include "receiver/core/ReceiverBundle.h"
#include "receiver/core/ReceiverChildProcess.h"
#include "receiver/core/ReceiverPersonality.h"
#include "relay/ClaudeSessionNative.h"

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <variant>
#include <vector>

namespace ReceiverStatusSymbolsPending {

bool renderStatusSymbolChecks(std::string_view) { return false; }

} // namespace ReceiverStatusSymbolsPending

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

// The menu-bar personality (state root, single instance, the app) lives in
// the module; only it loads Qt and the libraries the app needs.
int menuBar(int argc, char** argv)
{
    const auto executable = ReceiverBundle::executablePath();
    if (!executable) return badArguments;
    const std::string directory = ReceiverBundle::parentPath(*executable, 1);
    void* module = nullptr;
    for (const auto& candidate : {directory + "/../Frameworks/", directory + "/"}) {
        module = ::dlopen((candidate + std::string(menuBarModuleName)).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) break;
    }
    if (module == nullptr) return badArguments;
    const auto entry = reinterpret_cast<MenuBarEntry>(::dlsym(module, menuBarEntryName));
    if (entry == nullptr) return badArguments;
    return entry(argc, argv);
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
        return ReceiverStatusSymbolsPending::renderStatusSymbolChecks(*directory) ? 0 : badArguments;
    }
    if (std::holds_alternative<Relay>(choice)) {
        // The relay reads its own mode from the arguments after the program name.
        const std::vector<std::string> rest(argv + 1, argv + argc);
        return ClaudeSessionNative::relayMain(rest);
    }
    if (const auto* host = std::get_if<HostCommand>(&choice)) {
        return runChild(hostCommand(host->mode, arguments, context(home)));
    }
    if (std::holds_alternative<ProbeCodex>(choice)) return runChild(probeCodex(arguments, context(home)));
    return menuBar(argc, argv);
}

} // namespace MovraDesktopReceiverApp
