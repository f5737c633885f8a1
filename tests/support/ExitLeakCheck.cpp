#include "ExitLeakCheck.h"

#include <fcntl.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

namespace {

// Libraries whose own allocations may outlive the process: the first frame
// that allocated a leaked block must lie in one of them.
constexpr std::string_view excusedAllocators[] = {
    // Debian's web engine 6.4 keeps blocks of its own until the process ends.
    "libQt6WebEngineCore.so",
    // fontconfig's caches, filled by whoever asked for a font.
    "libfontconfig.so",
    // The device enumeration the web engine asks for once and never frees.
    "libudev.so",
    // Under a headless weston the library's own proxies (calloc in the library itself).
    "libwayland-client.so",
};

// Libraries that only carry a request for memory on to the allocator: a block
// they allocate is charged to the frame that called them. Built without frame
// pointers, they hide that frame from a fast unwind: the run unwinds each
// allocation in full (fast_unwind_on_malloc=0, scripts/lib/trees.sh).
constexpr std::string_view carriers[] = {"libstdc++.so", "libc.so", "libQt6Core.so", "libglib-2.0.so"};

bool startsWithAny(std::string_view text, std::span<const std::string_view> prefixes)
{
    for (const auto prefix : prefixes) {
        if (text.starts_with(prefix)) return true;
    }
    return false;
}

// The file name of the library a frame lies in: "    #1 0x7f.. in wl_proxy_create
// (/lib/x86_64-linux-gnu/libwayland-client.so.0+0x6a3b) (BuildId: ..)". Empty
// for a frame that names its source file, which only the program's own code
// and a library with its debugging information installed do.
std::string_view libraryOf(std::string_view line)
{
    const auto offset = line.rfind("+0x");
    if (offset == std::string_view::npos) return {};
    const auto open = line.rfind('(', offset);
    if (open == std::string_view::npos) return {};
    const std::string_view path = line.substr(open + 1, offset - open - 1);
    if (path.find('/') == std::string_view::npos) return {};
    return path.substr(path.rfind('/') + 1);
}

// Whether the block whose allocation stack these lines are was allocated by
// an excused library. The first frame is always the allocator's entry point.
bool excusedAllocation(std::string_view stack)
{
    std::size_t at = 0;
    bool allocator = true;
    while (at < stack.size()) {
        const std::size_t end = std::min(stack.find('\n', at), stack.size());
        const std::string_view line = stack.substr(at, end - at);
        at = end + 1;
        const auto first = line.find_first_not_of(' ');
        if (first == std::string_view::npos || line[first] != '#') continue;
        if (std::exchange(allocator, false)) continue;
        // The C++ library's templates, made in whichever program uses them and
        // called through it by a library too (the engine assigning a string):
        // carriers as the C++ library itself is.
        if (line.find("/include/c++/") != std::string_view::npos) continue;
        const std::string_view library = libraryOf(line);
        if (startsWithAny(library, carriers)) continue;
        return startsWithAny(library, excusedAllocators);
    }
    return false;
}

// "Direct leak of 560 byte(s) in 7 object(s) allocated from:"
bool leakCounts(std::string_view header, unsigned long long& bytes, unsigned long long& objects)
{
    const auto of = header.find(" of ");
    if (of == std::string_view::npos) return false;
    return std::sscanf(std::string(header.substr(of + 4)).c_str(), "%llu byte(s) in %llu object(s)", &bytes, &objects) == 2;
}

std::string readFrom(const std::string& path, off_t from)
{
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    char buffer[65536];
    for (off_t at = from;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
    ::close(fd);
    return text;
}

void appendTo(int fd, std::string_view text)
{
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

bool checked = false;

// After every static this program made is gone, as LeakSanitizer's own check
// would run, whose place this takes: what it finds, less the excused leaks,
// fails the process; otherwise the exit status stays the program's.
void checkLeaksAtExit()
{
    std::string file = __sanitizer_get_report_path() ? __sanitizer_get_report_path() : "";
    const bool toStderr = file.empty();
    if (toStderr) {
        // The report is read back before anything is shown: a private file for the time of the check.
        const std::string scratch = "/tmp/movra-leaks." + std::to_string(::getpid());
        __sanitizer_set_report_path(scratch.c_str());
        file = __sanitizer_get_report_path() ? __sanitizer_get_report_path() : "";
    }
    struct stat before {};
    const off_t start = ::stat(file.c_str(), &before) == 0 ? before.st_size : 0;
    const bool found = __lsan_do_recoverable_leak_check() != 0;
    checked = true;
    std::string report = found ? readFrom(file, start) : std::string();
    if (toStderr) {
        ::unlink(file.c_str());
        __sanitizer_set_report_path("stderr");
    } else if (found) {
        ::truncate(file.c_str(), start);
    }
    if (!found) return;
    report = ExitLeakCheck::withoutExcusedLeaks(report);
    if (report.empty()) return;
    if (!toStderr) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd >= 0) {
            appendTo(fd, report);
            ::close(fd);
        }
    }
    // In the program's own output too, where a test shows its failure.
    std::fflush(nullptr);
    appendTo(STDERR_FILENO, report);
    ::_exit(1);
}

[[gnu::constructor(101)]] void registerCheck() { std::atexit(checkLeaksAtExit); }

} // namespace

// LeakSanitizer's own check at exit, done once this one has run.
extern "C" int __lsan_is_turned_off() { return checked ? 1 : 0; }

namespace ExitLeakCheck {

std::string withoutExcusedLeaks(std::string_view report, int* excused)
{
    std::string kept;
    unsigned long long bytes = 0;
    unsigned long long objects = 0;
    int left = 0;
    int leftOut = 0;
    // Paragraphs: the header, one per leak, the summary.
    std::size_t at = 0;
    while (at < report.size()) {
        std::size_t end = report.find("\n\n", at);
        end = end == std::string_view::npos ? report.size() : end + 2;
        const std::string_view paragraph = report.substr(at, end - at);
        at = end;
        const auto body = paragraph.find_first_not_of('\n');
        const std::string_view text = body == std::string_view::npos ? std::string_view() : paragraph.substr(body);
        if (text.starts_with("Direct leak of ") || text.starts_with("Indirect leak of ")) {
            if (excusedAllocation(text)) {
                ++leftOut;
                continue;
            }
            unsigned long long b = 0;
            unsigned long long o = 0;
            if (leakCounts(text.substr(0, text.find('\n')), b, o)) {
                bytes += b;
                objects += o;
            }
            ++left;
            kept += paragraph;
        } else if (text.starts_with("SUMMARY: ")) {
            kept += "SUMMARY: AddressSanitizer: " + std::to_string(bytes) + " byte(s) leaked in " +
                    std::to_string(objects) + " allocation(s).\n";
            if (leftOut > 0) {
                kept += "(" + std::to_string(leftOut) + " leaks that excused libraries allocated themselves left out)\n";
            }
        } else {
            kept += paragraph;
        }
    }
    if (excused) *excused = leftOut;
    return left > 0 ? kept : std::string();
}

} // namespace ExitLeakCheck
