#include "common/StandardStreams.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
};

Identity identityOf(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) return {};
    return {status.st_dev, status.st_ino};
}

// What a child started with `closed` shut sees of its descriptors 0, 1 and 2
// after `occupy`: "null" for /dev/null (readable, writable, inherited by its
// own children), "kept" for the stream it was started with, then whether a
// socket it opens next lands after them.
std::string childSees(const std::vector<int>& closed)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child < 0) return "no fork";
    if (child == 0) {
        // Out of the way of the numbers under test.
        const int out = ::fcntl(report[1], F_DUPFD_CLOEXEC, 20);
        Identity before[3];
        for (int fd = 0; fd <= 2; ++fd) before[fd] = identityOf(fd);
        for (const int fd : closed) ::close(fd);
        std::string seen;
        if (!StandardStreams::occupy()) seen = "failed";
        struct stat null {};
        ::stat("/dev/null", &null);
        for (int fd = 0; fd <= 2; ++fd) {
            struct stat status {};
            const int access = ::fcntl(fd, F_GETFL) & O_ACCMODE;
            const int flags = ::fcntl(fd, F_GETFD);
            if (::fstat(fd, &status) != 0) {
                seen += "closed ";
            } else if (S_ISCHR(status.st_mode) && status.st_rdev == null.st_rdev && access == O_RDWR
                       && (flags & FD_CLOEXEC) == 0) {
                seen += "null ";
            } else if (status.st_dev == before[fd].device && status.st_ino == before[fd].inode) {
                seen += "kept ";
            } else {
                seen += "other ";
            }
        }
        const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        seen += socket > 2 ? "socket after" : "socket " + std::to_string(socket);
        (void)!::write(out, seen.data(), seen.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string seen;
    char buffer[256];
    for (ssize_t got; (got = ::read(report[0], buffer, sizeof buffer)) > 0;) seen.append(buffer, static_cast<std::size_t>(got));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return seen;
}

TEST(StandardStreams, ClosedStreamsGetDevNullSoNothingElseTakesTheirNumbers)
{
    // The test's own streams may be anything (a terminal, a pipe, a file);
    // start each child with all three open on something that is not /dev/null.
    const struct {
        std::vector<int> closed;
        std::string seen;
    } cases[] = {
        {{}, "kept kept kept socket after"},
        {{0}, "null kept kept socket after"},
        {{1}, "kept null kept socket after"},
        {{2}, "kept kept null socket after"},
        {{0, 2}, "null kept null socket after"},
        {{0, 1, 2}, "null null null socket after"},
    };
    int streams[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, streams), 0);
    // Saved and replaced only around the children.
    const int saved[3] = {::dup(0), ::dup(1), ::dup(2)};
    for (int fd = 0; fd <= 2; ++fd) ASSERT_EQ(::dup2(streams[0], fd), fd);
    std::vector<std::string> seen;
    for (const auto& test : cases) seen.push_back(childSees(test.closed));
    for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(saved[fd], fd);
        ::close(saved[fd]);
    }
    ::close(streams[0]);
    ::close(streams[1]);
    for (std::size_t index = 0; index < seen.size(); ++index) {
        SCOPED_TRACE(cases[index].seen);
        EXPECT_EQ(seen[index], cases[index].seen);
    }
}

} // namespace
