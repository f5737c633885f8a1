#pragma once

// Runs a shell script under Xvfb in a session bus of its own, with the
// accessibility bridge of Qt apps switched on, so that a test can press and
// read the real receiver app's controls through the accessibility bus.

#include <spawn.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace HandshakesTest {

// The script's pid (the virtual screen's), or -1.
inline pid_t startUnderXvfb(std::map<std::string, std::string> environment, const std::string& script,
                            const std::vector<std::string>& scriptArguments)
{
    environment["QT_QPA_PLATFORM"] = "xcb";
    // libxkbcommon-x11 hands strndup an X reply that has no terminating NUL
    // within the bound; the sanitizer's interceptor reads past it. Not our code.
    if (const auto asan = environment.find("ASAN_OPTIONS"); asan != environment.end()) {
        asan->second += ":intercept_strndup=0";
    }
    environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
    std::vector<std::string> arguments = {MOVRA_VIRTUAL_SCREEN, "1280x800x24",
                                          "/usr/bin/dbus-run-session", "--", "/bin/sh", "-c", script, "sh"};
    arguments.insert(arguments.end(), scriptArguments.begin(), scriptArguments.end());
    std::vector<std::string> variables;
    for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& variable : variables) envp.push_back(const_cast<char*>(variable.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    return pid;
}

} // namespace HandshakesTest
