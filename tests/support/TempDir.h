#pragma once

// A canonical folder under /tmp for one test, removed with its contents even
// where the test closed some of its folders to their owner.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace TestSupport {

class TempDir {
public:
    explicit TempDir(mode_t mode = 0700)
    {
        std::string pattern = "/tmp/movra-test-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        ::chmod(pattern.c_str(), mode);
        char* resolved = ::realpath(pattern.c_str(), nullptr);
        if (!resolved) throw std::runtime_error("realpath");
        path_ = resolved;
        std::free(resolved);
    }
    ~TempDir()
    {
        std::error_code ignored;
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (it->is_directory(ignored) && !it->is_symlink(ignored)) ::chmod(it->path().c_str(), 0700);
        }
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

} // namespace TestSupport
