// The anchor of a recorded check of many files: what one thread pays to list
// every folder of a tree and take each file's status, in a process of its
// own, with nothing else done. Prints its own milliseconds.
//   platform_tree_status_walk FOLDER

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

bool walk(int folder)
{
    alignas(8) char buffer[16384];
    std::vector<std::string> folders;
    for (;;) {
        const ssize_t count = ::getdents64(folder, buffer, sizeof buffer);
        if (count < 0) return false;
        if (count == 0) break;
        for (ssize_t offset = 0; offset < count;) {
            const auto* item = reinterpret_cast<const dirent64*>(buffer + offset);
            offset += item->d_reclen;
            const std::string name = item->d_name;
            if (name == "." || name == "..") continue;
            struct stat status {};
            if (item->d_type == DT_DIR) {
                folders.push_back(name);
            } else if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                return false;
            }
        }
    }
    for (const std::string& name : folders) {
        const int inner = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
        struct stat status {};
        const bool listed = inner >= 0 && ::fstat(inner, &status) == 0 && walk(inner);
        if (inner >= 0) ::close(inner);
        if (!listed) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) return 2;
    const auto start = std::chrono::steady_clock::now();
    const int root = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || !walk(root)) return 1;
    std::printf("%.3f\n", std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return 0;
}
