#include "platform/Workspace.h"

#include "platform/Bundle.h"
#include "platform/ProcessStamp.h"
#include "platform/ProcessStart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace Platform {

namespace {

// Where programs are looked for when PATH is unset, as the C library does.
constexpr std::string_view defaultSearchPath = "/usr/local/bin:/usr/bin:/bin";

bool usableArgument(const std::string& text) { return text.find('\0') == std::string::npos; }

bool executableFile(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::euidaccess(path.c_str(), X_OK) == 0;
}

// Starts `executable` with `arguments` in a new session as a grandchild that
// the system (or the session's subreaper) adopts, so it never stays our
// zombie; "/" as its folder so it pins no folder of ours. Its standard
// streams are /dev/null unless `streams` says otherwise. True once the
// executable has been loaded.
bool launchDetached(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::vector<std::string>* environment = nullptr, pid_t* launched = nullptr,
                    std::array<int, 3> streams = {ProcessStart::nullDevice, ProcessStart::nullDevice,
                                                  ProcessStart::nullDevice})
{
    ProcessStart::Plan plan;
    plan.executable = executable;
    plan.arguments = arguments;
    // The caller's own environment unless one is given, so the display and session variables reach the app.
    if (environment != nullptr) plan.environment = *environment;
    plan.streams = streams;
    // Built, not assigned from a literal: gcc 12 misreads that assignment as an overlapping copy (-Wrestrict).
    plan.folder = std::string(1, '/');
    plan.detached = true;
    const auto started = ProcessStart::start(plan);
    if (!started) return false;
    if (launched != nullptr) *launched = started->pid;
    return true;
}

std::optional<std::string> bundleExecutable(const std::string& application)
{
    const auto bundle = Bundle::open(application);
    if (!bundle) return std::nullopt;
    auto executable = bundle->executablePath();
    if (!executable || !executableFile(*executable)) return std::nullopt;
    return executable;
}

// Only http and https go to the person's handler; the scheme is compared
// without case, and an authority must follow.
bool webURL(const std::string& url)
{
    if (!usableArgument(url)) return false;
    const auto colon = url.find("://");
    if (colon == std::string::npos) return false;
    std::string scheme = url.substr(0, colon);
    for (char& c : scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (scheme != "http" && scheme != "https") return false;
    const std::size_t host = colon + 3;
    if (host >= url.size() || url[host] == '/' || url[host] == '?' || url[host] == '#') return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f) return false;
    }
    return true;
}

} // namespace

// Resolved here because a PATH search after the fork is not
// async-signal-safe. Relative entries are skipped so that a working folder
// never supplies the program.
std::optional<std::string> findProgram(std::string_view program)
{
    if (program.empty() || program.find('/') != std::string_view::npos || !usableArgument(std::string(program)))
        return std::nullopt;
    const char* variable = std::getenv("PATH");
    const std::string_view search = variable != nullptr ? std::string_view(variable) : defaultSearchPath;
    std::size_t position = 0;
    while (position <= search.size()) {
        auto end = search.find(':', position);
        if (end == std::string_view::npos) end = search.size();
        const std::string_view folder = search.substr(position, end - position);
        position = end + 1;
        if (folder.empty() || folder.front() != '/') continue;
        std::string candidate(folder);
        if (candidate.back() != '/') candidate += '/';
        candidate += program;
        if (executableFile(candidate)) return candidate;
    }
    return std::nullopt;
}

bool launchProgram(const std::string& executable, const std::vector<std::string>& arguments)
{
    return executable.starts_with('/') && executableFile(executable) && launchDetached(executable, arguments);
}

bool openWithDefaultHandler(const std::string& target)
{
    // A leading dash would read as one of the opener's options.
    if (target.empty() || target.front() == '-') return false;
    for (const char c : target) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f) return false;
    }
    const auto opener = findProgram("xdg-open");
    return opener && launchDetached(*opener, {target});
}

namespace {

class SystemWorkspace final : public Workspace {
public:
    bool openURLs(const std::vector<std::string>& urls, const std::string& application) override
    {
        const auto executable = bundleExecutable(application);
        return executable && launchDetached(*executable, urls);
    }

    bool openApplication(const std::string& application) override
    {
        const auto executable = bundleExecutable(application);
        return executable && launchDetached(*executable, {});
    }

    bool openURL(const std::string& url) override
    {
        return webURL(url) && openWithDefaultHandler(url);
    }

    bool isRunningApplication(std::int32_t pid) const override
    {
        if (pid <= 0) return false;
        const auto directory = ProcessStamp::openProcess(pid);
        if (!directory) return false;
        const auto fields = ProcessStamp::readStatAt(directory->get());
        if (!fields || fields->pid != pid) return false;
        if (fields->state == 'Z' || fields->state == 'X' || fields->state == 'x') return false;
        // A thread id opens under /proc too, but names no application.
        return ProcessStamp::readThreadGroupAt(directory->get()) == pid;
    }
};

} // namespace

std::unique_ptr<Workspace> systemWorkspace() { return std::make_unique<SystemWorkspace>(); }

std::optional<std::int32_t> launchApplication(const std::string& application, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment)
{
    const auto executable = bundleExecutable(application);
    if (!executable) return std::nullopt;
    pid_t pid = 0;
    if (!launchDetached(*executable, arguments, &environment, &pid,
                        {ProcessStart::nullDevice, STDOUT_FILENO, STDERR_FILENO}))
        return std::nullopt;
    return pid;
}

} // namespace Platform
