#pragma once

// How a test program ends: CTest reads a skip from the exit status alone
// (SKIP_RETURN_CODE, MOVRA_TEST_SKIP_STATUS in cmake/Movra.cmake), never from
// a skip line, which a failure or an abort after it must not turn into a skip.
//
// A skip is judged by its cause, not by the test's name: every skip names
// first what this process lacks (`MOVRA_SKIP_LACKING(wayland) << "why"`), and
// the program looks for itself. A skip for lack of what the process has after all (a weston test
// whose own platform check was wrong, on weston) or one naming no cause fails
// the program, and so does a run whose filter selected no test.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace TestSupport {

inline constexpr int skipStatus = 77;

// What a test may skip for want of.
enum class Facility {
    root,            // the tests run as root
    ordinaryUser,    // they run as a user other than root
    wayland,         // the Qt platform draws on a Wayland compositor that answers
    xDisplay,        // the Qt platform draws on an X display that answers (under-icewm.sh's)
    machine,         // something only the test can look for (a loop device, a namespace): the
                     // list of allowed skips alone judges these
};

inline constexpr std::string_view facilityNames[] = {"root", "an ordinary user", "a Wayland compositor",
                                                     "an X display", "this machine's"};

// The first words of a skip's message: "lacks <facility>: ".
inline std::string lacking(Facility facility)
{
    return "lacks " + std::string(facilityNames[static_cast<int>(facility)]) + ": ";
}

// GTEST_SKIP() for want of a Facility, by its name: MOVRA_SKIP_LACKING(root) << "why".
#define MOVRA_SKIP_LACKING(facility) GTEST_SKIP() << ::TestSupport::lacking(::TestSupport::Facility::facility)

namespace Skips {

inline bool connects(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

inline std::string variable(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Whether this process has the facility, looked at apart from the test's own
// check; empty when it has, otherwise what it lacks.
inline std::string lacks(Facility facility)
{
    const std::string platform = variable("QT_QPA_PLATFORM");
    switch (facility) {
    case Facility::root:
        return ::geteuid() == 0 ? "" : "not root";
    case Facility::ordinaryUser:
        return ::geteuid() != 0 ? "" : "runs as root";
    case Facility::wayland: {
        // Natively, or as an X client inside the Wayland session (weston-screen.sh --xwayland).
        if (platform != "xcb" && !platform.starts_with("wayland")) return "the Qt platform is '" + platform + "'";
        std::string display = variable("WAYLAND_DISPLAY");
        if (display.empty()) return "no WAYLAND_DISPLAY";
        if (!display.starts_with('/')) display = variable("XDG_RUNTIME_DIR") + "/" + display;
        return connects(display) ? "" : display + " does not answer";
    }
    case Facility::xDisplay: {
        if (platform != "xcb") return "the Qt platform is '" + platform + "'";
        const std::string display = variable("DISPLAY");
        if (!display.starts_with(':')) return "no local DISPLAY";
        const std::string socket = "/tmp/.X11-unix/X" + display.substr(1, display.find('.') - 1);
        return connects(socket) ? "" : socket + " does not answer";
    }
    case Facility::machine:
        return "see the test";
    }
    return "";
}

// The skips of this run whose cause is not what it says, one line each.
inline std::string falseSkips()
{
    std::string found;
    const auto& unit = *testing::UnitTest::GetInstance();
    for (int s = 0; s < unit.total_test_suite_count(); ++s) {
        const auto& suite = *unit.GetTestSuite(s);
        for (int t = 0; t < suite.total_test_count(); ++t) {
            const auto& test = *suite.GetTestInfo(t);
            const auto& result = *test.result();
            if (!test.should_run() || !result.Skipped()) continue;
            const std::string name = std::string(suite.name()) + "." + test.name();
            std::string message;
            for (int p = 0; p < result.total_part_count(); ++p) {
                if (result.GetTestPartResult(p).skipped()) message = result.GetTestPartResult(p).message();
            }
            // gtest puts "Skipped\n" before the message a test streamed.
            if (const auto line = message.find('\n'); line != std::string::npos) message.erase(0, line + 1);
            bool named = false;
            for (int f = 0; f <= static_cast<int>(Facility::machine); ++f) {
                const auto facility = static_cast<Facility>(f);
                if (!message.starts_with(lacking(facility))) continue;
                named = true;
                if (facility != Facility::machine && lacks(facility).empty()) {
                    found += name + " skipped for want of " + std::string(facilityNames[f]) +
                             ", which this process has\n";
                }
            }
            if (!named) found += name + " skipped naming no cause (\"" + message + "\")\n";
        }
    }
    return found;
}

} // namespace Skips

// The program's exit status for gtest's `result`: the skip status when the
// one test it ran skipped, as each test CTest discovers runs alone; a failure
// when no test ran or a skip's cause is false (printed).
inline int exitStatus(int result)
{
    const auto& unit = *testing::UnitTest::GetInstance();
    if (GTEST_FLAG_GET(list_tests)) return result;
    if (unit.test_to_run_count() == 0) {
        std::fprintf(stderr, "FAILED: no test ran (the filter \"%s\" selects none)\n",
                     GTEST_FLAG_GET(filter).c_str());
        return 1;
    }
    if (const std::string found = Skips::falseSkips(); !found.empty()) {
        std::fprintf(stderr, "FAILED: a skip whose cause is not so:\n%s", found.c_str());
        return 1;
    }
    if (result == 0 && unit.test_to_run_count() == 1 && unit.skipped_test_count() == 1) return skipStatus;
    return result;
}

} // namespace TestSupport
