#include "support/SanitizerReports.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <string_view>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define MOVRA_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define MOVRA_SANITIZED 1
#endif
#ifdef MOVRA_SANITIZED
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

struct Reports {
    std::string folder;
    // What starts the names of this program's reports and those of the
    // processes it started. Unique: a test in a process namespace of its own
    // has the same small process id as the test before it.
    std::string prefix;
    std::set<std::string> printed;
};

// Never destroyed: the leak check runs at exit after every static is gone,
// and its report reaches the death callback, which still needs these.
Reports& reports()
{
    static Reports& value = *new Reports;
    return value;
}

// The value of `log_path` in a sanitizer's option text ("a=1:log_path=/x/asan:b=2").
std::string logPath(std::string_view options)
{
    std::size_t at = 0;
    while (at <= options.size()) {
        const std::size_t end = std::min(options.find(':', at), options.size());
        const std::string_view option = options.substr(at, end - at);
        if (option.starts_with("log_path=")) return std::string(option.substr(9));
        at = end + 1;
    }
    return {};
}

std::string withLogPath(std::string_view options, const std::string& path)
{
    std::string result;
    std::size_t at = 0;
    while (at <= options.size()) {
        const std::size_t end = std::min(options.find(':', at), options.size());
        const std::string_view option = options.substr(at, end - at);
        if (!result.empty()) result += ':';
        if (option.starts_with("log_path=")) result += "log_path=" + path;
        else result += option;
        at = end + 1;
    }
    return result;
}

void writeAll(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string readFile(const std::string& path)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// The leak check of a process that ended while it ran ("Unable to get
// registers from thread N.") found nothing: no report, as the run's last phase
// decides too.
bool cutShortOnly(std::string_view text)
{
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty()) continue;
        if (!line.starts_with("==") || line.find("==Unable to get registers from thread ") == std::string_view::npos
            || !line.ends_with(".")) {
            return false;
        }
    }
    return true;
}

// The sanitizer a report is of: one report path serves them all.
std::string_view sanitizerOf(std::string_view text)
{
    if (text.find("ERROR: LeakSanitizer") != std::string_view::npos) return "LeakSanitizer";
    if (text.find("ERROR: AddressSanitizer") != std::string_view::npos) return "AddressSanitizer";
    if (text.find("runtime error:") != std::string_view::npos) return "UndefinedBehaviorSanitizer";
    return "sanitizer";
}

// Prints each report of this program and the processes it started not
// printed before; whether there is any.
bool printReports()
{
    auto& state = reports();
    if (state.prefix.empty()) return false;
    DIR* folder = ::opendir(state.folder.c_str());
    if (!folder) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (!name.starts_with(state.prefix)) continue;
        const std::string text = readFile(state.folder + "/" + name);
        if (text.empty() || cutShortOnly(text)) continue;
        found = true;
        if (!state.printed.insert(name).second) continue;
        writeAll(STDERR_FILENO, "---- " + std::string(sanitizerOf(text)) + " report " + name + "\n");
        writeAll(STDERR_FILENO, text);
    }
    ::closedir(folder);
    return found;
}

[[maybe_unused]] void printOnDeath() { printReports(); }

} // namespace

namespace SanitizerReports {

void install()
{
    auto& state = reports();
    std::random_device random;
    char token[16];
    std::snprintf(token, sizeof token, "%08x", random());
    const std::string prefix = std::string(program_invocation_short_name) + "." + std::to_string(::getpid()) + "." + token + ".";
    std::string ownPath;
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* options = std::getenv(variable);
        if (!options) continue;
        const std::string path = logPath(options);
        const std::size_t slash = path.rfind('/');
        if (path.empty() || slash == std::string::npos) continue;
        const std::string folder = path.substr(0, slash);
        if (state.folder.empty()) state.folder = folder;
        if (folder != state.folder) continue;
        // The runtime takes one report path for every sanitizer, the last one named.
        ownPath = folder + "/" + prefix + path.substr(slash + 1);
        ::setenv(variable, withLogPath(options, ownPath).c_str(), 1);
    }
    if (ownPath.empty()) return;
    state.prefix = prefix;
#ifdef MOVRA_SANITIZED
    __sanitizer_set_report_path(ownPath.c_str());
    __sanitizer_set_death_callback(printOnDeath);
#endif
}

bool printStartedProcesses() { return printReports(); }

} // namespace SanitizerReports
