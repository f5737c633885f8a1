// Started by the starters under test in place of the program each one starts:
// writes every descriptor it holds ("N target" lines, from /proc/self/fd, the
// listing's own folder left out) to the file named by MOVRA_DESCRIPTOR_RECORD,
// renamed into place so that a reader never sees half of it, and ends.

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

int main()
{
    const char* record = std::getenv("MOVRA_DESCRIPTOR_RECORD");
    if (record == nullptr || *record != '/') return 2;
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return 1;
    std::string text;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || std::stoi(name) == ::dirfd(folder)) continue;
        char target[PATH_MAX];
        const ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        text += name + " " + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string("?")) + "\n";
    }
    ::closedir(folder);
    const std::string partial = std::string(record) + ".partial";
    const int out = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return 1;
    const bool written = ::write(out, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(out);
    return written && std::rename(partial.c_str(), record) == 0 ? 0 : 1;
}
