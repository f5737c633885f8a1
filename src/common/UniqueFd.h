/*
 * Move-only holder in which -1 means empty; moves, assignment and destruction all go through
 * `release` and `reset`, so one object at a time closes a descriptor.
 */
#pragma once

#include <unistd.h>

#include <utility>

// Owns one file descriptor and closes it on release.
class UniqueFd final {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    // Gives up ownership without closing: the caller must now close the returned descriptor.
    int release() noexcept { return std::exchange(fd_, -1); }
    // `fd` must not be the number already held, which is closed first.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};
