#pragma once

#include <sys/resource.h>
#include <unistd.h>

namespace TestSupport {

// Lowers the open-file limit to the lowest free descriptor, so the next one
// the process asks for is refused (EMFILE), until restored or destroyed.
class DescriptorsExhausted final {
public:
    DescriptorsExhausted()
    {
        if (::getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
        const int lowestFree = ::dup(0);
        if (lowestFree < 0) return;
        ::close(lowestFree);
        rlimit exhausted = saved_;
        exhausted.rlim_cur = static_cast<rlim_t>(lowestFree);
        active_ = ::setrlimit(RLIMIT_NOFILE, &exhausted) == 0;
    }
    ~DescriptorsExhausted() { restore(); }
    DescriptorsExhausted(const DescriptorsExhausted&) = delete;
    DescriptorsExhausted& operator=(const DescriptorsExhausted&) = delete;

    bool active() const { return active_; }
    bool restore()
    {
        if (!active_) return true;
        active_ = false;
        return ::setrlimit(RLIMIT_NOFILE, &saved_) == 0;
    }

private:
    rlimit saved_ {};
    bool active_ = false;
};

} // namespace TestSupport
