#pragma once

// The desktop's workspace as the apps need it: open URLs with a given
// application bundle, open an application bundle, open a URL with the person's
// default handler, and tell whether a pid is a running application.
//
// On Linux an application is launched by running its bundle's executable
// (Contents/MacOS/<CFBundleExecutable>) detached from the caller: a new
// session, standard streams on /dev/null, the caller's environment, no
// descriptor of the caller's (ProcessStart), and never a child of the caller.
// URLs reach the application as its arguments; the application's own
// single-instance logic hands them to a running instance.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Platform {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Opens `urls` with the application bundle at `application`, bringing it to the front.
    virtual bool openURLs(const std::vector<std::string>& urls, const std::string& application) = 0;
    // Opens (launches or brings to the front) the application bundle at `application`.
    virtual bool openApplication(const std::string& application) = 0;
    // Opens `url` with the person's default handler.
    virtual bool openURL(const std::string& url) = 0;
    // A running application with this pid exists and has not terminated.
    virtual bool isRunningApplication(std::int32_t pid) const = 0;
};

// The real one.
std::unique_ptr<Workspace> systemWorkspace();

// Launches the application bundle at `application` as a new instance, the same
// way as `openApplication`, but with exactly `environment` ("NAME=value"
// entries) as its environment and the caller's standard output and error as
// its own (what the app it supervises says lands where the caller's words
// do), and tells the new process's pid once its executable has been loaded.
// The process is not a child of the caller.
std::optional<std::int32_t> launchApplication(const std::string& application, const std::vector<std::string>& arguments,
                                              const std::vector<std::string>& environment);

// The absolute path of the executable `program` (a bare name) in the absolute
// folders of PATH, the first one that has it.
std::optional<std::string> findProgram(std::string_view program);
// Starts the executable at the absolute path `executable` with `arguments`,
// detached the way `openURL` starts the URL handler; true once it has loaded.
bool launchProgram(const std::string& executable, const std::vector<std::string>& arguments);
// Hands `target`, a URL whose scheme the caller's policy allowed or an
// absolute folder, to the person's default handler (xdg-open), detached the
// same way; false for a target with a control character or a leading dash.
bool openWithDefaultHandler(const std::string& target);

} // namespace Platform
